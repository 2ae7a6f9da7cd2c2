/*
 * Feeds hand-built PROXY headers to the parser and checks the state it answers and, for complete
 * ones, the fields it fills in. Small helpers assemble a header from its two variable bytes and
 * its address block, so the length field agrees with what follows unless a case cuts the bytes
 * afterwards. One test goes through the accepted and refused kinds, the other through each
 * possible cut of valid headers.
 */
#include "server/core/proxy_header.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mivora {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the length of `rest` high byte first, as the parser reads it: 513 bytes become 0x02 0x01.
Bytes Header(std::uint8_t versionCommand, std::uint8_t familyTransport, const Bytes& rest) {
    Bytes out(std::begin(kProxySignature), std::end(kProxySignature));
    out.push_back(versionCommand);
    out.push_back(familyTransport);
    out.push_back(static_cast<std::uint8_t>(rest.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(rest.size()));
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// 10.1.2.3:40000 to 192.0.2.1:53000.
const Bytes kIpv4Block = {10, 1, 2, 3, 192, 0, 2, 1, 0x9C, 0x40, 0xCF, 0x08};
// 36 bytes: two addresses of 16 and two ports of 2. The source port 0x01BB is 443.
const Bytes kIpv6Block = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7,  // source
                          0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,  // destination
                          0x01, 0xBB, 0xCF, 0x08};                                     // ports
// Takes `a` by value and appends to that copy, so the shared address blocks stay as they are.
Bytes Plus(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ParseProxyHeader, TakesVersion2LocalAndTcpProxyOnly) {
    const Bytes request(32, 0xA0);
    const Bytes tlv = {0x04, 0x00, 0x02, 0xAB, 0xCD};  // a NOOP TLV after the addresses
    struct Case {
        const char* text;
        Bytes bytes;
        ProxyState state;
        bool local;
        bool ipv6;
        std::size_t length;
        std::uint8_t firstSourceByte;
        std::uint16_t sourcePort;
    };
    // The expected length is the 16 fixed bytes plus the rest: 28 for IPv4, 33 with the five TLV
    // bytes, 52 for IPv6. Request bytes after the header do not count. The largest case fills the
    // rest to exactly 512 bytes, 528 in all, and one byte more is refused.
    const Case cases[] = {
        {"IPv4 client, request after it", Plus(Header(0x21, 0x11, kIpv4Block), request), ProxyState::Complete, false,
         false, 28, 10, 40000},
        {"IPv4 with a TLV", Header(0x21, 0x11, Plus(kIpv4Block, tlv)), ProxyState::Complete, false, false, 33, 10,
         40000},
        {"IPv6 client", Header(0x21, 0x21, kIpv6Block), ProxyState::Complete, false, true, 52, 0x20, 443},
        {"LOCAL (a health check), no addresses", Header(0x20, 0x00, {}), ProxyState::Complete, true, false, 16, 0, 0},
        {"LOCAL with an address block, ignored", Header(0x20, 0x11, kIpv4Block), ProxyState::Complete, true, false, 28,
         0, 0},
        {"a launcher's request", request, ProxyState::NotProxy, false, false, 0, 0, 0},
        {"version 1's text form", Bytes{'P', 'R', 'O', 'X', 'Y', ' '}, ProxyState::NotProxy, false, false, 0, 0, 0},
        {"one wrong signature byte",
         [] {
             Bytes b = Header(0x21, 0x11, kIpv4Block);
             // Spoils the last signature byte only, so the comparison has to cover all twelve.
             b[11] = 0x0B;
             return b;
         }(),
         ProxyState::NotProxy, false, false, 0, 0, 0},
        {"nothing yet", Bytes{}, ProxyState::Incomplete, false, false, 0, 0, 0},
        {"half the signature", Bytes(kProxySignature, kProxySignature + 6), ProxyState::Incomplete, false, false, 0, 0,
         0},
        {"fixed part, addresses missing",
         [] {
             Bytes b = Header(0x21, 0x11, kIpv4Block);
             // Keeps the fixed part and four of the twelve address bytes. The length field still
             // says 12, so the parser knows that more is to come.
             b.resize(20);
             return b;
         }(),
         ProxyState::Incomplete, false, false, 0, 0, 0},
        {"version 1 in the binary form", Header(0x11, 0x11, kIpv4Block), ProxyState::Bad, false, false, 0, 0, 0},
        {"version 3", Header(0x31, 0x11, kIpv4Block), ProxyState::Bad, false, false, 0, 0, 0},
        {"command 2", Header(0x22, 0x11, kIpv4Block), ProxyState::Bad, false, false, 0, 0, 0},
        {"PROXY over UDP", Header(0x21, 0x12, kIpv4Block), ProxyState::Bad, false, false, 0, 0, 0},
        {"PROXY, family unspecified", Header(0x21, 0x00, {}), ProxyState::Bad, false, false, 0, 0, 0},
        {"PROXY from a Unix socket", Header(0x21, 0x31, Bytes(216, 0)), ProxyState::Bad, false, false, 0, 0, 0},
        {"IPv4 block too short", Header(0x21, 0x11, Bytes(kIpv4Block.begin(), kIpv4Block.end() - 1)), ProxyState::Bad,
         false, false, 0, 0, 0},
        {"IPv6 family with an IPv4 block", Header(0x21, 0x21, kIpv4Block), ProxyState::Bad, false, false, 0, 0, 0},
        {"longer than any this server reads", Header(0x21, 0x11, Bytes(kMaxProxyRest + 1, 0)), ProxyState::Bad, false,
         false, 0, 0, 0},
        {"the longest it reads", Header(0x21, 0x11, Plus(kIpv4Block, Bytes(kMaxProxyRest - 12, 0))),
         ProxyState::Complete, false, false, kMaxProxyHeader, 10, 40000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ProxyHeader header;
        EXPECT_EQ(ParseProxyHeader(c.bytes.data(), c.bytes.size(), header), c.state);
        // The remaining fields are compared only when the header is complete; the zeros in the
        // other rows are fillers.
        if (c.state != ProxyState::Complete) continue;
        EXPECT_EQ(header.local, c.local);
        EXPECT_EQ(header.ipv6, c.ipv6);
        EXPECT_EQ(header.length, c.length);
        EXPECT_EQ(header.source[0], c.firstSourceByte);
        EXPECT_EQ(header.sourcePort, c.sourcePort);
    }
}

// A header arrives in pieces of any size, so no prefix of a valid one may be refused or taken as
// complete.
TEST(ParseProxyHeader, AHeaderCutShortAnywhereIsIncompleteAndNeverMore) {
    // Whole lengths are 28, 52 and 16. The last has nothing after its fixed part, so it is
    // complete only with byte 16.
    for (const Bytes& whole :
         {Header(0x21, 0x11, kIpv4Block), Header(0x21, 0x21, kIpv6Block), Header(0x20, 0x00, {})}) {
        // Starts with no bytes at all and stops one short of the whole, covering cuts within the
        // signature, the fixed part and the addresses.
        for (std::size_t cut = 0; cut < whole.size(); ++cut) {
            SCOPED_TRACE(std::to_string(whole.size()) + " bytes cut at " + std::to_string(cut));
            ProxyHeader header;
            EXPECT_EQ(ParseProxyHeader(whole.data(), cut, header), ProxyState::Incomplete);
        }
    }
}

}  // namespace
}  // namespace mivora
