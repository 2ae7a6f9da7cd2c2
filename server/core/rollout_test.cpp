#include "server/core/rollout.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace mivora {
namespace {

constexpr std::uint8_t kProduct = 16;
constexpr std::uint32_t kInstallations = 100000;

Release RolledOut(std::uint16_t upgradeVersion, std::uint8_t percent, std::vector<std::uint32_t> testers = {}) {
    Release release;
    release.upgradeVersion = upgradeVersion;
    release.rolloutPercent = percent;
    release.testers = std::move(testers);
    return release;
}

// Identifiers as the server grants them: consecutive, from 1.
std::vector<bool> Offered(const Release& release) {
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
        SCOPED_TRACE(static_cast<int>(percent));
        const std::vector<bool> offered = Offered(RolledOut(0x0203, percent));
        EXPECT_NEAR(100.0 * Count(offered) / kInstallations, percent, 0.5);
        for (std::uint32_t id = 1; id <= kInstallations; ++id) {
            if (before[id] && !offered[id])
                FAIL() << "installation " << id << " dropped out at " << int(percent) << " %";
        }
        before = offered;
    }
}

TEST(Rollout, TestersAreAlwaysOfferedAndZeroPercentOffersNoOneElse) {
    const std::vector<std::uint32_t> testers = {3, 77, 4096, 90000};
    const std::vector<bool> paused = Offered(RolledOut(0x0203, 0, testers));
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
        EXPECT_NEAR(100.0 * both / Count(first), 10.0, 2.0) << version;
    }
    std::uint32_t both = 0;
    for (std::uint32_t id = 1; id <= kInstallations; ++id) {
        both += (first[id] && IsInRollout(RolledOut(0x0203, 10), kProduct + 1, id)) ? 1 : 0;
    }
    EXPECT_NEAR(100.0 * both / Count(first), 10.0, 2.0);
}

// Every server of a maker, of whatever version, must put an installation in the same place: these
// places are part of what the servers agree on, and a change to the hash would move every rollout.
TEST(Rollout, PlacesAreTheSameOnEveryServer) {
    EXPECT_EQ(RolloutPlace(1, 16, 0x0203), 1034u);
    EXPECT_EQ(RolloutPlace(123456789, 16, 0x0203), 1559u);
    EXPECT_EQ(RolloutPlace(0xFFFFFFFF, 255, 0xFFFF), 1010u);
}

}  // namespace
}  // namespace mivora
