/*
 * Checks the weighted choice of a mirror over 100,000 consecutive identifiers: the shares follow
 * the weights, and leaving a mirror out moves just the installations it had. The last tests cover
 * an empty choice and the bounds of the draw that the score depends on. The draw is a fixed hash
 * with no random seed, so the counts are the same on each run, and a change to the hash can shift
 * them.
 */
#include "server/core/rendezvous.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace mivora {
namespace {

const std::vector<Mirror> kThree = {
    {{192, 0, 2, 10}, 21, 1},
    {{192, 0, 2, 11}, 2121, 3},
    {{198, 51, 100, 7}, 21, 2},
};

constexpr std::uint32_t kInstallations = 100000;

TEST(Rendezvous, SpreadsInstallationsByWeight) {
    struct Case {
        const char* text;
        std::vector<Mirror> mirrors;
        std::vector<bool> usable;
    };
    std::vector<Mirror> equal = kThree;
    for (Mirror& m : equal) m.weight = 5;
    const Case cases[] = {
        {"1:3:2", kThree, {true, true, true}},
        {"equal weights", equal, {true, true, true}},
        {"the weight-3 one out: 1:2", kThree, {true, false, true}},
        {"only the weight-2 one", kThree, {false, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::uint32_t> given(c.mirrors.size());
        for (std::uint32_t id = 1; id <= kInstallations; ++id) {
            const std::optional<std::size_t> chosen = ChooseMirror(id, c.mirrors, c.usable);
            ASSERT_TRUE(chosen);
            ASSERT_TRUE(c.usable[*chosen]) << id;
            ++given[*chosen];
        }
        double weights = 0;
        // The sum covers usable mirrors alone: with the weight-3 mirror out it is 1 + 2 = 3, so
        // the others are expected at 1/3 and 2/3.
        for (std::size_t i = 0; i < c.mirrors.size(); ++i) weights += c.usable[i] ? c.mirrors[i].weight : 0;
        for (std::size_t i = 0; i < c.mirrors.size(); ++i) {
            const double share = static_cast<double>(given[i]) / kInstallations;
            // An unusable mirror expects 0, which makes its tolerance 0 as well. In the 1:3:2 case
            // the weight-3 mirror expects 0.5 and may lie between 0.49 and 0.51.
            const double expected = c.usable[i] ? c.mirrors[i].weight / weights : 0;
            // Within +-2 % of the share its weight gives it (relative), or exactly none when not usable.
            EXPECT_LE(std::fabs(share - expected), 0.02 * expected) << "mirror " << i << ": " << given[i];
        }
    }
}

// The first and second choice of each installation: leaving a mirror out moves its installations, each
// to its second choice, and no other installation.
TEST(Rendezvous, LeavingAMirrorOutMovesOnlyItsOwnInstallations) {
    for (std::size_t gone = 0; gone < kThree.size(); ++gone) {
        SCOPED_TRACE("without mirror " + std::to_string(gone));
        std::vector<bool> rest(kThree.size(), true);
        rest[gone] = false;
        std::uint32_t moved = 0;
        for (std::uint32_t id = 1; id <= kInstallations; ++id) {
            const std::size_t before = *ChooseMirror(id, kThree, {true, true, true});
            const std::size_t after = *ChooseMirror(id, kThree, rest);
            if (before == gone) {
                ++moved;
                EXPECT_NE(after, gone);
            } else {
                ASSERT_EQ(after, before) << "installation " << id << " moved though its mirror stayed";
            }
        }
        // If no installation had used the mirror left out, the branch for moved ones would have
        // tested nothing.
        EXPECT_GT(moved, 0u);
        // And back: the mirror that returns gets exactly its own installations again.
        std::uint32_t returned = 0;
        for (std::uint32_t id = 1; id <= kInstallations; ++id) {
            returned += *ChooseMirror(id, kThree, {true, true, true}) == gone;
        }
        EXPECT_EQ(returned, moved);
    }
}

TEST(Rendezvous, NoUsableMirrorChoosesNone) {
    EXPECT_FALSE(ChooseMirror(1042, kThree, {false, false, false}));
    // Empty braces convert directly to the integer mask, so this call takes the overload with one
    // bit per mirror, no bit set, while the line before takes the vector one.
    EXPECT_FALSE(ChooseMirror(1042, {}, {}));
}

TEST(Rendezvous, DrawsStayStrictlyInsideZeroAndOne) {
    // Identifiers 0 and 0xFFFFFFFF with all-zero and all-one addresses are the extremes of the
    // hash input. The score divides by ln(u), so it needs a finite logarithm below 0.
    for (const std::uint32_t id : {0u, 1u, 1042u, 0xFFFFFFFFu}) {
        for (const std::array<std::uint8_t, 4>& address :
             {std::array<std::uint8_t, 4>{0, 0, 0, 0}, std::array<std::uint8_t, 4>{255, 255, 255, 255},
              std::array<std::uint8_t, 4>{192, 0, 2, 10}}) {
            const double u = RendezvousDraw(id, address);
            EXPECT_GT(u, 0.0);
            EXPECT_LT(u, 1.0);
            EXPECT_TRUE(std::isfinite(std::log(u)));
            EXPECT_LT(std::log(u), 0.0);
        }
    }
    // Neighbouring addresses draw unrelated numbers for one installation.
    EXPECT_NE(RendezvousDraw(1042, {192, 0, 2, 10}), RendezvousDraw(1042, {192, 0, 2, 11}));
}

}  // namespace
}  // namespace mivora
