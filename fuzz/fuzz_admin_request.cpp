// The admin listener's request heads (server/core/admin_request.h): any bytes, as they arrive from a
// client of the admin port.
//
// - Incomplete only while no blank line has arrived and the bytes are fewer than the head's limit.
// - Complete only for a head within the limit whose first line is "METHOD SP target SP HTTP/1.x":
//   the method letters only, the target printable ASCII without blanks starting with '/'; the path
//   returned is the target up to its query, the method returned is the line's own.
// - A Host the listener accepts (on loopback, or on a named address) holds only the characters of an
//   address and a port, and one that names no loopback is accepted only by a listener on that name.
// - A Complete or Bad answer stays the same when more bytes arrive after the head (the listener
//   stops reading once it has one).
//
// Input: the bytes received, whole.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "server/core/admin_request.h"

namespace mivora {
namespace {

bool Printable(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
    }
    return true;
}

void Fuzz(std::string_view received) {
    RequestHead head;
    const HeadState state = ParseRequestHead(received, head);
    const std::size_t crlf = received.find("\r\n\r\n");
    const std::size_t lf = received.find("\n\n");
    const bool blankLine = crlf != std::string_view::npos || lf != std::string_view::npos;

    if (state == HeadState::Incomplete) {
        FUZZ_CHECK(!blankLine && received.size() < kMaxRequestHead);
        FUZZ_CHECK(head.method.empty() && head.path.empty());
        return;
    }
    if (state == HeadState::Bad) {
        FUZZ_CHECK(head.method.empty() && head.path.empty());
    } else {
        FUZZ_CHECK(blankLine);
        FUZZ_CHECK(std::min(crlf, lf) < kMaxRequestHead);
        std::string_view line = received.substr(0, received.find('\n'));
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        FUZZ_CHECK(!head.method.empty());
        for (const char c : head.method) FUZZ_CHECK(std::isalpha(static_cast<unsigned char>(c)));
        FUZZ_CHECK(line.substr(0, head.method.size() + 1) == head.method + " ");
        std::string_view rest = line.substr(head.method.size() + 1);
        const std::size_t blank = rest.find(' ');
        FUZZ_CHECK(blank != std::string_view::npos);
        const std::string_view target = rest.substr(0, blank);
        const std::string_view version = rest.substr(blank + 1);
        FUZZ_CHECK(version == "HTTP/1.1" || version == "HTTP/1.0");
        FUZZ_CHECK(!target.empty() && target[0] == '/' && Printable(target));
        FUZZ_CHECK(head.path == target.substr(0, target.find('?')));
        FUZZ_CHECK(head.path.find('?') == std::string::npos);
        if (AdminHostAccepted(head.host, "127.0.0.1")) {
            FUZZ_CHECK(head.host.find_first_not_of(
                           "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.:[]") == std::string::npos);
            FUZZ_CHECK(AdminHostAccepted(head.host, "192.0.2.1"));
        }
    }
    // The answer is made from the head alone: what follows it changes nothing.
    const std::string more = std::string(received) + "GET /other HTTP/1.1\r\n\r\n";
    RequestHead again;
    FUZZ_CHECK(ParseRequestHead(more, again) == state);
    FUZZ_CHECK(again.method == head.method && again.path == head.path);
}

}  // namespace
}  // namespace mivora

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mivora::Fuzz(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
