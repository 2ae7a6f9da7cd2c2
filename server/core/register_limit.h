// How many registers each source network may make: a token bucket per network (an IPv4 /24, an IPv6
// /48), so that one source cannot use up the identifiers or fill the figures with installations of its
// own making, while a company of thousands behind one address still registers all its installations
// within a day. Plain arithmetic over the time it is given; the event loop's thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace mivora {

struct RegisterLimitSettings {
    // Registers a network may make at once, from a full bucket.
    std::uint32_t burst = 500;
    // Registers a network earns back per hour, up to the burst (1 to 1000000).
    std::uint32_t perHour = 500;
};

// The network a client address belongs to: the /24 of an IPv4 address (host order), tagged apart from
// the /48 of an IPv6 one (its first six bytes).
std::uint64_t NetworkOfIpv4(std::uint32_t address);
std::uint64_t NetworkOfIpv6(const std::uint8_t (&address)[16]);

class RegisterLimit {
public:
    using Clock = std::chrono::steady_clock;

    explicit RegisterLimit(RegisterLimitSettings settings) : m_settings(settings) {}

    // Takes one register from the network's bucket: false when it is empty (the register is refused).
    bool Take(std::uint64_t network, Clock::time_point now);

    // Networks with a bucket that is not full (a full one is the same as none and is forgotten).
    std::size_t NetworksTracked() const { return m_buckets.size(); }

private:
    struct Bucket {
        // Tokens in millionths, so that a slow refill is not lost to rounding.
        std::uint64_t microTokens = 0;
        Clock::time_point updated;
    };
    void Refill(Bucket& bucket, Clock::time_point now) const;
    void ForgetFullBuckets(Clock::time_point now);

    RegisterLimitSettings m_settings;
    std::unordered_map<std::uint64_t, Bucket> m_buckets;
    std::size_t m_sweepAt = 1024;
};

}  // namespace mivora
