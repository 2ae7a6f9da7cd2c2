/*
 * Drives the per-network token bucket through Take and the two address functions, with no
 * sleeping: every time point is built from a fixed start, so the results depend on arithmetic
 * alone. One test spends a bucket, moves the clock by hand and counts what came back. Another
 * compares network numbers in pairs. The last fills the table past its sweep thresholds and tells
 * from NetworksTracked and from a refusal which buckets were dropped.
 */
#include "server/core/register_limit.h"

#include <string>

#include <gtest/gtest.h>

namespace mivora {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

TEST(RegisterLimit, EachNetworkHasItsBurstAndEarnsBackAtItsRate) {
    struct Case {
        const char* text;
        RegisterLimitSettings settings;
        RegisterLimit::Clock::duration wait;  // after the burst is spent
        int grantedAfterWait;                 // of as many tries as the burst
    };
    // The 59 s row pins the rounding: 59000000 us * 60 / 3600 is 983333 micro-tokens, short of the
    // 1000000 that one register costs. In the last row the wait exceeds the 100000 hours that fill
    // the bucket, so Refill takes its capped branch instead of multiplying.
    const Case cases[] = {
        {"no wait, nothing more", {5, 60}, seconds(0), 0},
        {"a minute earns one at 60 an hour", {5, 60}, minutes(1), 1},
        {"59 s earns nothing yet at 60 an hour", {5, 60}, seconds(59), 0},
        {"ten minutes earn ten, capped at the burst", {5, 60}, minutes(10), 5},
        {"half an hour earns 250 of 500", {500, 500}, minutes(30), 250},
        {"a slow refill of a large bucket", {100000, 1}, std::chrono::hours(99999), 99999},
        {"long enough refills it whole", {100000, 1}, std::chrono::hours(24 * 365 * 100), 100000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        RegisterLimit limit(c.settings);
        const RegisterLimit::Clock::time_point start{};
        const std::uint64_t network = NetworkOfIpv4(0x7F000001);
        for (std::uint32_t i = 0; i < c.settings.burst; ++i) ASSERT_TRUE(limit.Take(network, start)) << i;
        EXPECT_FALSE(limit.Take(network, start));
        // Another network is untouched by this one's spending.
        EXPECT_TRUE(limit.Take(NetworkOfIpv4(0x7F000101), start));
        int granted = 0;
        // All tries share one time point: the first refills the bucket and the later ones find no
        // time passed, so the count is exactly what the wait earned.
        for (std::uint32_t i = 0; i < c.settings.burst; ++i) granted += limit.Take(network, start + c.wait) ? 1 : 0;
        EXPECT_EQ(granted, c.grantedAfterWait);
    }
}

TEST(RegisterLimit, NetworksAreSlash24AndSlash48) {
    struct Case {
        const char* text;
        std::uint64_t a;
        std::uint64_t b;
        bool same;
    };
    // v6a and v6b first differ in byte 6, just past the /48; v6c already differs in byte 5, the
    // last one that counts.
    const std::uint8_t v6a[16] = {0x20, 0x01, 0x0d, 0xb8, 0x00, 0x01, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::uint8_t v6b[16] = {0x20, 0x01, 0x0d, 0xb8, 0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 2};
    const std::uint8_t v6c[16] = {0x20, 0x01, 0x0d, 0xb8, 0x00, 0x02, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3};
    // Without the two 0xFF bytes this is not a mapped address. Its first six bytes are zero, so
    // only the leading 1 bit keeps it apart from IPv4 network 0.
    const std::uint8_t looksLikeV4[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 1, 2, 3};
    const Case cases[] = {
        {"same /24", NetworkOfIpv4(0x0A010203), NetworkOfIpv4(0x0A0102FE), true},
        {"next /24", NetworkOfIpv4(0x0A010203), NetworkOfIpv4(0x0A010303), false},
        {"same /48", NetworkOfIpv6(v6a), NetworkOfIpv6(v6b), true},
        {"next /48", NetworkOfIpv6(v6a), NetworkOfIpv6(v6c), false},
        {"IPv4-mapped is its IPv4 /24", NetworkOfIpv6(mapped), NetworkOfIpv4(0x0A0102FF), true},
        {"an IPv6 /48 is never an IPv4 /24", NetworkOfIpv6(looksLikeV4), NetworkOfIpv4(0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.a == c.b, c.same);
    }
}

TEST(RegisterLimit, ForgetsFullBucketsSoManyNetworksCostNoLastingMemory) {
    RegisterLimit limit({2, 3600});
    const RegisterLimit::Clock::time_point start{};
    for (std::uint32_t n = 0; n < 5000; ++n) ASSERT_TRUE(limit.Take(NetworkOfIpv4(n << 8), start));
    // Sweeps ran during the loop, at 1024, 2048 and 4096 buckets, but each bucket held one token
    // of two at the same instant, so none was full and none was dropped.
    EXPECT_EQ(limit.NetworksTracked(), 5000u);
    // Seconds later every bucket is full again (one a second): the next sweep forgets them all.
    for (std::uint32_t n = 0; n < 5000; ++n)
        ASSERT_TRUE(limit.Take(NetworkOfIpv4((100000 + n) << 8), start + seconds(2)));
    EXPECT_EQ(limit.NetworksTracked(), 5000u);  // the first 5000 forgotten, the second kept (half spent)
    // One still spent is kept: its refusal holds.
    RegisterLimit strict({1, 1});
    ASSERT_TRUE(strict.Take(7, start));
    // These 2900 networks push the table through the sweeps at 1024 and 2048 while network 7 is
    // spent. Had a sweep dropped it, the next Take would start a fresh, full bucket and grant; one
    // second at 1 an hour earns only 277 micro-tokens.
    for (std::uint64_t n = 100; n < 3000; ++n) ASSERT_TRUE(strict.Take(n, start));
    EXPECT_FALSE(strict.Take(7, start + seconds(1)));
}

}  // namespace
}  // namespace mivora
