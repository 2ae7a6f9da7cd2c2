/*
 * Turns the texts of single settings into numbers, bytes or a state, and a secret's bytes back
 * into text. The version and the UID go through one lenient number reader, where unusable text
 * counts as 0; the secret, the certificate serial and the mirror address are strict, and one wrong
 * character rejects the whole text. Nothing is kept between calls, so they can come in any order.
 */
#include "update/settings_text.h"

#include <cwctype>

namespace mivora {

std::int32_t LeadingNumber(const std::wstring& text) {
    size_t i = 0;
    while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
        negative = text[i] == L'-';
        ++i;
    }
    // Unsigned, because overflow must wrap and signed overflow is undefined: "99999999999" ends as
    // 1215752191, its low 32 bits.
    std::uint32_t value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        value = value * 10u + static_cast<std::uint32_t>(text[i] - L'0');
    }
    if (negative) value = 0u - value;
    return static_cast<std::int32_t>(value);
}

std::array<std::uint8_t, 4> ParseClientVersion(const std::wstring& text) {
    std::array<std::uint8_t, 4> parts{};
    size_t start = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        // With "1.2" the second piece ends at 3, so start becomes 4, past the size, where substr
        // would throw. A start equal to the size, as with "", is still a valid empty piece and
        // gives 0.
        if (start > text.size()) break;  // fewer pieces than four: the rest stay 0
        size_t dot = text.find(L'.', start);
        if (dot == std::wstring::npos) dot = text.size();
        parts[i] = static_cast<std::uint8_t>(LeadingNumber(text.substr(start, dot - start)));
        start = dot + 1;
    }
    return parts;
}

std::uint32_t ParseUid(const std::wstring& text) { return static_cast<std::uint32_t>(LeadingNumber(text)); }

std::array<std::uint8_t, 4> UidBytes(std::uint32_t uid) {
    return {static_cast<std::uint8_t>(uid >> 24), static_cast<std::uint8_t>(uid >> 16),
            static_cast<std::uint8_t>(uid >> 8), static_cast<std::uint8_t>(uid)};
}

SecretSetting ParseSecret(const std::wstring& text) {
    SecretSetting read;
    if (text.size() != 2 * read.secret.size()) return read;
    const auto digit = [](wchar_t c) -> int {
        if (c >= L'0' && c <= L'9') return c - L'0';
        if (c >= L'a' && c <= L'f') return c - L'a' + 10;
        return -1;
    };
    bool any = false;
    for (std::size_t i = 0; i < read.secret.size(); ++i) {
        const int high = digit(text[2 * i]);
        const int low = digit(text[2 * i + 1]);
        // A fresh value, so the bytes already read from the good pairs do not leave with the
        // rejection.
        if (high < 0 || low < 0) return SecretSetting{};
        read.secret[i] = static_cast<std::uint8_t>(high * 16 + low);
        any = any || read.secret[i] != 0;
    }
    read.state = any ? SecretState::Read : SecretState::NoneGiven;
    return read;
}

std::wstring FormatSecret(const std::array<std::uint8_t, 16>& secret) {
    static const wchar_t kDigits[] = L"0123456789abcdef";
    std::wstring text;
    for (const std::uint8_t b : secret) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

CertSerialSetting ParseCertSerial(const std::wstring& text) {
    if (text.empty()) return {};
    const CertSerialSetting unreadable{CertSerialState::Unreadable, 0};
    if (text.size() > 10) return unreadable;
    std::uint64_t value = 0;
    for (const wchar_t c : text) {
        if (c < L'0' || c > L'9') return unreadable;
        value = value * 10u + static_cast<std::uint64_t>(c - L'0');
    }
    // Ten digits give at most 9999999999, which 64 bits hold, so this test sees the true value.
    if (value > 0xFFFFFFFFull) return unreadable;
    return {CertSerialState::Read, static_cast<std::uint32_t>(value)};
}

std::uint32_t ParseMirrorAddress(const std::wstring& text) {
    std::uint32_t address = 0;
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != L'.') return 0;
            ++at;
        }
        const std::size_t first = at;
        std::uint32_t value = 0;
        // Stops after three digits; a fourth then fails as a missing dot or as leftover text, so
        // "1.2.3.1000" gives 0.
        while (at < text.size() && at - first < 3 && text[at] >= L'0' && text[at] <= L'9') {
            value = value * 10 + static_cast<std::uint32_t>(text[at] - L'0');
            ++at;
        }
        if (at == first || value > 255) return 0;
        address = (address << 8) | value;
    }
    return at == text.size() ? address : 0;
}

}  // namespace mivora
