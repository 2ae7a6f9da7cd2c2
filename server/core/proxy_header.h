// The header a TCP load balancer (HAProxy's send-proxy-v2) puts before a client's bytes to say whose
// connection it relays: the PROXY protocol, version 2, binary form. Parsed from what has arrived, as
// outside input: only a connection from an address the operator trusts may carry one at all.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mivora {

// The twelve bytes every such header starts with. A launcher's request starts with 0xA0, so the two
// can never be taken for one another.
inline constexpr std::uint8_t kProxySignature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                     0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
// The fixed part: signature, version and command, family and transport, the length of the rest.
inline constexpr std::size_t kProxyFixedBytes = 16;
// The most the rest may be: a Unix-socket pair of addresses (216 bytes) and room for the TLVs a
// balancer adds. A longer header is refused rather than read.
inline constexpr std::size_t kMaxProxyRest = 512;
inline constexpr std::size_t kMaxProxyHeader = kProxyFixedBytes + kMaxProxyRest;

struct ProxyHeader {
    // LOCAL: the balancer's own connection (its health check); the peer is the balancer itself.
    // PROXY: a client's, whose address follows.
    bool local = false;
    bool ipv6 = false;
    std::uint8_t source[16] = {};  // the client's address (IPv4 in the first four bytes), network order
    std::uint16_t sourcePort = 0;
    std::size_t length = 0;  // of the whole header: the client's own bytes follow it
};

enum class ProxyState {
    NotProxy,    // what has arrived does not start as a header does
    Incomplete,  // so far a header, not all of it here yet
    Complete,    // `header` is set
    Bad,         // a header, but not one this server takes (version, command, family, length)
};

// Looks at the first `size` bytes of a connection. Complete only for version 2 with the LOCAL command
// (any family, addresses ignored), or the PROXY command over TCP (stream) for IPv4 or IPv6 with the
// whole address block present; the rest's length at most kMaxProxyRest.
ProxyState ParseProxyHeader(const std::uint8_t* data, std::size_t size, ProxyHeader& header);

}  // namespace mivora
