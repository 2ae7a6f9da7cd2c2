#include "server/core/admin_request.h"

#include <string>

#include <gtest/gtest.h>

namespace mivora {
namespace {

TEST(ParseRequestHead, TakesOnlyAWholeWellFormedHead) {
    struct Case {
        const char* text;
        std::string received;
        HeadState state;
        const char* method;
        const char* path;
    };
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
    };
    const Case cases[] = {
        {"none", "POST /ramps/16/halt HTTP/1.1\r\nHost: x\r\n\r\n", ""},
        {"trimmed", "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: \t Bearer ab12 \r\n\r\n", "Bearer ab12"},
        {"any letter case, bare newlines", "POST / HTTP/1.1\nAUTHORIZATION:Bearer c\n\n", "Bearer c"},
        {"a header that only starts alike", "POST / HTTP/1.1\r\nAuthorization-X: Bearer d\r\n\r\n", ""},
        {"after the head: not read", "POST / HTTP/1.1\r\n\r\nAuthorization: Bearer e\r\n\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        RequestHead head;
        ASSERT_EQ(ParseRequestHead(c.received, head), HeadState::Complete);
        EXPECT_EQ(head.authorization, c.authorization);
    }
}

}  // namespace
}  // namespace mivora
