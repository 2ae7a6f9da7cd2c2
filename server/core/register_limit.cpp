#include "server/core/register_limit.h"

#include <algorithm>

namespace mivora {
namespace {

constexpr std::uint64_t kMicro = 1000000;

}  // namespace

std::uint64_t NetworkOfIpv4(std::uint32_t address) { return address >> 8; }

std::uint64_t NetworkOfIpv6(const std::uint8_t (&address)[16]) {
    // An IPv4 address written as IPv6 (::ffff:a.b.c.d) is that IPv4 address's network.
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(std::begin(kMapped), std::end(kMapped), address)) {
        return NetworkOfIpv4(static_cast<std::uint32_t>(address[12]) << 24 |
                             static_cast<std::uint32_t>(address[13]) << 16 |
                             static_cast<std::uint32_t>(address[14]) << 8 | address[15]);
    }
    std::uint64_t network = 1;  // above every IPv4 network (those fit in 24 bits)
    for (int i = 0; i < 6; ++i) network = network << 8 | address[i];
    return network;
}

void RegisterLimit::Refill(Bucket& bucket, Clock::time_point now) const {
    const std::uint64_t full = static_cast<std::uint64_t>(m_settings.burst) * kMicro;
    if (now <= bucket.updated) return;
    // perHour tokens per 3600 s are perHour / 3600 micro-tokens per microsecond. Below the time that
    // fills the bucket the product stays under burst * 3600 * 10^6, well within 64 bits.
    const auto elapsed =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - bucket.updated).count());
    const std::uint64_t fillTime = full * 3600 / std::max<std::uint64_t>(m_settings.perHour, 1);
    const std::uint64_t earned = elapsed >= fillTime ? full : elapsed * m_settings.perHour / 3600;
    bucket.microTokens = std::min(full, bucket.microTokens + earned);
    bucket.updated = now;
}

void RegisterLimit::ForgetFullBuckets(Clock::time_point now) {
    const std::uint64_t full = static_cast<std::uint64_t>(m_settings.burst) * kMicro;
    for (auto it = m_buckets.begin(); it != m_buckets.end();) {
        Refill(it->second, now);
        it = it->second.microTokens >= full ? m_buckets.erase(it) : std::next(it);
    }
    // Sweeps stay rare however many networks are mid-refill: the next comes when the table has doubled.
    m_sweepAt = std::max<std::size_t>(1024, m_buckets.size() * 2);
}

bool RegisterLimit::Take(std::uint64_t network, Clock::time_point now) {
    if (m_buckets.size() >= m_sweepAt) ForgetFullBuckets(now);
    auto found = m_buckets.find(network);
    if (found == m_buckets.end()) {
        Bucket fresh;
        fresh.microTokens = static_cast<std::uint64_t>(m_settings.burst) * kMicro;
        fresh.updated = now;
        found = m_buckets.emplace(network, fresh).first;
    } else {
        Refill(found->second, now);
    }
    if (found->second.microTokens < kMicro) return false;
    found->second.microTokens -= kMicro;
    return true;
}

}  // namespace mivora
