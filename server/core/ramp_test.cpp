/*
 * Checks the share over time, the rollout built on that share, the judge, and the reading and
 * writing of options. The helpers start from DailyRamp: Halted and Resumed change its state, while
 * Spread and Join make the vote rows that Judge weighs against its limits. In the tables for the
 * clock and the judge a SCOPED_TRACE names the case, so a failure tells which row broke.
 */
#include "server/core/ramp.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/core/rollout.h"
#include "wire/outcome.h"

namespace mivora {
namespace {

constexpr std::int64_t kPublished = 1'700'000'000;
constexpr std::int64_t kDay = 86400;

// networkCap and minNetworks keep their defaults of 5, and the judge's cases count on that as well
// as on the 3 % limit and the minimum of 50. Changing any of these can shift the expected
// verdicts.
Ramp DailyRamp() {
    Ramp ramp;
    ramp.steps = {1, 5, 20, 50, 100};
    ramp.stepSeconds = kDay;
    ramp.publishedAt = kPublished;
    ramp.haltAboveBasisPoints = 300;
    ramp.haltMinReports = 50;
    return ramp;
}

Ramp Halted(std::size_t step) {
    Ramp ramp = DailyRamp();
    ramp.halted = true;
    ramp.haltedStep = step;
    return ramp;
}

// publishedAt stays set beside resumedAt, so counting from the wrong one of the two would show in
// the shares.
Ramp Resumed(std::int64_t at, std::size_t step) {
    Ramp ramp = DailyRamp();
    ramp.resumed = true;
    ramp.resumedAt = at;
    ramp.resumedStep = step;
    return ramp;
}

TEST(Ramp, ShareFollowsTheStepsAndTheClock) {
    struct Case {
        const char* what;
        Ramp ramp;
        std::int64_t now;
        std::uint8_t share;
    };
    // The share changes on the full day, not a second before. After a resume at day 10 on step 1,
    // day 11 gives index 1 + 1, so 20 %; counted from publishing it would be 100 % by then.
    // Halted(9) is kept at index 4, the last.
    const Case cases[] = {
        {"at the published second", DailyRamp(), kPublished, 1},
        {"one second before the first step ends", DailyRamp(), kPublished + kDay - 1, 1},
        {"the first step's end", DailyRamp(), kPublished + kDay, 5},
        {"third step", DailyRamp(), kPublished + 2 * kDay + 5, 20},
        {"last step reached", DailyRamp(), kPublished + 4 * kDay, 100},
        {"long after the last step", DailyRamp(), kPublished + 400 * kDay, 100},
        {"clock set back before publishing", DailyRamp(), kPublished - 3 * kDay, 1},
        {"clock far in the past", DailyRamp(), 0, 1},
        {"halted stays on its step", Halted(1), kPublished + 30 * kDay, 5},
        {"halted on the first step", Halted(0), kPublished + 3 * kDay, 1},
        {"halted at a step beyond the steps keeps the last", Halted(9), kPublished, 100},
        {"resumed: the step starts anew with its full length", Resumed(kPublished + 10 * kDay, 1),
         kPublished + 10 * kDay + kDay - 1, 5},
        {"resumed: then the next step", Resumed(kPublished + 10 * kDay, 1), kPublished + 11 * kDay, 20},
        {"resumed: on to the last", Resumed(kPublished + 10 * kDay, 1), kPublished + 20 * kDay, 100},
        {"resumed, clock set back before the resume", Resumed(kPublished + 10 * kDay, 2), kPublished, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RampShare(c.ramp, c.now), c.share);
    }
}

TEST(Ramp, SingleStepAndSecondSteps) {
    Ramp ramp = DailyRamp();
    ramp.steps = {100};
    EXPECT_EQ(RampShare(ramp, kPublished - 1), 100);
    ramp.steps = {10, 60};
    ramp.stepSeconds = 2;
    // Two-second steps: seconds 0 and 1 give index 0, seconds 2 and 3 index 1, and second 4 would
    // give 2 but is held at the last.
    const std::uint8_t expected[] = {10, 10, 60, 60, 60};
    for (std::int64_t second = 0; second < 5; ++second) {
        EXPECT_EQ(RampShare(ramp, kPublished + second), expected[second]) << second;
    }
}

TEST(Ramp, OfferedShareIsTheRampsAndOnlyGrows) {
    Release release;
    release.upgradeVersion = 8;
    // 0, so that whatever is offered below must come from the ramp and not from this field.
    release.rolloutPercent = 0;
    release.ramp = DailyRamp();
    std::uint32_t before = 0;
    for (std::int64_t day = 0; day <= 4; ++day) {
        const std::int64_t now = kPublished + day * kDay;
        EXPECT_EQ(OfferedPercent(release, now), release.ramp->steps[static_cast<std::size_t>(day)]);
        std::uint32_t offered = 0;
        // The same identifiers are asked on each day and, from day 1, again as of the day before.
        // A rollout that chose its installations afresh at each step would fail here even with the
        // right percentage.
        for (std::uint32_t id = 1; id <= 20000; ++id) {
            const bool in = IsInRollout(release, 16, id, now);
            offered += in ? 1 : 0;
            // Nobody offered on one day is dropped the next.
            if (day > 0 && IsInRollout(release, 16, id, now - kDay)) {
                EXPECT_TRUE(in) << id;
            }
        }
        EXPECT_GT(offered, before);
        before = offered;
    }
    // On day 4 the share is 100 %, so no identifier may be left out.
    EXPECT_EQ(before, 20000u);
    // Without a ramp the release's own rolloutPercent counts, which is 0 here.
    release.ramp.reset();
    EXPECT_EQ(OfferedPercent(release, kPublished), 0);
}

// `installations` votes of `code`, spread evenly over `networks` networks numbered from `first`.
RampVotes Spread(std::uint8_t code, std::uint64_t installations, std::uint32_t networks, std::uint32_t first,
                 bool verified = true) {
    RampVotes votes;
    for (std::uint32_t n = 0; n < networks; ++n) {
        // The first networks take the remainder: 49 over 10 gives nine networks 5 and one network
        // 4. With fewer installations than networks the rest get no row, so 10 over 20 makes ten
        // rows.
        const std::uint64_t here = installations / networks + (n < installations % networks ? 1 : 0);
        if (here > 0) votes.push_back({first + n, verified, code, here});
    }
    return votes;
}

RampVotes Join(std::initializer_list<RampVotes> parts) {
    RampVotes all;
    for (const RampVotes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The judge's rule: one vote per installation, each network weighing at most its cap, a halt only from
// enough failing networks, and votes without a mark once per network until the verified reach the minimum.
TEST(Ramp, GuardrailJudgesInstallationsAcrossNetworks) {
    const auto U = static_cast<std::uint8_t>(UpgradeOutcome::Upgraded);
    const auto D = static_cast<std::uint8_t>(UpgradeOutcome::Declined);
    const auto F = static_cast<std::uint8_t>(UpgradeOutcome::RefusedFile);
    const auto S = static_cast<std::uint8_t>(UpgradeOutcome::RefusedSignature);
    const std::uint8_t unknown = 200;
    struct Case {
        const char* what;
        std::uint64_t installations;
        double share;
        RampVotes votes;
        std::uint32_t failingNetworks;
        bool judged;
        bool halt;
        std::uint8_t commonest;
    };
    // Some sums traced, each with a cap of 5. Network 7 with 50 failures in 100 adds 2.5 of its
    // weight of 5, and nine others add 45 to the total: 2.5 / 50 is 5 %, above the limit, but one
    // failing network is too few. With 10 verified and 40 unmarked votes, networks 1 to 10 hold
    // two installations each, one of them failed, and 30 more hold one failure: 40 / 50.
    const Case cases[] = {
        {"no votes", 0, 0.0, {}, 0, false, false, 0},
        {"too few, all failed", 49, 1.0, Spread(F, 49, 10, 1), 10, false, false, F},
        {"enough, none failed", 50, 0.0, Join({Spread(U, 40, 10, 1), Spread(D, 10, 10, 1)}), 0, true, false, 0},
        {"exactly the limit holds", 200, 0.03, Join({Spread(U, 194, 194, 1), Spread(F, 6, 6, 1000)}), 6, true, false,
         F},
        {"just above the limit halts", 200, 0.035,
         Join({Spread(U, 193, 193, 1), Spread(F, 6, 6, 1000), Spread(S, 1, 1, 2000)}), 7, true, true, F},
        {"declines are no failures", 100, 0.0, Join({Spread(U, 10, 20, 1), Spread(D, 90, 20, 1)}), 0, true, false, 0},
        {"a tie goes to the lower code", 50, 0.2,
         Join({Spread(U, 40, 40, 1), Spread(F, 5, 5, 100), Spread(S, 5, 5, 200)}), 10, true, true, S},
        {"unknown codes are other, never failures", 50, 0.0, Spread(unknown, 50, 50, 1), 0, true, false, 0},
        {"failures from too few networks hold", 50, 1.0, Spread(F, 50, 4, 1), 4, true, false, F},
        {"50 identifiers of one network cannot halt", 50, 1.0, Spread(F, 50, 1, 7), 1, true, false, F},
        // The real release fails 20 % on 10 networks; a thousand successes from one network weigh as 5.
        {"one network's many weigh as its cap", 1050, 10.0 / 55.0,
         Join({Spread(U, 1000, 1, 7), Spread(F, 10, 10, 100), Spread(U, 40, 10, 100)}), 10, true, true, F},
        {"a network's share weighs at its cap", 145, 2.5 / 50.0,
         Join({Spread(F, 50, 1, 7), Spread(U, 50, 1, 7), Spread(U, 45, 9, 100)}), 1, true, false, F},
        {"without a mark, one network is one vote", 1, 1.0, Spread(F, 50, 1, 7, false), 1, false, false, F},
        {"without a mark, many networks count while the verified are few", 60, 1.0, Spread(F, 60, 60, 1, false), 60,
         true, true, F},
        {"without a mark, set aside once the verified reach the minimum", 50, 0.0,
         Join({Spread(U, 50, 10, 1), Spread(F, 60, 60, 100, false)}), 0, true, false, 0},
        {"without a mark beside verified ones, a network adds one", 50, 0.8,
         Join({Spread(U, 10, 10, 1), Spread(F, 40, 40, 1, false)}), 40, true, true, F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Verdict verdict = Judge(DailyRamp(), c.votes);
        EXPECT_EQ(verdict.judged, c.judged);
        EXPECT_EQ(verdict.halt, c.halt);
        EXPECT_EQ(verdict.commonestFailure, c.commonest);
        EXPECT_EQ(verdict.installations, c.installations);
        EXPECT_EQ(verdict.failingNetworks, c.failingNetworks);
        // The share is one sum of doubles divided by another, so exact equality would be too
        // strict.
        EXPECT_NEAR(verdict.failedShare, c.share, 1e-9);
    }
    // Filled in by hand with just what the text reads; `failed` stays 0, as the words do not use
    // it.
    Verdict v;
    v.installations = 400;
    v.failedShare = 0.12;
    v.failingNetworks = 37;
    v.commonestFailure = F;
    EXPECT_EQ(HaltReason(DailyRamp(), 1, v),
              "halted at 5 %: 12.0 % of 400 installations failed, from 37 networks; "
              "most often: " +
                  std::string(OutcomeDescription(F)) + "; limit 3 %");
    v.installations = 1;
    v.failingNetworks = 1;
    v.failedShare = 1;
    EXPECT_EQ(VerdictText(v), "100.0 % of 1 installation failed, from 1 network");
}

TEST(Ramp, OptionsAreCheckedAndReadExactly) {
    std::vector<std::uint8_t> steps;
    std::string error;
    EXPECT_TRUE(ParseRampSteps("1,5,20,50,100", steps, error));
    EXPECT_EQ(steps, (std::vector<std::uint8_t>{1, 5, 20, 50, 100}));
    // Each breaks a rule: an empty entry (the empty text, the double comma, the trailing comma), a
    // value outside 1 to 100, a step that does not rise (5,5 and 10,5), or a character that is no
    // digit (the space, the minus).
    for (const char* bad : {"", "0,5", "5,5", "10,5", "1,,5", "1,101", "1, 5", "-1", "1,5,"}) {
        EXPECT_FALSE(ParseRampSteps(bad, steps, error)) << bad;
        EXPECT_NE(error.find("--ramp"), std::string::npos);
    }
    struct Length {
        const char* text;
        std::int64_t seconds;  // 0: refused
    };
    // 366d is the longest that passes and 367d one day too many. 24 has no unit, 1w an unknown
    // one, and h no number; 1.5h and -5s hold characters that are not digits.
    for (const Length& c : {Length{"5s", 5}, Length{"15m", 900}, Length{"24h", 86400}, Length{"7d", 604800},
                            Length{"366d", 366 * 86400}, Length{"0s", 0}, Length{"24", 0}, Length{"1w", 0},
                            Length{"h", 0}, Length{"1.5h", 0}, Length{"367d", 0}, Length{"-5s", 0}}) {
        std::int64_t seconds = 0;
        EXPECT_EQ(ParseStepLength(c.text, seconds, error), c.seconds != 0) << c.text;
        if (c.seconds != 0) {
            EXPECT_EQ(seconds, c.seconds) << c.text;
        }
    }
    struct Limit {
        const char* text;
        std::uint32_t basisPoints;
        bool valid;
        const char* shown;
    };
    // 100.01% passes on its whole part and its decimals and fails only on the total, 10001. 3.%
    // fails for a dot with nothing after it. `shown` is the limit written back from basis points,
    // with a space before the sign and no needless zeros.
    for (const Limit& c : {Limit{"3%", 300, true, "3 %"}, Limit{"2.5%", 250, true, "2.5 %"},
                           Limit{"0.25%", 25, true, "0.25 %"}, Limit{"100%", 10000, true, "100 %"},
                           Limit{"0%", 0, true, "0 %"}, Limit{"3", 0, false, ""}, Limit{"100.01%", 0, false, ""},
                           Limit{"1.234%", 0, false, ""}, Limit{"%", 0, false, ""}, Limit{"3.%", 0, false, ""}}) {
        std::uint32_t basisPoints = 0;
        EXPECT_EQ(ParseShareLimit(c.text, basisPoints, error), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(basisPoints, c.basisPoints) << c.text;
            EXPECT_EQ(ShareLimitText(basisPoints), c.shown);
        }
    }
}

}  // namespace
}  // namespace mivora
