/*
 * Reads the strict text spellings shared by the signed formats and folds names to one case.
 * ParseVersionedLines cuts its text into lines ended by LF, checks the first two itself, with
 * ParseCanonicalDecimal for the version, and hands each later line to the caller's parseEntry in
 * file order. The two value parsers report only success or failure; the line reader adds a message
 * with the line number.
 */
#include "wire/canonical_text.h"

#include <cstddef>
#include <string>

#include "wire/manifest.h"

namespace mivora {
namespace {

// ASCII capitals lie 32 below their small letters, so 'A' (65) becomes 'a' (97). Other bytes pass
// through unchanged, whatever the locale.
char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

std::string FoldedName(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) c = FoldCase(c);
    return folded;
}

bool ParseCanonicalDecimal(std::string_view text, uint64_t maximum, uint64_t& out) {
    // A lone "0" is accepted while "00" and "07" are not, so zero too has just one spelling.
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
    uint64_t value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
        const auto digit = static_cast<uint64_t>(ch - '0');
        // The limit is tested before the multiplication. With maximum 65535 and value 6553, digit
        // 5 gives (65535 - 5) / 10 = 6553 and is taken; digit 6 gives 6552 and is refused.
        if (value > (maximum - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

bool ParseLowercaseHex(std::string_view text, std::array<uint8_t, 32>& out) {
    if (text.size() != out.size() * 2) return false;
    auto nibble = [](char ch) -> int {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = nibble(text[2 * i]);
        const int low = nibble(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        // The first digit is the high half: "a3" gives 10 << 4 | 3 = 163. Bytes before a bad digit
        // are already written, so out counts only after true.
        out[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

bool ParseVersionedLines(std::string_view text, std::string_view what, std::size_t maxBytes,
                         std::string_view headerLine, std::string_view entryKeyword, uint32_t& version,
                         const std::function<bool(std::string_view rest, std::string& why)>& parseEntry,
                         std::string* error) {
    constexpr std::string_view kVersionKeyword = "version ";
    auto setError = [&](const std::string& message) {
        if (error) *error = message;
        return false;
    };
    if (text.size() > maxBytes) {
        return setError(std::string(what) + " is larger than " + std::to_string(maxBytes) + " bytes");
    }
    std::size_t lineNumber = 0;
    auto fail = [&](const std::string& reason) {
        return setError("line " + std::to_string(lineNumber) + ": " + reason);
    };
    while (!text.empty()) {
        ++lineNumber;
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) return fail("does not end with LF (truncated " + std::string(what) + "?)");
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (line.find('\r') != std::string_view::npos) return fail("contains CR (lines end with LF only)");

        if (lineNumber == 1) {
            if (line != headerLine) {
                return fail("expected \"" + std::string(headerLine) + "\", found " + QuotedName(line));
            }
        } else if (lineNumber == 2) {
            // substr clamps its length, so a line shorter than the keyword just compares unequal.
            if (line.substr(0, kVersionKeyword.size()) != kVersionKeyword) {
                return fail("expected \"version <N>\", found " + QuotedName(line));
            }
            uint64_t number = 0;
            const std::string_view digits = line.substr(kVersionKeyword.size());
            if (!ParseCanonicalDecimal(digits, kMaxManifestVersion, number)) {
                return fail("version " + QuotedName(digits) + " is not a decimal number in 0..65535");
            }
            // Set before the entries are read: a later bad line still leaves it changed, so
            // callers use it only after true.
            version = static_cast<uint32_t>(number);
        } else {
            if (line.substr(0, entryKeyword.size()) != entryKeyword) return fail("unknown line " + QuotedName(line));
            std::string why;
            if (!parseEntry(line.substr(entryKeyword.size()), why)) return fail(why);
        }
    }
    // The count is 0 for an empty text and 1 when only the header line was there.
    if (lineNumber < 2) {
        return setError(std::string(what) + (lineNumber == 0 ? " is empty" : " has no version line"));
    }
    return true;
}

}  // namespace mivora
