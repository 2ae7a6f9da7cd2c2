/*
 * Exercises the in-memory tables that gather sightings, outcome reports and votes, and the rules
 * that turn them into figures. The tables share one pattern: Note merges into a known key or adds
 * a new one while there is room, returning false when it drops the entry, and Take hands
 * everything over and leaves the table empty. The counting rules are checked on values built in
 * the tests, without a database.
 */
#include "server/core/figures.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server/core/rollout.h"
#include "server/core/sighting_test_data.h"
#include "wire/outcome.h"

namespace mivora {
namespace {

// Register takes an OS code and a time, Poll an upgrade version and a time. Installation 7 is
// noted three times and still fills one record, and the later polls must not wipe the OS code its
// register brought.
TEST(SightingTable, CoalescesEachInstallationIntoOneRecord) {
    SightingTable table(10);
    ASSERT_TRUE(table.Note(7, Register(10, 100)));
    ASSERT_TRUE(table.Note(7, Poll(3, 105)));
    ASSERT_TRUE(table.Note(7, Poll(4, 110)));
    ASSERT_TRUE(table.Note(8, Poll(3, 103)));
    EXPECT_EQ(table.Size(), 2u);
    SightingBatch batch = table.Take();
    EXPECT_EQ(table.Size(), 0u);
    ASSERT_EQ(batch.size(), 2u);
    const Sighting& seven = batch.at(7);
    // The latest of each: versions from the last poll, the OS code from the register, times spanning all.
    EXPECT_EQ(seven.firstSeen, 100);
    EXPECT_EQ(seven.lastSeen, 110);
    EXPECT_TRUE(seven.hasOsCode);
    EXPECT_EQ(seven.osCode, 10);
    EXPECT_TRUE(seven.hasUpgradeVersion);
    EXPECT_EQ(seven.upgradeVersion, 4);
    EXPECT_EQ(seven.clientVersion, (std::array<std::uint8_t, 4>{1, 0, 0, 1}));
}

// The limit counts installations, not notes: identifiers 1 to 3 fill the table, so 4 is refused,
// while 2 can still move on to version 5.
TEST(SightingTable, DropsNewInstallationsBeyondItsLimitButStillMergesKnownOnes) {
    SightingTable table(3);
    for (std::uint32_t id = 1; id <= 3; ++id) ASSERT_TRUE(table.Note(id, Poll(3, 100)));
    EXPECT_FALSE(table.Note(4, Poll(3, 101)));
    EXPECT_FALSE(table.Note(0xFFFFFFFF, Poll(3, 101)));
    EXPECT_TRUE(table.Note(2, Poll(5, 102)));
    EXPECT_EQ(table.Size(), 3u);
    EXPECT_EQ(table.Take().at(2).upgradeVersion, 5);
    // Handing the table over frees its room.
    EXPECT_TRUE(table.Note(4, Poll(3, 103)));
}

// CountDay compares the stored sighting with the new one and writes the change to the day's
// counts, not the counts themselves. An update from 3 to 4 on the same day gives -1 under 3 and +1
// under 4, so the installation still counts once.
TEST(CountDay, CountsEachInstallationOncePerDayUnderItsLastVersion) {
    constexpr std::int64_t kDay = 19000;
    // Noon leaves room on both sides: 60 seconds earlier is still the same day, and a whole day
    // earlier or later is the neighbouring one.
    constexpr std::int64_t kNoon = kDay * kSecondsPerDay + 43200;
    struct Case {
        const char* text;
        std::optional<StoredSighting> before;
        Sighting now;
        DayCounts expected;
    };
    // The product has to be the one the new sightings carry, 16, as in the expected keys. With
    // `hasUpgrade` false the installation has registered but not polled.
    const auto stored = [](std::int64_t at, std::uint16_t upgrade, bool hasUpgrade = true) {
        StoredSighting s;
        s.lastSeen = at;
        s.product = 16;
        s.hasUpgradeVersion = hasUpgrade;
        s.upgradeVersion = upgrade;
        return s;
    };
    // A register brings no version, so the stored one is counted for the new day. After a register
    // earlier today there is no version to take a count from, hence +1 without -1. When the stored
    // sighting is of a later day, the late one changes nothing.
    const Case cases[] = {
        {"new installation", std::nullopt, Poll(3, kNoon), {{{kDay, 16, 3}, 1}}},
        {"registered only: no version yet", std::nullopt, Register(10, kNoon), {}},
        {"first sighting today", stored(kNoon - kSecondsPerDay, 3), Poll(3, kNoon), {{{kDay, 16, 3}, 1}}},
        {"seen today already", stored(kNoon - 60, 3), Poll(3, kNoon), {}},
        {"updated today: moved", stored(kNoon - 60, 3), Poll(4, kNoon), {{{kDay, 16, 3}, -1}, {{kDay, 16, 4}, 1}}},
        {"registered earlier today, polls now", stored(kNoon - 60, 0, false), Poll(3, kNoon), {{{kDay, 16, 3}, 1}}},
        {"a register keeps the stored version",
         stored(kNoon - kSecondsPerDay, 3),
         Register(10, kNoon),
         {{{kDay, 16, 3}, 1}}},
        {"a late batch of an earlier day", stored(kNoon + kSecondsPerDay, 3), Poll(3, kNoon), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DayCounts counts;
        // A null pointer tells CountDay that nothing is stored for the installation yet.
        CountDay(c.before ? &*c.before : nullptr, c.now, counts);
        EXPECT_EQ(counts, c.expected);
    }
}

// The pair around kLastKnownOutcome pins the boundary: the last known code keeps its value, and
// the next one becomes 255, which is kOtherOutcomeCode. Unknown codes thus share a single key per
// release.
TEST(CountedOutcomeCode, KeepsTheKnownCodesAndFoldsTheRest) {
    struct Case {
        int code;
        int counted;
    };
    const Case cases[] = {{1, 1},     {7, 7},    {kLastKnownOutcome, kLastKnownOutcome}, {kLastKnownOutcome + 1, 255},
                          {200, 255}, {255, 255}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(CountedOutcomeCode(static_cast<std::uint8_t>(c.code)), c.counted);
    }
}

// Add accumulates instead of replacing: the second table holds neither 8 nor 7 nor product 17, yet
// reports about them still count under their own version. A fallback counts like the release it
// belongs to.
TEST(OfferedVersions, KnowsEveryReleaseAndFallbackEverPublishedSinceStart) {
    ReleaseTable first;
    first[16].upgradeVersion = 8;
    auto fallback = std::make_shared<Release>();
    fallback->upgradeVersion = 7;
    first[16].fallback = fallback;
    first[17].upgradeVersion = 3;
    ReleaseTable second;  // 16 moves on to 9; 17 withdrawn
    second[16].upgradeVersion = 9;
    OfferedVersions offered;
    offered.Add(first);
    offered.Add(second);
    struct Case {
        int product;
        int version;
        // Wider than the 16-bit version, so that kOtherVersion, -1, stays distinct from version
        // 65535. Narrowed to 16 bits the two would be the same number.
        std::int32_t counted;
    };
    const Case cases[] = {
        {16, 9, 9},
        {16, 8, 8},
        {16, 7, 7},
        {17, 3, 3},
        {16, 6, kOtherVersion},  // never offered
        {17, 8, kOtherVersion},  // offered for another product only
        {18, 3, kOtherVersion},
        {16, 65535, kOtherVersion},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.product) + "/" + std::to_string(c.version));
        EXPECT_EQ(offered.CountedVersion(static_cast<std::uint8_t>(c.product), static_cast<std::uint16_t>(c.version)),
                  c.counted);
    }
}

// The limit of 3 counts keys, not reports. The key 16, 8, 7 ends at 3: two reports before the
// table was full and one after.
TEST(OutcomeTable, CountsEachReportUnderItsKeyUntilTaken) {
    OutcomeTable table(3);
    EXPECT_TRUE(table.Empty());
    ASSERT_TRUE(table.Note(16, 8, 7));
    ASSERT_TRUE(table.Note(16, 8, 7));
    ASSERT_TRUE(table.Note(16, kOtherVersion, 1));
    ASSERT_TRUE(table.Note(255, 65535, 255));
    // Full: a new key is dropped, a known one still counted.
    EXPECT_FALSE(table.Note(16, 8, 1));
    EXPECT_TRUE(table.Note(16, 8, 7));
    const OutcomeCounts expected = {
        {OutcomeKey{16, kOtherVersion, 1}, 1}, {OutcomeKey{16, 8, 7}, 3}, {OutcomeKey{255, 65535, 255}, 1}};
    EXPECT_EQ(table.Take(), expected);
    EXPECT_TRUE(table.Empty());
    // A second Take finds nothing, so no report can be handed over twice.
    EXPECT_TRUE(table.Take().empty());
    EXPECT_TRUE(table.Note(16, 8, 1));
}

// The tally writes into `report` as installations are added, and the rollouts are read from there
// without a closing call.
TEST(RolloutTally, CountsOfferedAndUpdatedByTheRolloutRule) {
    ReleaseTable releases;
    releases[16].upgradeVersion = 9;
    releases[16].rolloutPercent = 30;
    releases[16].testers = {5};
    FiguresReport report;
    RolloutTally tally(releases, report);
    // Counted with IsInRollout, the same rule the tally is held to, so these sums alone would not
    // notice a rule that offers to everyone or no one. The bounds of 250 and 350 at the end cover
    // that.
    std::uint64_t offered = 0, updated = 0;
    for (std::uint32_t id = 1; id <= 1000; ++id) {
        // Every third installation has no version yet. Identifier 6 is passed version 9 with
        // `hasVersion` false, so it may count as offered but not as updated.
        const bool hasVersion = id % 3 != 0;
        const std::uint16_t version = id % 2 == 0 ? 9 : 8;
        tally.Add(16, id, hasVersion, version);
        if (IsInRollout(releases[16], 16, id)) {
            ++offered;
            if (hasVersion && version == 9) ++updated;
        }
    }
    // Must add neither a row nor an active installation: there is still one rollout, with 1000
    // active.
    tally.Add(17, 1, true, 9);  // a product with nothing published
    ASSERT_EQ(report.rollouts.size(), 1u);
    EXPECT_EQ(report.rollouts[0].active, 1000u);
    EXPECT_EQ(report.rollouts[0].offered, offered);
    EXPECT_EQ(report.rollouts[0].updated, updated);
    // About 30 %, and the tester is among them.
    EXPECT_GT(offered, 250u);
    EXPECT_LT(offered, 350u);
    EXPECT_TRUE(IsInRollout(releases[16], 16, 5));
}

// One vote per voter: the latest report, except that a success is final, in memory as in the stores.
TEST(VoteTable, KeepsTheLatestReportUnlessASuccessCameFirst) {
    // Two final outcomes, U and D, and two that a later report may replace, N and F.
    const auto U = static_cast<std::uint8_t>(UpgradeOutcome::Upgraded);
    const auto D = static_cast<std::uint8_t>(UpgradeOutcome::Downloaded);
    const auto N = static_cast<std::uint8_t>(UpgradeOutcome::Declined);
    const auto F = static_cast<std::uint8_t>(UpgradeOutcome::RefusedFile);
    struct Case {
        const char* what;
        // Order of arrival and time differ on purpose. A failure at 12 does not displace a success
        // at 11, since that is final; a decline at 11 arriving after a failure at 12 loses because
        // it is older.
        std::vector<std::pair<std::uint8_t, std::int64_t>> reports;  // code, time, in the order they came
        std::uint8_t kept;
    };
    const Case cases[] = {
        {"a failure", {{F, 10}}, F},
        {"a failure, then a success", {{F, 10}, {U, 11}}, U},
        {"a success, then a replayed failure", {{U, 11}, {F, 12}}, U},
        {"downloaded is final too", {{D, 11}, {F, 12}}, D},
        {"declined is not", {{N, 11}, {F, 12}}, F},
        {"a failure, then a decline", {{F, 10}, {N, 11}}, N},
        {"an older report arriving late", {{F, 12}, {N, 11}}, F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VoteTable table(10);
        const VoteKey key{16, 8, true, 42};
        for (const auto& [code, at] : c.reports) {
            // True means the voter has a place in the table, not that this report was kept: the
            // failure after a success is also answered with true.
            ASSERT_TRUE(table.Note(key, {7, code, IsFinalOutcome(code), at}));
        }
        const VoteBatch batch = table.Take();
        ASSERT_EQ(batch.size(), 1u);
        EXPECT_EQ(batch.at(key).code, c.kept);
        EXPECT_TRUE(table.Empty());
    }
    // Voters are told apart by release, by installation, and marked from unmarked; new voters past the limit
    // are dropped, known ones still merge.
    VoteTable table(3);
    // The first three keys differ in the mark or the version alone and fill the table, so the
    // fourth, for another product, is refused. The last report merges into the first key and turns
    // its failure into a success.
    EXPECT_TRUE(table.Note({16, 8, true, 42}, {7, F, false, 1}));
    EXPECT_TRUE(table.Note({16, 8, false, 42}, {7, F, false, 1}));
    EXPECT_TRUE(table.Note({16, 9, true, 42}, {7, F, false, 1}));
    EXPECT_FALSE(table.Note({17, 8, true, 42}, {7, F, false, 1}));
    EXPECT_TRUE(table.Note({16, 8, true, 42}, {7, U, true, 2}));
    const VoteBatch batch = table.Take();
    EXPECT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch.at(VoteKey{16, 8, true, 42}).code, U);
    // Keeps the upper 24 bits and drops the last 8.
    EXPECT_EQ(NetworkOf(0x7F420001), 0x7F4200u);
}

}  // namespace
}  // namespace mivora
