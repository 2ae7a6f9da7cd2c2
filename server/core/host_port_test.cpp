/*
 * Pins down which address texts the server settings accept and how each kind of address is
 * classed, with one table of cases per function. Every row runs in the same loop under a trace of
 * its text, so a failure names its row and the remaining rows still run.
 */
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
    // The ports 0 and 65535 are the two ends that must pass, and 65536 is the first that must not.
    // "::1:9530" is refused although its last colon could be taken as the divider, because without
    // brackets the address is ambiguous.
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
        // The empty host marks a refusal, so the port column of such a row is never compared.
        const bool ok = *c.host != '\0';
        EXPECT_EQ(SplitHostPort(c.text, host, port, error), ok) << error;
        if (ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        } else {
            // A refusal must also say why, as the text is the caller's only explanation.
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST(ReachOf, TellsLoopbackPrivateAndPublicApart) {
    struct Case {
        const char* address;
        AddressReach reach;
    };
    const Case cases[] = {
        {"127.0.0.1", AddressReach::Loopback},     {"127.255.0.9", AddressReach::Loopback},
        {"::1", AddressReach::Loopback},           {"::ffff:127.0.0.1", AddressReach::Loopback},
        {"10.0.0.1", AddressReach::Private},       {"172.16.0.1", AddressReach::Private},
        {"172.31.255.255", AddressReach::Private}, {"192.168.1.5", AddressReach::Private},
        {"169.254.3.4", AddressReach::Private},    {"fd12:3456::1", AddressReach::Private},
        {"fe80::1", AddressReach::Private},        {"::ffff:10.1.2.3", AddressReach::Private},
        {"172.15.255.255", AddressReach::Public},  {"172.32.0.0", AddressReach::Public},
        {"192.169.0.1", AddressReach::Public},     {"11.0.0.1", AddressReach::Public},
        {"0.0.0.0", AddressReach::Public},         {"::", AddressReach::Public},
        {"2001:db8::1", AddressReach::Public},     {"not an address", AddressReach::Public},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(ReachOf(c.address), c.reach);
    }
}

}  // namespace
}  // namespace mivora
