// The admin listener's response framing.
#include <gtest/gtest.h>

#include "server/net/admin_http.h"

namespace mivora {
namespace {

// Uses a 405 because that status alone adds the Allow header. The body is 9 bytes with its
// newline; the 13 compared at the end are the blank line's 4 and those 9.
TEST(FormatResponse, SaysLengthAndCloses) {
    HttpResponse response;
    response.status = 405;
    response.body = "only GET\n";
    const std::string text = FormatResponse(response);
    EXPECT_EQ(text.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("\r\nContent-Length: 9\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nAllow: GET\r\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 13), "\r\n\r\nonly GET\n");
}

}  // namespace
}  // namespace mivora
