/*
 * Decides from the bytes received so far whether a connection opens with a PROXY header, and reads
 * the client's address from it. The caller repeats the call with more bytes while the answer is
 * Incomplete. Checks run in the order the bytes arrive, so a wrong start or an unacceptable fixed
 * part is refused without waiting for the rest. `header` is written only on Complete.
 */
#include "server/core/proxy_header.h"

#include <algorithm>
#include <cstring>

namespace mivora {
namespace {

constexpr std::uint8_t kVersion2 = 0x20;
constexpr std::uint8_t kCommandLocal = 0x00;
constexpr std::uint8_t kCommandProxy = 0x01;
constexpr std::uint8_t kTcpOverIpv4 = 0x11;
constexpr std::uint8_t kTcpOverIpv6 = 0x21;
constexpr std::size_t kIpv4Block = 12;  // source, destination, their ports
constexpr std::size_t kIpv6Block = 36;

}  // namespace

ProxyState ParseProxyHeader(const std::uint8_t* data, std::size_t size, ProxyHeader& header) {
    // An empty buffer may come with a null pointer, which memcmp must not be given.
    if (size == 0) return ProxyState::Incomplete;
    const std::size_t signatureSeen = std::min(size, sizeof kProxySignature);
    if (std::memcmp(data, kProxySignature, signatureSeen) != 0) return ProxyState::NotProxy;
    if (size < kProxyFixedBytes) return ProxyState::Incomplete;
    const std::uint8_t versionCommand = data[12];
    const std::uint8_t familyTransport = data[13];
    // High byte first: 0x00 0x0C is 12, making a header of 28 bytes.
    const std::size_t rest = static_cast<std::size_t>(data[14]) << 8 | data[15];
    if ((versionCommand & 0xF0) != kVersion2 || rest > kMaxProxyRest) return ProxyState::Bad;
    const std::uint8_t command = versionCommand & 0x0F;
    if (command != kCommandLocal && command != kCommandProxy) return ProxyState::Bad;
    ProxyHeader parsed;
    parsed.length = kProxyFixedBytes + rest;
    parsed.local = command == kCommandLocal;
    // A client's connection must say where it comes from: the only reason to take the header.
    if (!parsed.local) {
        if (familyTransport == kTcpOverIpv6 && rest >= kIpv6Block) {
            parsed.ipv6 = true;
        } else if (familyTransport != kTcpOverIpv4 || rest < kIpv4Block) {
            return ProxyState::Bad;
        }
    }
    if (size < parsed.length) return ProxyState::Incomplete;
    if (!parsed.local) {
        const std::uint8_t* block = data + kProxyFixedBytes;
        const std::size_t addressBytes = parsed.ipv6 ? 16 : 4;
        std::memcpy(parsed.source, block, addressBytes);
        // The source port follows both addresses.
        parsed.sourcePort = static_cast<std::uint16_t>(block[2 * addressBytes] << 8 | block[2 * addressBytes + 1]);
    }
    header = parsed;
    return ProxyState::Complete;
}

}  // namespace mivora
