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
};

enum class HeadState { Incomplete, Complete, Bad };

inline constexpr std::size_t kMaxRequestHead = 8192;

// Looks for a whole request head (request line and headers, up to the blank line) in what has arrived.
// Complete only for "METHOD SP /target SP HTTP/1.x" with a method of letters and a target of printable
// ASCII without blanks, the head within kMaxRequestHead; `head` is set only then. Of the headers only
// Authorization is read (its name in any letter case).
HeadState ParseRequestHead(std::string_view received, RequestHead& head);

}  // namespace mivora
