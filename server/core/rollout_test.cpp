/*
 * Checks the rollout arithmetic on 100000 consecutive identifiers and the choice of fallback on a
 * table of publishing sequences. Offered turns a release into one flag per identifier, and the
 * tests count, compare or intersect those flags. The hash is deterministic, so the statistical
 * tolerances either hold on each run or fail on each run. None of the releases built here has a
 * ramp, so the clock that the shorter IsInRollout reads has no influence on the results.
 */
#include "server/core/rollout.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace mivora {
namespace {

constexpr std::uint8_t kProduct = 16;
constexpr std::uint32_t kInstallations = 100000;

// The testers are stored as given, so a test must list them in ascending order for the binary
// search in IsInRollout.
Release RolledOut(std::uint16_t upgradeVersion, std::uint8_t percent, std::vector<std::uint32_t> testers = {}) {
    Release release;
    release.upgradeVersion = upgradeVersion;
    release.rolloutPercent = percent;
    release.testers = std::move(testers);
    return release;
}

// Identifiers as the server grants them: consecutive, from 1.
std::vector<bool> Offered(const Release& release) {
    // One element more than there are installations, so that an identifier is its own index;
    // element 0 stays false and adds nothing to Count.
    std::vector<bool> offered(kInstallations + 1);
    for (std::uint32_t id = 1; id <= kInstallations; ++id) offered[id] = IsInRollout(release, kProduct, id);
    return offered;
}

std::uint32_t Count(const std::vector<bool>& offered) {
    std::uint32_t n = 0;
    for (bool b : offered) n += b ? 1 : 0;
    return n;
}

TEST(Rollout, ShareOfferedIsThePercentageAndRaisingItOnlyAdds) {
    std::vector<bool> before(kInstallations + 1, false);
    for (std::uint8_t percent : {0, 1, 5, 10, 25, 50, 75, 90, 99, 100}) {
        // Cast to int because a uint8_t would be printed as a character.
        SCOPED_TRACE(static_cast<int>(percent));
        const std::vector<bool> offered = Offered(RolledOut(0x0203, percent));
        // At 50 % the spread of a random draw of 100000 is about 0.16 points, so 0.5 allows
        // roughly three times that.
        EXPECT_NEAR(100.0 * Count(offered) / kInstallations, percent, 0.5);
        for (std::uint32_t id = 1; id <= kInstallations; ++id) {
            // The percentages rise through the loop, so an identifier offered at the last one must
            // still be offered here. FAIL leaves the test at the first loss instead of printing
            // thousands.
            if (before[id] && !offered[id])
                FAIL() << "installation " << id << " dropped out at " << int(percent) << " %";
        }
        before = offered;
    }
}

TEST(Rollout, TestersAreAlwaysOfferedAndZeroPercentOffersNoOneElse) {
    const std::vector<std::uint32_t> testers = {3, 77, 4096, 90000};
    const std::vector<bool> paused = Offered(RolledOut(0x0203, 0, testers));
    // The exact count shows that the share of 0 % added nobody to the four testers.
    EXPECT_EQ(Count(paused), testers.size());
    for (std::uint32_t id : testers) EXPECT_TRUE(paused[id]) << id;

    const std::vector<bool> tenPercent = Offered(RolledOut(0x0203, 10, testers));
    for (std::uint32_t id : testers) EXPECT_TRUE(tenPercent[id]) << id;
}

TEST(Rollout, InstallationWithoutIdentifierIsOfferedOnlyAFullRelease) {
    EXPECT_TRUE(IsInRollout(RolledOut(0x0203, 100), kProduct, 0));
    for (std::uint8_t percent : {0, 1, 50, 99}) EXPECT_FALSE(IsInRollout(RolledOut(0x0203, percent), kProduct, 0));
}

TEST(Rollout, EachReleaseAndProductPicksADifferentFirstGroup) {
    const std::vector<bool> first = Offered(RolledOut(0x0203, 10));
    // Independent groups of 10 % share about 1 % of all installations, a tenth of either group.
    for (std::uint16_t version : {0x0204, 0x0300}) {
        const std::vector<bool> next = Offered(RolledOut(version, 10));
        std::uint32_t both = 0;
        for (std::uint32_t id = 1; id <= kInstallations; ++id) both += (first[id] && next[id]) ? 1 : 0;
        // Of about 10000 identifiers in the first group, about 1000 should be in the second as
        // well.
        EXPECT_NEAR(100.0 * both / Count(first), 10.0, 2.0) << version;
    }
    std::uint32_t both = 0;
    for (std::uint32_t id = 1; id <= kInstallations; ++id) {
        // Same version but product 17: only the product's bits in the hash input differ, so this
        // fails if the product is left out of the hash.
        both += (first[id] && IsInRollout(RolledOut(0x0203, 10), kProduct + 1, id)) ? 1 : 0;
    }
    EXPECT_NEAR(100.0 * both / Count(first), 10.0, 2.0);
}

// Every server of a maker, of whatever version, must put an installation in the same place: these
// places are part of what the servers agree on, and a change to the hash would move every rollout.
TEST(Rollout, PlacesAreTheSameOnEveryServer) {
    EXPECT_EQ(RolloutPlace(1, 16, 0x0203), 1034u);
    EXPECT_EQ(RolloutPlace(123456789, 16, 0x0203), 1559u);
    // The largest value of each field fills all 56 bits of the packed word.
    EXPECT_EQ(RolloutPlace(0xFFFFFFFF, 255, 0xFFFF), 1010u);
}

Release Published(std::uint16_t upgradeVersion, std::uint8_t percent, std::shared_ptr<const Release> fallback = {}) {
    Release release;
    release.upgradeVersion = upgradeVersion;
    // The last byte is the version's low byte, 514 giving 2 and 515 giving 3, so a fallback can be
    // recognised by its address as well as by its version.
    release.ftpAddress = {10, 0, 0, static_cast<std::uint8_t>(upgradeVersion)};
    release.rolloutPercent = percent;
    if (percent < 100) release.testers = {1042};
    release.fallback = std::move(fallback);
    return release;
}

TEST(Rollout, TheLastReleaseAtHundredPercentBecomesTheFallback) {
    const auto full514 = std::make_shared<const Release>(Published(514, 100));
    struct Case {
        const char* name;
        std::optional<Release> previous;
        Release next;
        std::optional<std::uint16_t> fallback;  // its upgrade version
    };
    const Case cases[] = {
        {"first release", std::nullopt, Published(515, 5), std::nullopt},
        {"after a full one", Published(515, 100), Published(516, 5), 515},
        {"after one raised to 100 %", Published(515, 100, full514), Published(516, 5), 515},
        {"after one still rolling out", Published(515, 40, full514), Published(516, 5), 514},
        {"after one lowered again", Published(515, 0, full514), Published(516, 5), 514},
        {"the same release again", Published(516, 5, full514), Published(516, 20), 514},
        {"the same release, once full", Published(516, 100, full514), Published(516, 0), 514},
        {"the full one again, lowered", Published(515, 100), Published(515, 5), std::nullopt},
        {"a lower version", Published(515, 100), Published(510, 5), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The time is left at its default of 0, which matters only to a release with a ramp.
        const std::shared_ptr<const Release> fallback = FallbackAfter(c.previous ? &*c.previous : nullptr, c.next);
        ASSERT_EQ(fallback != nullptr, c.fallback.has_value());
        if (!fallback) continue;
        EXPECT_EQ(fallback->upgradeVersion, *c.fallback);
        // Shows that the rest of the release came along with the version number.
        EXPECT_EQ(fallback->ftpAddress[3], static_cast<std::uint8_t>(*c.fallback));
        // Offered to everyone outside: none of the rollout's own testers or fallback come along.
        EXPECT_EQ(fallback->rolloutPercent, 100);
        EXPECT_TRUE(fallback->testers.empty());
        EXPECT_FALSE(fallback->fallback);
    }
}

}  // namespace
}  // namespace mivora
