#include "server/core/admin_request.h"

#include <algorithm>
#include <cctype>

namespace mivora {
namespace {

bool IsToken(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (!std::isalpha(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

}  // namespace

HeadState ParseRequestHead(std::string_view received, RequestHead& head) {
    // The first blank line ends the head, whichever line ends it uses: what a client sends after it is
    // none of the head's business, nor of the head's size limit.
    const std::size_t end = std::min(received.find("\r\n\r\n"), received.find("\n\n"));
    if (end == std::string_view::npos)
        return received.size() >= kMaxRequestHead ? HeadState::Bad : HeadState::Incomplete;
    if (end >= kMaxRequestHead) return HeadState::Bad;
    const std::size_t lineEnd = received.find('\n');
    std::string_view line = received.substr(0, lineEnd);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // METHOD SP target SP HTTP/1.x, nothing else.
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) return HeadState::Bad;
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, second - first - 1);
    const std::string_view version = line.substr(second + 1);
    if (!IsToken(method) || target.empty() || target[0] != '/' || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
        return HeadState::Bad;
    }
    for (const char c : target) {
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return HeadState::Bad;
    }
    head.method = std::string(method);
    head.path = std::string(target.substr(0, target.find('?')));
    head.authorization.clear();
    // The header lines: what lies between the request line and the blank line (none when the blank
    // line follows the request line at once).
    std::string_view headers = received.substr(0, end);
    headers.remove_prefix(lineEnd < end ? lineEnd + 1 : end);
    while (!headers.empty()) {
        const std::size_t next = headers.find('\n');
        std::string_view field = headers.substr(0, next);
        headers.remove_prefix(next == std::string_view::npos ? headers.size() : next + 1);
        constexpr std::string_view kName = "authorization:";
        if (field.size() < kName.size() || !std::equal(kName.begin(), kName.end(), field.begin(), [](char a, char b) {
                return a == std::tolower(static_cast<unsigned char>(b));
            })) {
            continue;
        }
        field.remove_prefix(kName.size());
        while (!field.empty() && (field.front() == ' ' || field.front() == '\t')) field.remove_prefix(1);
        while (!field.empty() && (field.back() == ' ' || field.back() == '\t' || field.back() == '\r')) {
            field.remove_suffix(1);
        }
        head.authorization = std::string(field);
    }
    return HeadState::Complete;
}

}  // namespace mivora
