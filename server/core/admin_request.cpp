#include "server/core/admin_request.h"

#include <arpa/inet.h>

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

// When the header line `field` is named `name` (lower case, with its colon; the line's name in any
// letter case), its value with the blanks around it trimmed.
bool HeaderValue(std::string_view field, std::string_view name, std::string& value) {
    if (field.size() < name.size() || !std::equal(name.begin(), name.end(), field.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
        })) {
        return false;
    }
    field.remove_prefix(name.size());
    while (!field.empty() && (field.front() == ' ' || field.front() == '\t')) field.remove_prefix(1);
    while (!field.empty() && (field.back() == ' ' || field.back() == '\t' || field.back() == '\r')) {
        field.remove_suffix(1);
    }
    value = std::string(field);
    return true;
}

bool IsLoopbackName(std::string_view name) {
    if (name == "localhost" || name == "::1") return true;
    // 127.0.0.0/8, written as four decimal parts as a browser's address bar keeps it.
    in_addr parsed{};
    const std::string text(name);
    return inet_pton(AF_INET, text.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127;
}

}  // namespace

bool AdminHostAccepted(std::string_view host, std::string_view listenHost) {
    // Host is "name", "name:port", "[v6]" or "[v6]:port"; the port is not judged: a page of another
    // site that names a loopback address and port is no rebinding, the name is what rebinding changes.
    std::string name;
    std::string_view port;
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        name = std::string(host.substr(1, close - 1));
        port = host.substr(close + 1);
    } else {
        const std::size_t colon = host.find(':');
        name = std::string(host.substr(0, colon));
        port = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
    }
    // Nothing after the name but ":digits".
    if (!port.empty()) {
        port.remove_prefix(1);
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
            return false;
        }
    }
    // A name is letters, digits, dots, hyphens (and colons, in brackets); anything else (a NUL that the
    // address parser would stop at, a space) is no name of this machine.
    if (name.empty() || name.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:") !=
                            std::string::npos) {
        return false;
    }
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    if (name.back() == '.') name.pop_back();  // "localhost." is the same name
    if (IsLoopbackName(name)) return true;
    std::string listen(listenHost);
    std::transform(listen.begin(), listen.end(), listen.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return !listen.empty() && name == listen;
}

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
    head.host.clear();
    // The header lines: what lies between the request line and the blank line (none when the blank
    // line follows the request line at once).
    std::string_view headers = received.substr(0, end);
    headers.remove_prefix(lineEnd < end ? lineEnd + 1 : end);
    while (!headers.empty()) {
        const std::size_t next = headers.find('\n');
        const std::string_view field = headers.substr(0, next);
        headers.remove_prefix(next == std::string_view::npos ? headers.size() : next + 1);
        if (!HeaderValue(field, "authorization:", head.authorization)) HeaderValue(field, "host:", head.host);
    }
    return HeadState::Complete;
}

}  // namespace mivora
