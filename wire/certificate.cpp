/*
 * Turns release certificates into canonical text and back, and judges a parsed one against what
 * the installation has already accepted. ParseCertificate moves a view through the text line by
 * line, in one fixed order, and leaves the remainder to ParseRootSignatureLines; results are built
 * in locals and handed over only on success. Formatting runs the other way, with
 * CertificateSignedBytes giving the body that the signatures cover. JudgeCertificate takes the
 * number of good root signatures from its caller, and RaiseFloor computes the floor for later
 * judgements.
 */
#include "wire/certificate.h"

#include <algorithm>

namespace mivora {
namespace {

constexpr std::string_view kFirstLine = "mivora-release-certificate 1";
constexpr int64_t kSecondsPerDay = 86400;
// 9999-12-31T23:59:59Z: the last second ParseUtcTime accepts.
constexpr int64_t kLastSecond = 253402300799;

void SetError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
    // Years are counted from March, which puts the leap day at the very end of a year. January and
    // February therefore belong to the year before.
    year -= month <= 2 ? 1 : 0;
    // An era is 400 years, or 146097 days, after which the calendar repeats. The plain division
    // suits years that are not negative; ParseUtcTime lets through 1970 and later.
    const int64_t era = year / 400;
    const int64_t yearOfEra = year - era * 400;
    // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 31 for April,
    // 61 for May.
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 719468 moves day 0 to 1970-01-01. That date counts as year 1969, so era 4, year 369 and day
    // 306 give 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + dayOfEra - 719468;
}

bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Reads text[at] onwards without a bounds check, so the caller must have checked the length first,
// as ParseUtcTime does.
bool Digits(std::string_view text, std::size_t at, std::size_t count, int64_t& value) {
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// A decimal number from 1 to 4294967295 without leading zeros.
bool ParseSerial(std::string_view text, uint32_t& serial) {
    // The leading-zero test also refuses 0 itself. Ten digits at most keep value below 10^10, so
    // the 64-bit sum cannot wrap before the range test below.
    if (text.empty() || text.size() > 10 || text[0] == '0') return false;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > 0xFFFFFFFFu) return false;
    serial = static_cast<uint32_t>(value);
    return true;
}

// Splits off the next line (without its LF); false when no LF ends it.
bool NextLine(std::string_view& rest, std::string_view& line) {
    // When no LF is left, both views stay as they were, so unfinished text is never taken for a
    // line.
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return false;
    line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    return true;
}

// The value of "<label> <value>"; false when the line has another label.
bool Field(std::string_view line, std::string_view label, std::string_view& value) {
    // The size test comes first because it makes line[label.size()] a valid read. The value may
    // still be empty, as in "key ", so callers must check for that.
    if (line.size() <= label.size() || line.substr(0, label.size()) != label || line[label.size()] != ' ') {
        return false;
    }
    value = line.substr(label.size() + 1);
    return true;
}

}  // namespace

bool ParseUtcTime(std::string_view text, int64_t& seconds) {
    // YYYY-MM-DDTHH:MM:SSZ
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z') {
        return false;
    }
    int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // Each field has a fixed width and takes digits only, so signs, spaces and missing zeros are
    // refused.
    if (!Digits(text, 0, 4, year) || !Digits(text, 5, 2, month) || !Digits(text, 8, 2, day) ||
        !Digits(text, 11, 2, hour) || !Digits(text, 14, 2, minute) || !Digits(text, 17, 2, second)) {
        return false;
    }
    static constexpr int kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be checked before it is used as an index into kDaysInMonth.
    if (year < 1970 || month < 1 || month > 12 || day < 1) return false;
    // February has 29 days in 2000, which 400 divides, but 28 in 2100.
    const int64_t monthDays = kDaysInMonth[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
    // No leap second: the launcher's clock has none either.
    if (day > monthDays || hour > 23 || minute > 59 || second > 59) return false;
    seconds = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
    return true;
}

std::string FormatUtcTime(int64_t seconds) {
    // Clamping keeps the year within four digits and the divisions below free of negative values.
    // A time outside the range is written as the nearest end, so it does not parse back to the
    // same number.
    seconds = std::clamp<int64_t>(seconds, 0, kLastSecond);
    const int64_t days = seconds / kSecondsPerDay;
    const int64_t inDay = seconds % kSecondsPerDay;
    // The inverse of DaysFromCivil.
    const int64_t z = days + 719468;
    const int64_t era = z / 146097;
    const int64_t dayOfEra = z - era * 146097;
    // Takes out the leap days so that 365 divides evenly into years. The last term matters only on
    // the final day of an era: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would
    // give 400.
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months count from March here: day 306 gives (1530 + 2) / 153 = 10, which is January, and the
    // year then goes up by one to undo the shift.
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    const int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    char text[24];
    auto put = [&](std::size_t at, int64_t value, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i) {
            // Digits are filled in from the right, so short values get leading zeros: 3 at width 2
            // becomes "03".
            text[at + width - 1 - i] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
    };
    put(0, year, 4);
    text[4] = '-';
    put(5, month, 2);
    text[7] = '-';
    put(8, day, 2);
    text[10] = 'T';
    put(11, inDay / 3600, 2);
    text[13] = ':';
    // For 3661 seconds into the day, the three fields are 1, 61 % 60 = 1 and 1.
    put(14, inDay / 60 % 60, 2);
    text[16] = ':';
    put(17, inDay % 60, 2);
    text[19] = 'Z';
    // The length is given because the buffer has no terminating zero.
    return std::string(text, 20);
}

