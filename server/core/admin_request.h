// The head of a request to the admin listener, parsed from the bytes that arrived: outside input, kept
// apart from the sockets so that it can be tested and fuzzed alone.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mivora {

struct RequestHead {
    std::string method;
    std::string path;  // the target without its query
    // The Authorization header's value, blanks around it trimmed; empty when the head has none.
    std::string authorization;
    // The Host header's value, trimmed alike; empty when the head has none.
    std::string host;
};

enum class HeadState { Incomplete, Complete, Bad };

inline constexpr std::size_t kMaxRequestHead = 8192;

// Looks for a whole request head (request line and headers, up to the blank line) in what has arrived.
// Complete only for "METHOD SP /target SP HTTP/1.x" with a method of letters and a target of printable
// ASCII without blanks, the head within kMaxRequestHead; `head` is set only then. Of the headers only
// Authorization and Host are read (their names in any letter case; of one given twice, the last).
HeadState ParseRequestHead(std::string_view received, RequestHead& head);

// Whether a request whose Host header is `host` may be answered by an admin listener on `listenHost`
// (the address it was told to listen on): only when it names that address or a loopback one
// (localhost, 127.0.0.0/8, ::1), whatever the port. A page in a browser that a hostile name was
// rebound to this machine still sends that hostile name, and is refused. A missing Host is refused
// too: HTTP/1.1 requires one, and every client of these pages sends it.
bool AdminHostAccepted(std::string_view host, std::string_view listenHost);

}  // namespace mivora
