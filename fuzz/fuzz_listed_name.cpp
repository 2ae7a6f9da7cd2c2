// What the launcher does with an FTP server's listing (ftp/transfer_plan.h): the check of each listed
// name before it reaches the local disk, and the copy steps for each listed size.
//
// - IsPlainFileName never accepts an empty name, "." or "..", or a name holding a path separator, a
//   colon or a control character (C0, DEL or C1); an accepted name joined to the local folder is one
//   more path component and no more.
// - The listing check is the manifest rule (wire/manifest.h, the names a package may list): a name
//   passes exactly when it is printable ASCII that the manifest rule accepts, so a valid package
//   can always be downloaded and nothing else reaches the disk.
// - PlanCopy: the steps add up to the size, a nonempty file ends with a nonempty read that fits the
//   buffer the launcher sizes from the plan, and a file of 100 bytes or more moves the bar in 100 to
//   199 steps.
//
// Input: the whole input is the name (wide as WideText reads it, and narrow as its bytes); sizes are
// taken from its first eight bytes (big-endian, as a listing may give more than 32 bits), its first
// byte and its length.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ftp/transfer_plan.h"
#include "fuzz/fuzz_check.h"
#include "wire/manifest.h"

namespace mivora {
namespace {

bool IsControl(wchar_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

void CheckListedName(const std::wstring& name) {
    if (!IsPlainFileName(name)) return;
    FUZZ_CHECK(!name.empty() && name != L"." && name != L"..");
    std::string narrow;
    for (const wchar_t c : name) {
        FUZZ_CHECK(c != L'/' && c != L'\\' && c != L':');
        FUZZ_CHECK(!IsControl(c));
        FUZZ_CHECK(c > 0x20 && c < 0x7F);
        narrow += static_cast<char>(c);
    }
    FUZZ_CHECK(IsPlainFileName(std::string_view(narrow), nullptr));
    const std::wstring folder = L"C:\\Games\\Mivora\\Patch";
    const std::wstring path = JoinLocalPath(folder, name);
    FUZZ_CHECK(path.size() == folder.size() + 1 + name.size());
    FUZZ_CHECK(path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == L'\\');
    FUZZ_CHECK(path.find_first_of(L"\\/:", folder.size() + 1) == std::wstring::npos);
}

void CheckManifestNameIsListable(std::string_view name) {
    if (!IsPlainFileName(name, nullptr)) return;
    FUZZ_CHECK(IsPlainFileName(std::wstring(name.begin(), name.end())));
}

void CheckPlan(std::uint64_t listedSize) {
    const std::uint32_t size = LowSizeBits(listedSize);
    FUZZ_CHECK(size == listedSize % (std::uint64_t{1} << 32));
    const CopyPlan plan = PlanCopy(size);
    FUZZ_CHECK(std::uint64_t{plan.loopSteps} * plan.chunk + plan.finalStep == size);
    FUZZ_CHECK(plan.chunk == size / 100);
    // The launcher reads into a buffer of chunk bytes, or of finalStep bytes when chunk is 0.
    const std::uint32_t buffer = plan.chunk > 0 ? plan.chunk : plan.finalStep;
    FUZZ_CHECK(plan.finalStep <= buffer);
    if (size == 0) {
        FUZZ_CHECK(plan.loopSteps == 0 && plan.finalStep == 0);
    } else if (size < 100) {
        FUZZ_CHECK(plan.loopSteps == 0 && plan.finalStep == size);
    } else {
        FUZZ_CHECK(plan.finalStep > 0);
        FUZZ_CHECK(plan.loopSteps + 1 >= 100 && plan.loopSteps + 1 <= 199);
    }
}

}  // namespace
}  // namespace mivora

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mivora::CheckListedName(mivora::fuzz::WideText(data, size));
    mivora::CheckManifestNameIsListable(std::string_view(reinterpret_cast<const char*>(data), size));

    std::uint64_t listed = 0;
    for (std::size_t i = 0; i < size && i < 8; ++i) listed = listed << 8 | data[i];
    mivora::CheckPlan(listed);
    mivora::CheckPlan(size > 0 ? data[0] : 0);
    mivora::CheckPlan(size);
    return 0;
}