bool IsProductName(std::string_view name) {
    if (name.empty() || name.size() > kMaxProductNameLength) return false;
    // The ranges are spelled out so that the locale has no say. A name that passes holds no space
    // or LF, so it cannot add a line to the signed body.
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

std::string HexOf(const std::vector<uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const uint8_t byte : bytes) {
        // High half first and in lowercase, the one spelling ParseHex reads back.
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

bool ParseHex(std::string_view text, std::vector<uint8_t>& bytes) {
    // Empty text passes and gives no bytes, so callers that need a value check its length
    // themselves.
    if (text.size() % 2 != 0) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::vector<uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = nibble(text[2 * i]);
        const int low = nibble(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        out[i] = static_cast<uint8_t>(high << 4 | low);
    }
    bytes = std::move(out);
    return true;
}

// Rebuilds the signed body from the fields rather than from the text that was read. This works
// because only the canonical spelling parses; any change to a label, the order or an LF here
// changes the bytes that existing signatures cover. The fields are not checked.
std::string CertificateSignedBytes(const Certificate& certificate) {
    std::string text(kFirstLine);
    text += "\nproduct " + certificate.product;
    text += "\nserial " + std::to_string(certificate.serial);
    text += "\nnot-before " + FormatUtcTime(certificate.notBefore);
    text += "\nnot-after " + FormatUtcTime(certificate.notAfter);
    text += "\nkey " + HexOf(certificate.releaseKey);
    text += '\n';
    return text;
}

std::string FormatRootSignatureLines(const std::vector<std::vector<uint8_t>>& signatures) {
    std::vector<std::string> lines;
    lines.reserve(signatures.size());
    for (const auto& signature : signatures) lines.push_back("root-signature " + HexOf(signature) + "\n");
    // All lines share one prefix, and '0' to '9' sort before 'a' to 'f', so sorting the text sorts
    // the signatures by their bytes. Repeated signatures are kept here, and
    // ParseRootSignatureLines refuses them.
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines) text += line;
    return text;
}

std::string FormatCertificate(const Certificate& certificate) {
    return CertificateSignedBytes(certificate) + FormatRootSignatureLines(certificate.signatures);
}

bool ParseRootSignatureLines(std::string_view rest, std::vector<std::vector<uint8_t>>& out, std::string* error) {
    std::vector<std::vector<uint8_t>> parsed;
    std::string_view previous;
    std::string_view line;
    std::string_view value;
    while (!rest.empty()) {
        if (!NextLine(rest, line)) {
            SetError(error, "truncated before the root-signature line");
            return false;
        }
        if (!Field(line, "root-signature", value)) {
            SetError(error, "expected the root-signature line (\"root-signature ...\")");
            return false;
        }
        std::vector<uint8_t> signature;
        // The length is compared before decoding: 384 bytes are 768 hex digits.
        if (value.size() != 2 * kRootSignatureBytes || !ParseHex(value, signature)) {
            SetError(error,
                     "a root signature must be " + std::to_string(kRootSignatureBytes) + " bytes in lowercase hex");
            return false;
        }
        // Strictly rising order rules out repeats as well as disorder, with one comparison per
        // line. previous is empty only on the first line, since an accepted value has 768 digits.
        if (!previous.empty() && value <= previous) {
            SetError(error, value == previous ? "a root signature is given twice"
                                              : "root signatures out of order (sorted by bytes)");
            return false;
        }
        // Tested before the signature is added, so eight are accepted and the ninth line fails.
        if (parsed.size() == kMaxRootSignatures) {
            SetError(error, "more than " + std::to_string(kMaxRootSignatures) + " root signatures");
            return false;
        }
        previous = value;
        parsed.push_back(std::move(signature));
    }
    // Empty input skips the loop and ends up here.
    if (parsed.empty()) {
        SetError(error, "no root signature");
        return false;
    }
    out = std::move(parsed);
    return true;
}

bool ParseCertificate(std::string_view text, Certificate& out, std::string* error) {
    if (text.size() > kMaxCertificateBytes) {
        SetError(error, "larger than " + std::to_string(kMaxCertificateBytes) + " bytes");
        return false;
    }
    std::string_view rest = text;
    std::string_view line;
    std::string_view value;
    // Each call overwrites the shared line and value, so a field must be checked and stored before
    // the next call.
    auto next = [&](std::string_view label, const char* what) {
        if (!NextLine(rest, line)) {
            SetError(error, std::string("truncated before the ") + what + " line");
            return false;
        }
        if (!Field(line, label, value)) {
            SetError(error, std::string("expected the ") + what + " line (\"" + std::string(label) + " ...\")");
            return false;
        }
        return true;
    };
    if (!NextLine(rest, line)) {
        SetError(error, "truncated before the first line");
        return false;
    }
    // The whole line is compared, including the format number, before any field is read.
    if (line != kFirstLine) {
        SetError(error, "not a certificate of format 1 (the first line must be \"" + std::string(kFirstLine) + "\")");
        return false;
    }
    Certificate parsed;
    if (!next("product", "product")) return false;
    if (!IsProductName(value)) {
        SetError(error, "product name must be 1 to 32 letters, digits, '.', '_' or '-'");
        return false;
    }
    parsed.product = std::string(value);
    if (!next("serial", "serial")) return false;
    if (!ParseSerial(value, parsed.serial)) {
        SetError(error, "serial must be a whole number from 1 to 4294967295 without leading zeros");
        return false;
    }
    if (!next("not-before", "not-before")) return false;
    if (!ParseUtcTime(value, parsed.notBefore)) {
        SetError(error, "not-before must be a UTC time as YYYY-MM-DDTHH:MM:SSZ");
        return false;
    }
    if (!next("not-after", "not-after")) return false;
    if (!ParseUtcTime(value, parsed.notAfter)) {
        SetError(error, "not-after must be a UTC time as YYYY-MM-DDTHH:MM:SSZ");
        return false;
    }
    // Equal times are refused too, although the window includes both ends.
    if (parsed.notAfter <= parsed.notBefore) {
        SetError(error, "not-after must come after not-before");
        return false;
    }
    if (!next("key", "key")) return false;
    // ParseHex would accept an empty key, so that is tested here. Only the length and the spelling
    // are checked, not whether the bytes form a key.
    if (value.empty() || value.size() > 2 * kMaxCertificateKeyBytes || !ParseHex(value, parsed.releaseKey)) {
        SetError(error, "key must be 1 to " + std::to_string(kMaxCertificateKeyBytes) + " bytes in lowercase hex");
        return false;
    }
    // rest now holds everything after the key line, so any stray text there fails as a bad
    // signature line. The callee has already set the error.
    if (!ParseRootSignatureLines(rest, parsed.signatures, error)) return false;
    out = std::move(parsed);
    return true;
}

const char* CertificateCheckName(CertificateCheck check) {
    switch (check) {
        case CertificateCheck::Valid: return "Valid";
        case CertificateCheck::TooFewRootSignatures: return "TooFewRootSignatures";
        case CertificateCheck::WrongProduct: return "WrongProduct";
        case CertificateCheck::SerialRevoked: return "SerialRevoked";
        case CertificateCheck::NotYetValid: return "NotYetValid";
        case CertificateCheck::Expired: return "Expired";
    }
    // Reached only by a value outside the enumeration, such as one cast from an integer.
    return "unknown";
}

int64_t EffectiveTime(int64_t machineClock, const CertificateFloor& floor) {
    return std::max(machineClock, floor.newestNotBefore);
}

CertificateCheck JudgeCertificate(const Certificate& certificate, std::size_t rootsSigned, std::size_t threshold,
                                  std::string_view product, int64_t machineClock, const CertificateFloor& floor) {
    // A threshold of 0 would trust anybody's certificate: it counts as 1.
    if (rootsSigned < std::max<std::size_t>(threshold, 1)) return CertificateCheck::TooFewRootSignatures;
    if (certificate.product != product) return CertificateCheck::WrongProduct;
    // An equal serial passes, so the certificate already in use stays acceptable: with a floor of
    // 7, serial 7 goes on and 6 is refused.
    if (certificate.serial < floor.highestSerial) return CertificateCheck::SerialRevoked;
    const int64_t now = EffectiveTime(machineClock, floor);
    // Both comparisons are strict, so a certificate is valid at the exact second of either end.
    if (now < certificate.notBefore) return CertificateCheck::NotYetValid;
    if (now > certificate.notAfter) return CertificateCheck::Expired;
    return CertificateCheck::Valid;
}

CertificateFloor RaiseFloor(const CertificateFloor& floor, const Certificate& certificate) {
    // The two values rise separately and may come from different certificates: floor {5, 1000}
    // with serial 6 and not-before 900 gives {6, 1000}. The caller must store the result.
    return {std::max(floor.highestSerial, certificate.serial), std::max(floor.newestNotBefore, certificate.notBefore)};
}

}  // namespace mivora
