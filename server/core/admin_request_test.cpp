/*
 * Runs three tables of cases, one for the shape of a request head, one for its Authorization and
 * Host values, and one for the Host check of the admin listener. The first two feed raw bytes to
 * ParseRequestHead and compare the returned state and the filled fields; the third passes a Host
 * value and a listen address to AdminHostAccepted. The cases share no state, so a new one can go
 * anywhere in its table.
 */
#include "server/core/admin_request.h"

#include <string>

#include <gtest/gtest.h>

namespace mivora {
namespace {

// The expected method and path are empty wherever the state is not Complete, which pins the rule
// that a refused or unfinished head leaves `head` as it was.
TEST(ParseRequestHead, TakesOnlyAWholeWellFormedHead) {
    struct Case {
        const char* text;
        std::string received;
        HeadState state;
        const char* method;
        const char* path;
    };
    // The limit applies to the head, not to the bytes received. "GET /" and 8192 letters make 8197
    // bytes without a blank line: Bad, since waiting for more cannot help. In the last case the
    // blank line ends the head after 17 bytes, so the 8192 bytes behind it do no harm.
    const Case cases[] = {
        {"plain GET", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", HeadState::Complete, "GET", "/metrics"},
        {"query dropped", "GET /?a=<b> HTTP/1.0\r\n\r\n", HeadState::Complete, "GET", "/"},
        {"bare newlines", "GET / HTTP/1.1\n\n", HeadState::Complete, "GET", "/"},
        {"other method kept for a 405", "POST / HTTP/1.1\r\n\r\n", HeadState::Complete, "POST", "/"},
        {"headers not finished", "GET / HTTP/1.1\r\nHost: x\r\n", HeadState::Incomplete, "", ""},
        {"nothing yet", "", HeadState::Incomplete, "", ""},
        {"no version", "GET /\r\n\r\n", HeadState::Bad, "", ""},
        {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\n", HeadState::Bad, "", ""},
        {"absolute target", "GET http://x/ HTTP/1.1\r\n\r\n", HeadState::Bad, "", ""},
        {"extra field", "GET / HTTP/1.1 x\r\n\r\n", HeadState::Bad, "", ""},
        {"control byte in target", "GET /\x01 HTTP/1.1\r\n\r\n", HeadState::Bad, "", ""},
        {"too long", "GET /" + std::string(kMaxRequestHead, 'a'), HeadState::Bad, "", ""},
        {"blank line too late", "GET /" + std::string(kMaxRequestHead, 'a') + " HTTP/1.1\r\n\r\n", HeadState::Bad, "",
         ""},
        // The first blank line ends the head, however the lines end; what comes after it is not read.
        {"bare blank line before a CRLF one", "GET /a HTTP/1.1\n\nGET /b HTTP/1.1\r\n\r\n", HeadState::Complete, "GET",
         "/a"},
        {"more after the head, past the limit", "GET /a HTTP/1.1\n\n" + std::string(kMaxRequestHead, 'x') + "\r\n\r\n",
         HeadState::Complete, "GET", "/a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Fresh for each case: a reused one would carry the fields of an earlier Complete head
        // into the cases that expect them empty.
        RequestHead head;
        EXPECT_EQ(ParseRequestHead(c.received, head), c.state);
        EXPECT_EQ(head.method, c.method);
        EXPECT_EQ(head.path, c.path);
    }
}

TEST(ParseRequestHead, ReadsTheAuthorizationHeaderAlone) {
    struct Case {
        const char* text;
        std::string received;
        const char* authorization;
        const char* host;
    };
    const Case cases[] = {
        {"none", "POST /ramps/16/halt HTTP/1.1\r\nHost: x\r\n\r\n", "", "x"},
        {"trimmed", "POST / HTTP/1.1\r\nHost:  127.0.0.1:9530 \t\r\nAuthorization: \t Bearer ab12 \r\n\r\n",
         "Bearer ab12", "127.0.0.1:9530"},
        {"any letter case, bare newlines", "POST / HTTP/1.1\nAUTHORIZATION:Bearer c\nhOsT:[::1]\n\n", "Bearer c",
         "[::1]"},
        {"a header that only starts alike", "POST / HTTP/1.1\r\nAuthorization-X: Bearer d\r\nHost-X: y\r\n\r\n", "",
         ""},
        {"after the head: not read", "POST / HTTP/1.1\r\n\r\nAuthorization: Bearer e\r\nHost: z\r\n\r\n", "", ""},
        {"the last of two", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "", "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        RequestHead head;
        // ASSERT, not EXPECT: without a Complete head the fields below are not set, so comparing
        // them would only add noise. A failure here ends the test, later cases included.
        ASSERT_EQ(ParseRequestHead(c.received, head), HeadState::Complete);
        EXPECT_EQ(head.authorization, c.authorization);
        EXPECT_EQ(head.host, c.host);
    }
}

TEST(AdminHostAccepted, OnlyTheListenAddressOrALoopbackName) {
    struct Case {
        const char* host;
        const char* listenHost;
        bool accepted;
    };
    // An IPv6 address needs brackets in the Host header but has none in the listen address, so
    // "[::1]" matches "::1" while a bare "::1" is refused.
    const Case cases[] = {
        {"127.0.0.1:9530", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.3.4.5:80", "127.0.0.1", true},
        {"localhost:9530", "127.0.0.1", true},
        {"LocalHost.", "127.0.0.1", true},
        {"[::1]:9530", "127.0.0.1", true},
        {"[::1]", "::1", true},
        {"10.1.2.3:9530", "10.1.2.3", true},
        {"[fd00::7]:9530", "fd00::7", true},
        // A name rebound to this machine, with or without the port.
        {"attacker.example:9530", "127.0.0.1", false},
        {"attacker.example", "127.0.0.1", false},
        {"localhost.attacker.example", "127.0.0.1", false},
        {"127.0.0.1.attacker.example", "127.0.0.1", false},
        {"10.1.2.3:9530", "127.0.0.1", false},
        {"10.1.2.4:9530", "10.1.2.3", false},
        // Not a host at all.
        {"", "127.0.0.1", false},
        {":9530", "127.0.0.1", false},
        {"[::1", "127.0.0.1", false},
        {"[::1]x", "127.0.0.1", false},
        {"::1", "127.0.0.1", false},
        {"127.1", "127.0.0.1", false},
        {"localhost:", "127.0.0.1", false},
        {"localhost:80@attacker.example", "127.0.0.1", false},
        {"localhost:123456", "127.0.0.1", false},
        {"[::1]:x", "127.0.0.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " on " + c.listenHost);
        EXPECT_EQ(AdminHostAccepted(c.host, c.listenHost), c.accepted);
    }  // What follows a loopback address inside the name is no part of it, a NUL included (the address
    // parser stops there).
    using namespace std::string_view_literals;
    for (const std::string_view host : {"127.0.0.1\0attacker"sv, "127.0.0.1\0"sv, "127.0.0.1 x"sv, "localhost\t.x"sv}) {
        // The size tells the cases apart where a printed NUL or tab would not: 18, 10, 11 and 12.
        EXPECT_FALSE(AdminHostAccepted(host, "127.0.0.1")) << host.size();
    }
}

}  // namespace
}  // namespace mivora
