/*
 * Checks when a ramp halts, the exact words of halts and resumes, and the changes to the server's
 * table. The cases share one hourly ramp of four steps and use verdicts made by hand, so the
 * judge's arithmetic plays no part. Times are offsets from the fixed kPublished, not readings of
 * the real clock, so the results do not depend on when the tests run.
 */
#include "server/core/ramp_control.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "wire/outcome.h"

namespace mivora {
namespace {

constexpr std::int64_t kPublished = 1'700'000'000;
constexpr std::int64_t kHour = 3600;
constexpr auto kRefusedFile = static_cast<std::uint8_t>(UpgradeOutcome::RefusedFile);

// Four hourly steps: index 0 in the first hour, 1 from one hour on, 2 from two and 3 from three.
// The limit of 300 basis points is what a reason shows as 3 %.
Ramp HourlyRamp() {
    Ramp ramp;
    ramp.steps = {1, 5, 20, 100};
    ramp.stepSeconds = kHour;
    ramp.publishedAt = kPublished;
    ramp.haltAboveBasisPoints = 300;
    ramp.haltMinReports = 50;
    return ramp;
}

// `failed` of `installations` failed, each on a network of its own.
Verdict Failing(std::uint64_t installations, std::uint64_t failed) {
    // `judged` and `halt` are set whatever the numbers, so a case that should not halt must clear
    // `halt` itself. `installations` must not be 0, as the share divides by it.
    Verdict verdict;
    verdict.installations = installations;
    verdict.failed = failed;
    verdict.failedShare = static_cast<double>(failed) / static_cast<double>(installations);
    verdict.failingNetworks = static_cast<std::uint32_t>(failed);
    verdict.commonestFailure = kRefusedFile;
    verdict.judged = true;
    verdict.halt = true;
    return verdict;
}

TEST(RampControl, TheMakerHaltsAtTheStepInForce) {
    struct Case {
        const char* text;
        std::int64_t now;
        std::size_t step;
        const char* reason;
    };
    // One second before the hour is still index 0 and the full hour is index 1, since the division
    // by the step length rounds down.
    const Case cases[] = {
        {"before the start: the first step", kPublished - 10, 0, "halted at 1 % by the maker"},
        {"within the first step", kPublished + kHour - 1, 0, "halted at 1 % by the maker"},
        {"the second step", kPublished + kHour, 1, "halted at 5 % by the maker"},
        {"the last step, and long after", kPublished + 100 * kHour, 3, "halted at 100 % by the maker"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const MakerHalt halt = HaltByTheMaker(HourlyRamp(), c.now);
        EXPECT_EQ(halt.step, c.step);
        EXPECT_EQ(halt.reason, c.reason);
    }
}

TEST(RampControl, TheGuardrailHaltsOnlyAFailingRampStillClimbing) {
    struct Case {
        const char* text;
        Verdict verdict;
        std::int64_t now;
        bool halts;
        std::size_t step;
    };
    const std::string refused(OutcomeDescription(kRefusedFile));
    Verdict passing = Failing(412, 5);
    passing.halt = false;
    // A halt needs a step after the current one. At two hours the index is 2, with 3 still to
    // come, and the ramp can halt; at three hours it is 3, with nothing left to climb. The step
    // given for a case that does not halt is not compared.
    const Case cases[] = {
        {"failing at the second step", Failing(412, 32), kPublished + kHour + 1, true, 1},
        {"failing at the first step", Failing(60, 60), kPublished + 1, true, 0},
        {"failing at the step before the last", Failing(60, 60), kPublished + 2 * kHour, true, 2},
        {"failing at the last step: done, nothing held back", Failing(60, 60), kPublished + 3 * kHour, false, 0},
        {"within the limit", passing, kPublished + kHour, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Values that no halting case produces, to show that a refusal leaves both outputs alone.
        std::size_t step = 99;
        std::string reason = "untouched";
        EXPECT_EQ(HaltByTheGuardrail(HourlyRamp(), c.verdict, c.now, step, reason), c.halts);
        if (c.halts) {
            EXPECT_EQ(step, c.step);
            EXPECT_EQ(reason, HaltReason(HourlyRamp(), c.step, c.verdict));
        } else {
            EXPECT_EQ(step, 99u);
            EXPECT_EQ(reason, "untouched");
        }
    }
    std::size_t step = 0;
    std::string reason;
    // 32 / 412 is about 0.0777, printed as 7.8 %. The words are spelled out here because the loop
    // above compares them only with HaltReason's own result.
    ASSERT_TRUE(HaltByTheGuardrail(HourlyRamp(), Failing(412, 32), kPublished + kHour, step, reason));
    EXPECT_EQ(reason, "halted at 5 %: 7.8 % of 412 installations failed, from 32 networks; most often: " + refused +
                          "; limit 3 %");
}

TEST(RampControl, TheWordsOfAHaltAndAResume) {
    Ramp halted = HourlyRamp();
    halted.halted = true;
    halted.haltReason = "halted at 5 % by the maker";
    struct Case {
        const char* text;
        std::string said;
        const char* expected;
    };
    // A resume at step 9 is worded with the last step's 100 %, since the step is kept within the
    // four there are.
    const Case cases[] = {
        {"halted already", HaltedAlreadyText(16, halted), "product 16 is halted already: halted at 5 % by the maker"},
        {"not halted", NotHaltedText(255), "product 255 is not halted; nothing to resume"},
        {"halted", HaltedText(16, 8, "halted at 5 % by the maker"),
         "product 16, upgrade 8: halted at 5 % by the maker"},
        {"the log line of a halt", HaltLogLine(16, 8, "halted at 5 % by the maker"),
         "rollout of product 16, upgrade 8 halted at 5 % by the maker"},
        {"resumed", ResumedText(16, 8, halted, 1, 412),
         "product 16, upgrade 8: resumed at 5 %, the step starts anew; the guardrail judges the reports from now on "
         "(412 earlier ones set aside)"},
        {"resumed past the steps: the last", ResumedText(16, 8, halted, 9, 0),
         "product 16, upgrade 8: resumed at 100 %, the step starts anew; the guardrail judges the reports from now "
         "on (0 earlier ones set aside)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.said, c.expected);
    }
}

TEST(RampControl, TheServersTableChangesOnlyForTheSameRelease) {
    // Each call builds a new table, so it serves both as the start of a case and as the unchanged
    // copy to compare with.
    const auto table = [] {
        ReleaseTable releases;
        releases[16].upgradeVersion = 8;
        releases[16].ramp = HourlyRamp();
        releases[17].upgradeVersion = 3;  // no ramp
        return releases;
    };
    struct Case {
        const char* text;
        std::uint8_t product;
        std::uint16_t upgradeVersion;
        bool changes;
    };
    const Case cases[] = {
        {"the ramping release", 16, 8, true},
        {"another release published since", 16, 9, false},
        {"a release without a ramp", 17, 3, false},
        {"a product with nothing published", 18, 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ReleaseTable releases = table();
        EXPECT_EQ(HaltRamp(releases, c.product, c.upgradeVersion, 1, "halted at 5 % by the maker"), c.changes);
        // The whole table is compared after each refused call, so a change to any product would
        // show, not just one to the product asked for.
        if (!c.changes) {
            EXPECT_EQ(releases, table());
            EXPECT_FALSE(ResumeRamp(releases, c.product, c.upgradeVersion, 1, kPublished + kHour));
            EXPECT_EQ(releases, table());
            continue;
        }
        const Ramp& ramp = *releases.at(16).ramp;
        EXPECT_TRUE(ramp.halted);
        EXPECT_EQ(ramp.haltedStep, 1u);
        EXPECT_EQ(ramp.haltReason, "halted at 5 % by the maker");
        // Without the halt, 100 hours would have reached the last step and 100 %.
        EXPECT_EQ(RampShare(ramp, kPublished + 100 * kHour), 5);  // stays there

        // The resume goes on from the halted step, counted anew; a step past the end is kept within.
        ASSERT_TRUE(ResumeRamp(releases, c.product, c.upgradeVersion, 9, kPublished + 10 * kHour));
        const Ramp& resumed = *releases.at(16).ramp;
        EXPECT_FALSE(resumed.halted);
        EXPECT_EQ(resumed.haltReason, "");
        EXPECT_TRUE(resumed.resumed);
        EXPECT_EQ(resumed.resumedAt, kPublished + 10 * kHour);
        // Step 9 was asked for; the four steps end at index 3.
        EXPECT_EQ(resumed.resumedStep, 3u);
        // The other product in the table is as it was before the halt and the resume.
        EXPECT_EQ(releases.at(17), table().at(17));
    }
}

}  // namespace
}  // namespace mivora
