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
    const std::uint8_t expected[] = {10, 10, 60, 60, 60};
    for (std::int64_t second = 0; second < 5; ++second) {
        EXPECT_EQ(RampShare(ramp, kPublished + second), expected[second]) << second;
    }
}

TEST(Ramp, OfferedShareIsTheRampsAndOnlyGrows) {
    Release release;
    release.upgradeVersion = 8;
    release.rolloutPercent = 0;
    release.ramp = DailyRamp();
    std::uint32_t before = 0;
    for (std::int64_t day = 0; day <= 4; ++day) {
        const std::int64_t now = kPublished + day * kDay;
        EXPECT_EQ(OfferedPercent(release, now), release.ramp->steps[static_cast<std::size_t>(day)]);
        std::uint32_t offered = 0;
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
    EXPECT_EQ(before, 20000u);
    release.ramp.reset();
    EXPECT_EQ(OfferedPercent(release, kPublished), 0);
}

TEST(Ramp, GuardrailJudgesOnlyEnoughReports) {
    const auto U = static_cast<std::uint8_t>(UpgradeOutcome::Upgraded);
    const auto D = static_cast<std::uint8_t>(UpgradeOutcome::Declined);
    const auto F = static_cast<std::uint8_t>(UpgradeOutcome::RefusedFile);
    const auto S = static_cast<std::uint8_t>(UpgradeOutcome::RefusedSignature);
    struct Case {
        const char* what;
        OutcomeTally tally;
        bool judged;
        bool halt;
        std::uint8_t commonest;
    };
    const Case cases[] = {
        {"no reports", {}, false, false, 0},
        {"too few, all failed", {{F, 49}}, false, false, F},
        {"enough, none failed", {{U, 40}, {D, 10}}, true, false, 0},
        {"exactly the limit holds", {{U, 97}, {F, 3}}, true, false, F},
        {"just above the limit halts", {{U, 96}, {F, 3}, {S, 1}}, true, true, F},
        {"declines are no failures", {{U, 10}, {D, 90}}, true, false, 0},
        {"a tie goes to the lower code", {{U, 40}, {F, 5}, {S, 5}}, true, true, S},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Verdict verdict = Judge(DailyRamp(), c.tally);
        EXPECT_EQ(verdict.judged, c.judged);
        EXPECT_EQ(verdict.halt, c.halt);
        EXPECT_EQ(verdict.commonestFailure, c.commonest);
    }
    Verdict v;
    v.reports = 412;
    v.failures = 30;
    v.commonestFailure = F;
    EXPECT_EQ(HaltReason(DailyRamp(), 1, v), "halted at 5 %: 7.3 % of 412 reports failed, most often: " +
                                                 std::string(OutcomeDescription(F)) + "; limit 3 %");
}

TEST(Ramp, OptionsAreCheckedAndReadExactly) {
    std::vector<std::uint8_t> steps;
    std::string error;
    EXPECT_TRUE(ParseRampSteps("1,5,20,50,100", steps, error));
    EXPECT_EQ(steps, (std::vector<std::uint8_t>{1, 5, 20, 50, 100}));
    for (const char* bad : {"", "0,5", "5,5", "10,5", "1,,5", "1,101", "1, 5", "-1", "1,5,"}) {
        EXPECT_FALSE(ParseRampSteps(bad, steps, error)) << bad;
        EXPECT_NE(error.find("--ramp"), std::string::npos);
    }
    struct Length {
        const char* text;
        std::int64_t seconds;  // 0: refused
    };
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
