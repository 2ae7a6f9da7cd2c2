#include "journal/launcher_log.h"

#include <cstdio>

namespace mivora {
namespace {

// The longest prefix of `text` within `limit` bytes that does not end inside a UTF-8 character.
std::string_view CutUtf8(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    // Continuation bytes are 10xxxxxx: step back to the start of the character that was cut.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace

std::string Redact(std::string_view text, const std::vector<std::string>& secrets) {
    std::string out(text);
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + kRedacted.size())) {
            out.replace(at, secret.size(), kRedacted);
        }
    }
    return out;
}

std::string FormatLogLine(const LogTime& time, std::string_view step, std::string_view outcome, std::string_view reason,
                          const std::vector<std::string>& secrets) {
    char stamp[40];
    std::snprintf(stamp, sizeof(stamp), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", time.year, time.month, time.day,
                  time.hour, time.minute, time.second, time.millisecond);
    // Line ends first: a secret split across a reply's two lines is then whole again, and found.
    std::string flat(reason);
    for (char& c : flat) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    while (!flat.empty() && flat.back() == ' ') flat.pop_back();
    const std::string clean = Redact(flat, secrets);

    std::string line = stamp;
    line += ' ';
    line += step;
    line += ' ';
    line += outcome;
    if (!clean.empty()) {
        line += ": ";
        line += CutUtf8(clean, kMaxReasonBytes);
    }
    line += "\r\n";
    return line;
}

bool LogNeedsRotation(std::uint64_t currentBytes, std::size_t lineBytes) {
    return currentBytes > 0 && currentBytes + lineBytes > kMaxLogBytes;
}

}  // namespace mivora
