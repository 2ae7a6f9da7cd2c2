// The settings values the launcher reads from its INI file (update/settings_text.h), any wide text.
//
// - LeadingNumber reads as the C library's own wide-string conversion does (wcstoll: the same blanks,
//   sign and digits), keeping the low 32 bits where that one saturates; a plain digit-by-digit model
//   says the same whatever the length.
// - ParseUid is LeadingNumber's 32 bits; every identifier written as the launcher writes it (signed
//   decimal) reads back to itself, whatever text follows that is not a digit, and its bytes go out
//   most significant first, as the exchange frames carry them.
// - ParseClientVersion takes the low 8 bits of the numbers of the first four pieces between dots;
//   four bytes written as "a.b.c.d" read back to themselves.
//
// Input: the text (bytes below 0xFF are characters, 0xFF escapes a UTF-16 unit; see WideText). The
// first four bytes also make the identifier and the version bytes of the round trips.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "update/settings_text.h"
#include "wire/packet.h"

namespace mivora {
namespace {

// Blanks, one sign, digits; the digits' value modulo 2^32, negated for a minus.
std::uint32_t ModelNumber(const std::wstring& text) {
    std::size_t i = 0;
    while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
    bool minus = false;
    if (i < text.size() && (text[i] == L'-' || text[i] == L'+')) minus = text[i++] == L'-';
    std::uint64_t value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        value = (value * 10 + static_cast<std::uint64_t>(text[i] - L'0')) % (std::uint64_t{1} << 32);
    }
    return static_cast<std::uint32_t>(minus ? (std::uint64_t{1} << 32) - value : value);
}

void CheckNumber(const std::wstring& text) {
    const std::int32_t number = LeadingNumber(text);
    FUZZ_CHECK(static_cast<std::uint32_t>(number) == ModelNumber(text));
    FUZZ_CHECK(ParseUid(text) == static_cast<std::uint32_t>(number));

    // wcstoll stops at a NUL the wide string may hold; so does LeadingNumber, at the first non-digit.
    errno = 0;
    const long long library = std::wcstoll(text.c_str(), nullptr, 10);
    if (errno != ERANGE)
        FUZZ_CHECK(static_cast<std::uint32_t>(static_cast<unsigned long long>(library)) ==
                   static_cast<std::uint32_t>(number));
}

std::vector<std::wstring> DotPieces(const std::wstring& text) {
    std::vector<std::wstring> pieces(1);
    for (wchar_t c : text) {
        if (c == L'.') {
            pieces.emplace_back();
        } else {
            pieces.back() += c;
        }
    }
    return pieces;
}

void CheckClientVersion(const std::wstring& text) {
    const std::vector<std::wstring> pieces = DotPieces(text);
    const std::array<std::uint8_t, 4> parts = ParseClientVersion(text);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::uint8_t expected = i < pieces.size() ? static_cast<std::uint8_t>(ModelNumber(pieces[i])) : 0;
        FUZZ_CHECK(parts[i] == expected);
    }
}

void CheckRoundTrips(const std::uint8_t* data, std::size_t size, const std::wstring& text) {
    fuzz::ByteReader in(data, size);
    const std::uint32_t uid = in.Big32();

    // The launcher writes UID with "%ld" of the signed 32-bit value.
    const std::wstring written = std::to_wstring(static_cast<std::int32_t>(uid));
    FUZZ_CHECK(ParseUid(written) == uid);
    if (text.empty() || text[0] < L'0' || text[0] > L'9') FUZZ_CHECK(ParseUid(written + text) == uid);
    const std::array<std::uint8_t, 4> bytes = UidBytes(uid);
    FUZZ_CHECK(BigEndian32(bytes.data()) == uid);

    std::wstring version;
    std::array<std::uint8_t, 4> parts{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        parts[i] = bytes[i];
        version += (i > 0 ? L"." : L"") + std::to_wstring(parts[i]);
    }
    FUZZ_CHECK(ParseClientVersion(version) == parts);
    // What follows the fourth number is ignored, a fifth piece or not, unless it goes on with digits.
    if (text.empty() || text[0] < L'0' || text[0] > L'9') FUZZ_CHECK(ParseClientVersion(version + text) == parts);
}

}  // namespace
}  // namespace mivora

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::wstring text = mivora::fuzz::WideText(data, size);
    mivora::CheckNumber(text);
    mivora::CheckClientVersion(text);
    mivora::CheckRoundTrips(data, size, text);
    return 0;
}
