// The upgrade manifest (wire/manifest.h), read two ways from the same bytes.
//
// As text: the signature covers the manifest's exact bytes, so whatever ParseManifest accepts must be
// valid and format back to those very bytes; what it refuses gets a one-line reason and leaves the
// output alone.
// As a Manifest built field by field, as the release tool holds one: whatever ValidateManifest accepts
// must come back unchanged through FormatManifest and ParseManifest, and whatever it refuses must not
// parse back either (as long as no name holds a line feed, which would make other lines of it).
// On the way, every name IsPlainFileName lets through is checked against its rule written out plainly.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "wire/manifest.h"

namespace mivora {
namespace {

std::string Folded(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

// The names Windows opens a device for, whatever extension follows.
bool IsDeviceStem(std::string_view name) {
    const std::string stem = Folded(name.substr(0, name.find('.')));
    for (const char* device : {"con", "prn", "aux", "nul", "clock$", "conin$", "conout$"}) {
        if (stem == device) return true;
    }
    for (const char* prefix : {"com", "lpt"}) {
        for (char digit = '1'; digit <= '9'; ++digit) {
            if (stem == std::string(prefix) + digit) return true;
        }
    }
    return false;
}

// The rule of IsPlainFileName, checked on a name it accepted.
void CheckPlainName(std::string_view name) {
    FUZZ_CHECK(!name.empty() && name.size() <= 255);
    FUZZ_CHECK(name != "." && name != "..");
    FUZZ_CHECK(name.back() != '.');
    for (char c : name) {
        const auto byte = static_cast<std::uint8_t>(c);
        FUZZ_CHECK(byte > 0x20 && byte < 0x7F);
        FUZZ_CHECK(std::string_view("/\\:<>\"|?*").find(c) == std::string_view::npos);
    }
    FUZZ_CHECK(!IsDeviceStem(name));
}

bool SameManifest(const Manifest& a, const Manifest& b) {
    if (a.version != b.version || a.files.size() != b.files.size()) return false;
    for (std::size_t i = 0; i < a.files.size(); ++i) {
        if (a.files[i].name != b.files[i].name || a.files[i].size != b.files[i].size ||
            a.files[i].sha256 != b.files[i].sha256) {
            return false;
        }
    }
    return true;
}

// A manifest the output must still equal after a refused parse.
Manifest Untouched() {
    Manifest m{};
    m.version = 0xDEADBEEF;
    m.files.push_back(ManifestEntry{"untouched", 1, {}});
    return m;
}

void CheckParsed(const Manifest& manifest, std::string_view text) {
    FUZZ_CHECK(FormatManifest(manifest) == text);
    std::string error;
    FUZZ_CHECK(ValidateManifest(manifest, &error));
    FUZZ_CHECK(manifest.version <= kMaxManifestVersion);
    bool upgraderListed = false;
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        const ManifestEntry& entry = manifest.files[i];
        CheckPlainName(entry.name);
        FUZZ_CHECK(entry.size <= kMaxManifestFileSize);
        FUZZ_CHECK(!SameFileName(entry.name, kManifestFileName) && !SameFileName(entry.name, kSignatureFileName));
        if (i > 0) FUZZ_CHECK(manifest.files[i - 1].name < entry.name);
        // Each name finds its own entry, in any letter case, and no other.
        FUZZ_CHECK(FindEntry(manifest, entry.name) == &entry);
        FUZZ_CHECK(FindEntry(manifest, Folded(entry.name)) == &entry);
        upgraderListed = upgraderListed || SameFileName(entry.name, kUpgraderFileName);
    }
    FUZZ_CHECK(upgraderListed);
}

void FuzzText(std::string_view text) {
    fuzz::CheckParseOrRefuse(text, Untouched(), ParseManifest, CheckParsed, SameManifest);
}

std::string SomeName(FuzzedDataProvider& in) {
    // Names the rules single out, so that sorted, valid manifests turn up often.
    static const char* const kNames[] = {
        "Upgrader.exe",
        "upgrader.EXE",
        "Upgrade.manifest",
        "Upgrade.manifest.sig",
        "Data_file.bin",
        "readme.txt",
        "a",
        "A",
        ".",
        "..",
        "...a",
        "con.txt",
        "LPT1",
        "COM0",
        "nul_x",
        "a.",
        "a b",
        "a:b",
    };
    if (in.ConsumeBool()) return kNames[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kNames) - 1)];
    return in.ConsumeRandomLengthString(300);
}

void FuzzFields(FuzzedDataProvider& in) {
    Manifest manifest{};
    manifest.version = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t>(0, kMaxManifestVersion + 1)
                                        : in.ConsumeIntegral<std::uint32_t>();
    const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 6);
    for (std::size_t i = 0; i < count; ++i) {
        ManifestEntry entry{};
        entry.name = SomeName(in);
        entry.size = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint64_t>(0, kMaxManifestFileSize + 1)
                                      : in.ConsumeIntegral<std::uint64_t>();
        for (std::uint8_t& byte : entry.sha256) byte = in.ConsumeIntegral<std::uint8_t>();
        manifest.files.push_back(std::move(entry));
    }
    // The release tool sorts before it validates; unsorted lists must be refused, so only sometimes.
    if (in.ConsumeBool()) {
        std::sort(manifest.files.begin(), manifest.files.end(),
                  [](const ManifestEntry& a, const ManifestEntry& b) { return a.name < b.name; });
    }

    for (const ManifestEntry& entry : manifest.files) {
        std::string why;
        if (IsPlainFileName(entry.name, &why)) {
            CheckPlainName(entry.name);
        } else {
            fuzz::CheckOneLine(why);
        }
        const std::string quoted = QuotedName(entry.name);
        FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
        for (char c : quoted) FUZZ_CHECK(static_cast<std::uint8_t>(c) >= 0x20 && c != 0x7F);
    }

    std::string validateError;
    const bool valid = ValidateManifest(manifest, &validateError);
    if (!valid) fuzz::CheckOneLine(validateError);
    const std::string text = FormatManifest(manifest);
    Manifest back = Untouched();
    std::string parseError;
    const bool parsed = ParseManifest(text, back, &parseError);
    if (valid) {
        FUZZ_CHECK(parsed);
        FUZZ_CHECK(SameManifest(back, manifest));
        CheckParsed(back, text);
    } else {
        const bool linesKept = std::none_of(manifest.files.begin(), manifest.files.end(), [](const ManifestEntry& e) {
            return e.name.find('\n') != std::string::npos;
        });
        if (linesKept) FUZZ_CHECK(!parsed);
    }
}

}  // namespace
}  // namespace mivora

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mivora::FuzzText(std::string_view(reinterpret_cast<const char*>(data), size));
    FuzzedDataProvider in(data, size);
    mivora::FuzzFields(in);
    return 0;
}
