/*
 * Reads and writes mirrors in their text form and checks the rules for a set of them. A list is
 * split at its commas, each piece is parsed into address, port and weight, and the finished set
 * goes through the same check that callers can run on mirrors they built themselves. The parsers
 * work on a local copy and assign the result last, so a refused text leaves the caller's value
 * untouched.
 */
#include "server/core/mirrors.h"

#include <charconv>

namespace mivora {
namespace {

// The number must fill the whole text: for an unsigned value from_chars takes no sign or leading
// space and reports overflow, and the end check refuses anything after the digits.
bool ReadWhole(std::string_view text, std::uint64_t min, std::uint64_t max, std::uint64_t& out) {
    std::uint64_t value = 0;
    const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || failed != std::errc() || end != text.data() + text.size()) return false;
    if (value < min || value > max) return false;
    out = value;
    return true;
}

}  // namespace

bool ParseDottedAddress(std::string_view text, std::array<std::uint8_t, 4>& address) {
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    std::array<std::uint8_t, 4> read{};
    for (std::size_t part = 0; part < read.size(); ++part) {
        if (part > 0) {
            if (at == end || *at != '.') return false;
            ++at;
        }
        unsigned value = 0;
        const auto [next, failed] = std::from_chars(at, end, value);
        // The length is limited as well as the value: 0010 is refused for its four digits, while
        // 010 reads as decimal 10. 256 has three digits and fails on its value.
        if (failed != std::errc() || next == at || next - at > 3 || value > 255) return false;
        read[part] = static_cast<std::uint8_t>(value);
        at = next;
    }
    if (at != end) return false;
    address = read;
    return true;
}

std::string DottedAddress(const std::array<std::uint8_t, 4>& address) {
    return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) + "." +
           std::to_string(address[3]);
}

bool ParseMirror(std::string_view text, Mirror& mirror, std::string& error) {
    Mirror read;
    std::string_view rest = text;
    const std::size_t equals = rest.find('=');
    std::uint64_t number = 0;
    if (equals != std::string_view::npos) {
        if (!ReadWhole(rest.substr(equals + 1), 1, kMaxMirrorWeight, number)) {
            error = "\"" + std::string(text) + "\": the weight after = must be a whole number from 1 to " +
                    std::to_string(kMaxMirrorWeight);
            return false;
        }
        read.weight = static_cast<std::uint32_t>(number);
        rest = rest.substr(0, equals);
    }
    const std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
        if (!ReadWhole(rest.substr(colon + 1), 1, 65535, number)) {
            error = "\"" + std::string(text) + "\": the port after : must be a whole number from 1 to 65535";
            return false;
        }
        read.port = static_cast<std::uint16_t>(number);
        rest = rest.substr(0, colon);
    }
    // The reply carries four address bytes, so no host names.
    if (!ParseDottedAddress(rest, read.address)) {
        error = "\"" + std::string(text) + "\": expected A.B.C.D[:PORT][=WEIGHT], a dotted IPv4 address";
        return false;
    }
    mirror = read;
    return true;
}

std::string FormatMirror(const Mirror& mirror) {
    return DottedAddress(mirror.address) + ":" + std::to_string(mirror.port) + "=" + std::to_string(mirror.weight);
}

bool ParseMirrorList(std::string_view text, std::vector<Mirror>& mirrors, std::string& error) {
    std::vector<Mirror> read;
    std::size_t at = 0;
    // With <=, an empty text or one ending in a comma still yields a last, empty piece, which
    // ParseMirror refuses. When no comma is left, the piece runs to the end and `at` moves past
    // it, ending the loop.
    while (at <= text.size()) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        Mirror mirror;
        if (!ParseMirror(text.substr(at, comma - at), mirror, error)) return false;
        read.push_back(mirror);
        // Checked while reading, so an overlong list is given up at the first mirror too many.
        if (read.size() > kMaxMirrors) {
            error = "more than " + std::to_string(kMaxMirrors) + " mirrors";
            return false;
        }
        at = comma + 1;
    }
    if (!CheckMirrorSet(read, error)) return false;
    mirrors = std::move(read);
    return true;
}

bool CheckMirrorSet(const std::vector<Mirror>& mirrors, std::string& error) {
    if (mirrors.empty()) {
        error = "no mirror";
        return false;
    }
    if (mirrors.size() > kMaxMirrors) {
        error = std::to_string(mirrors.size()) + " mirrors, more than " + std::to_string(kMaxMirrors);
        return false;
    }
    for (std::size_t i = 0; i < mirrors.size(); ++i) {
        // Compares each mirror with those before it, on the address alone; the size check above
        // keeps this to 496 comparisons for 32 mirrors.
        for (std::size_t j = 0; j < i; ++j) {
            if (mirrors[i].address == mirrors[j].address) {
                error = "two mirrors on " + DottedAddress(mirrors[i].address) +
                        ": each mirror needs an address of its own (the launcher reports the address it used)";
                return false;
            }
        }
    }
    return true;
}

bool IsSha256Hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace mivora
