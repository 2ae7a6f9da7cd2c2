#include "server/core/host_port.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace mivora {
namespace {

TEST(SplitHostPort, ReadsIPv4AndBracketedIPv6Only) {
    struct Case {
        const char* text;
        const char* host;  // empty: refused
        std::uint16_t port;
    };
    const Case cases[] = {
        {"127.0.0.1:9530", "127.0.0.1", 9530},
        {"[::1]:0", "::1", 0},
        {"0.0.0.0:65535", "0.0.0.0", 65535},
        {"::1:9530", "", 0},
        {"localhost:9530", "", 0},
        {"127.0.0.1", "", 0},
        {"127.0.0.1:65536", "", 0},
        {"127.0.0.1:-1", "", 0},
        {"127.0.0.1:", "", 0},
        {":9530", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string host, error;
        std::uint16_t port = 0;
        const bool ok = *c.host != '\0';
        EXPECT_EQ(SplitHostPort(c.text, host, port, error), ok) << error;
        if (ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

}  // namespace
}  // namespace mivora
