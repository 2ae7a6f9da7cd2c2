// The PROXY v2 header a trusted balancer puts before a launcher's request (server/core/proxy_header.h):
// any bytes, as they arrive on the update port.
//
// - NotProxy exactly when the bytes differ from the signature within its first twelve bytes.
// - Complete only with the whole header present, its length within kMaxProxyHeader, and then the
//   answer is the same for any bytes that follow it (the request); a PROXY command says IPv4 or IPv6.
// - Incomplete only for fewer bytes than the header says (or than its fixed part), and each prefix
//   of a Complete header is Incomplete.
//
// Input: the bytes received, whole.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "server/core/proxy_header.h"

namespace mivora {
namespace {

void Fuzz(const std::uint8_t* data, std::size_t size) {
    ProxyHeader header;
    const ProxyState state = ParseProxyHeader(data, size, header);
    const std::size_t seen = size < sizeof kProxySignature ? size : sizeof kProxySignature;
    FUZZ_CHECK((state == ProxyState::NotProxy) == (seen > 0 && std::memcmp(data, kProxySignature, seen) != 0));
    if (state == ProxyState::Incomplete) FUZZ_CHECK(size < kMaxProxyHeader);
    if (state != ProxyState::Complete) return;
    FUZZ_CHECK(header.length >= kProxyFixedBytes && header.length <= kMaxProxyHeader && header.length <= size);
    FUZZ_CHECK(header.length == kProxyFixedBytes + (static_cast<std::size_t>(data[14]) << 8 | data[15]));
    FUZZ_CHECK(header.local || data[13] == 0x11 || data[13] == 0x21);
    FUZZ_CHECK(header.local || std::memcmp(header.source, data + kProxyFixedBytes, header.ipv6 ? 16 : 4) == 0);
    // What follows the header changes nothing, and the header cut short is never taken.
    std::vector<std::uint8_t> more(data, data + header.length);
    more.insert(more.end(), 32, 0xA0);
    ProxyHeader again;
    FUZZ_CHECK(ParseProxyHeader(more.data(), more.size(), again) == ProxyState::Complete);
    FUZZ_CHECK(again.length == header.length && again.local == header.local && again.ipv6 == header.ipv6 &&
               again.sourcePort == header.sourcePort && std::memcmp(again.source, header.source, 16) == 0);
    ProxyHeader cut;
    FUZZ_CHECK(ParseProxyHeader(data, header.length - 1, cut) == ProxyState::Incomplete);
}

}  // namespace
}  // namespace mivora

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mivora::Fuzz(data, size);
    return 0;
}
