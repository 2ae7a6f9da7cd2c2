/*
 * Compares the text forms of the adoption figures, and the grouping of outcome reports by release,
 * with expected results. The figures are built by hand in small helpers, so no database is
 * involved. The rows of Reports() are used twice, once through RecentReleaseOutcomes and once
 * through RenderStatsText, so a change to them has to be carried into the expectations of both
 * tests. Most expected text is matched in fragments; only the empty report is compared as a whole.
 */
#include "server/core/figures_report.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wire/outcome.h"

namespace mivora {
namespace {

// Seconds in a day, which turn a day number into the unix seconds that `now` holds.
constexpr std::int64_t kDay = 86400;

// 0 and 17 lie just outside the named codes 1 to 16 and fall back to "code N", while 255 has a
// text of its own.
TEST(OsName, NamesTheCodesTheLauncherSends) {
    struct Case {
        // An int, because a std::uint8_t would be streamed into the trace as a character instead
        // of a number.
        int code;
        const char* name;
    };
    const Case cases[] = {
        {0, "code 0"},   {1, "Windows 2000"},     {10, "Windows 7"}, {16, "Windows 10 or later"},
        {17, "code 17"}, {255, "not recognised"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(OsName(static_cast<std::uint8_t>(c.code)), c.name);
    }
}

// Day -1 needs rounding towards the past, not towards zero. 11016 is the leap day of a century
// year divisible by 400, and 20088 is the 366th day of a leap year.
TEST(DayText, WritesTheUtcDate) {
    struct Case {
        std::int64_t day;
        const char* text;
    };
    const Case cases[] = {
        {0, "1970-01-01"}, {-1, "1969-12-31"}, {11016, "2000-02-29"}, {19000, "2022-01-08"}, {20088, "2024-12-31"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.day);
        EXPECT_EQ(DayText(c.day), c.text);
    }
}

// Fills the totals, versions, OS codes and one rollout; `days` and `outcomes` stay empty.
FiguresReport Reported() {
    FiguresReport report;
    // Day 19000 is 2022-01-08, and 13 hours and 5 minutes into it give the "13:05" expected in the
    // heading.
    report.now = 19000 * kDay + 3600 * 13 + 60 * 5;
    // Set directly instead of through AddVersion, but equal to the sums of the version rows: 2 +
    // 10 + 0 = 12, 40 + 300 + 0 = 340 and 78 + 5600 + 0 = 5678.
    report.total = {12, 340, 5678};
    report.byVersion = {{16, true, 3, {2, 40, 78}}, {16, true, 515, {10, 300, 5600}}, {16, false, 0, {0, 0, 0}}};
    report.byOs = {{10, {12, 340, 5678}}};
    RolloutFigures rollout;
    rollout.product = 16;
    rollout.release.upgradeVersion = 515;
    rollout.release.rolloutPercent = 25;
    // Two identifiers, so the testers column shows 2: it gives their number, not who they are.
    rollout.release.testers = {7, 9};
    rollout.active = 5678;
    rollout.offered = 1400;
    rollout.updated = 1300;
    report.rollouts = {rollout};
    return report;
}

// 23:59:59 of day 19000. The minutes have to be cut off, since rounding up would show 00:00 or the
// next day.
FiguresReport LastMinute() {
    FiguresReport report;
    report.now = 19000 * kDay + kDay - 1;
    return report;
}

// Numbers are right-aligned under their headings.
TEST(RenderStatsText, AlignsItsColumns) {
    struct Case {
        const char* text;
        FiguresReport report;
        // Each fragment is searched for on its own, so the order of the sections is not checked
        // here. Within a fragment the line breaks and padding must match exactly.
        std::vector<const char*> present;
    };
    const Case cases[] = {
        {"figures of every kind",
         Reported(),
         {"at 2022-01-08 13:05 UTC",
          "active installations  1 day  7 days  30 days\n"
          "all                      12     340     5678\n",
          "product  upgrade version  1 day  7 days  30 days\n"
          "16                     3      2      40       78\n"
          "16                   515     10     300     5600\n"
          "16        not polled yet      0       0        0\n",
          "Windows 7    10     12     340     5678\n",
          "product  upgrade version  share  testers  active  offered  updated\n"
          "16                   515    25%        2    5678     1400     1300\n"}},
        {"the last minute of a day", LastMinute(), {"at 2022-01-08 23:59 UTC"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = RenderStatsText(c.report);
        for (const char* part : c.present) EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    }
}

// Compares the whole text, which pins the wording and order of the sections. Without rows, the
// version and OS tables keep their headings, while rollouts and outcomes each give a sentence
// instead. A `now` of 0 shows as the start of 1970.
TEST(RenderStatsText, EmptyFiguresGiveTheHeadingsAndZeros) {
    EXPECT_EQ(RenderStatsText(FiguresReport{}),
              "Adoption figures at 1970-01-01 00:00 UTC: installations heard from within 1, 7 and 30 days\n"
              "\n"
              "active installations  1 day  7 days  30 days\n"
              "all                       0       0        0\n"
              "\n"
              "By upgrade version\n"
              "product  upgrade version  1 day  7 days  30 days\n"
              "\n"
              "By OS\n"
              "OS  code  1 day  7 days  30 days\n"
              "\n"
              "Rollouts (among the installations active within 30 days)\n"
              "nothing published\n"
              "\n"
              "Upgrade outcomes reported (the latest 5 upgrade versions of each product; other: a version never "
              "offered)\n"
              "no reports\n");
}

// Product 16's release 8 failed for 30 of 412 installations; 7 and 9 and a version never offered also
// reported.
std::vector<OutcomeFigures> Reports() {
    // In the order FiguresReport::outcomes keeps: product, then version with kOtherVersion first,
    // then code. Release 8 adds up to 370 + 12 + 10 + 30 = 422 reports, the whole its shares are
    // taken of.
    return {
        {16, kOtherVersion, 5, 3},
        {16, 7, 1, 20},
        {16, 8, 1, 370},
        {16, 8, 2, 12},
        {16, 8, 5, 10},
        {16, 8, 7, 30},
        {16, 8, kOtherOutcomeCode, 0},  // a row at zero is not shown
        {16, 9, 2, 4},
        {17, 3, kOtherOutcomeCode, 2},
    };
}

// Outcomes are ranked by their reports, not by code: release 8 has 370, 30, 12 and 10, hence codes
// 1, 7, 2, 5. Its commonest failure is 30 of 422, or 7.1 %. A decline is no failure, so release 9,
// with nothing but declines, has none.
TEST(RecentReleaseOutcomes, SortsReleasesAndNamesTheCommonestFailure) {
    struct Expected {
        int product;
        std::int32_t version;
        std::uint64_t reports;
        std::vector<int> codes;  // in the order shown
        const char* failure;
    };
    const Expected expected[] = {
        {16, 9, 4, {2}, "no failure among 4 reports"},
        {16, 8, 422, {1, 7, 2, 5}, "7.1 % of 422 reports: a file did not match the manifest"},
        {16, 7, 20, {1}, "no failure among 20 reports"},
        {16, kOtherVersion, 3, {5}, "100.0 % of 3 reports: the download did not complete"},
        // A code this server does not know is counted, never taken for a failure.
        {17, 3, 2, {kOtherOutcomeCode}, "no failure among 2 reports"},
    };
    const std::vector<ReleaseOutcomes> releases = RecentReleaseOutcomes(Reports());
    // Must stop the test on a mismatch, because the loop below indexes `expected` by the position
    // in `releases`.
    ASSERT_EQ(releases.size(), std::size(expected));
    for (std::size_t i = 0; i < releases.size(); ++i) {
        const Expected& e = expected[i];
        SCOPED_TRACE(e.failure);
        EXPECT_EQ(releases[i].product, e.product);
        EXPECT_EQ(releases[i].upgradeVersion, e.version);
        EXPECT_EQ(releases[i].reports, e.reports);
        std::vector<int> codes;
        for (const OutcomeFigures& o : releases[i].outcomes) codes.push_back(o.code);
        EXPECT_EQ(codes, e.codes);
        EXPECT_EQ(CommonestFailureText(releases[i]), e.failure);
    }
}

// Versions 1 to 8 have one report each. The five highest, 8 down to 4, are kept and 3, 2 and 1
// fall out. kOtherVersion takes none of the five places and comes last. The list depends on
// kRecentReleases.
TEST(RecentReleaseOutcomes, ShowsTheNewestReleasesOfEachProductAndAlwaysTheOtherVersions) {
    std::vector<OutcomeFigures> reports = {{16, kOtherVersion, 4, 1}};
    for (std::int32_t version = 1; version <= 8; ++version) reports.push_back({16, version, 1, 1});
    std::vector<std::int32_t> shown;
    for (const ReleaseOutcomes& r : RecentReleaseOutcomes(reports)) shown.push_back(r.upgradeVersion);
    EXPECT_EQ(shown, (std::vector<std::int32_t>{8, 7, 6, 5, 4, kOtherVersion}));
}

// Code 9 stands before code 4 in the input, so taking the first of equals would fail. Code 1 has
// the most reports but is a success and does not compete. The share is 5 of 5 + 5 + 9 = 19
// reports, or 26.3 %.
TEST(RecentReleaseOutcomes, BreaksATieBetweenFailuresByTheLowerCode) {
    const std::vector<ReleaseOutcomes> releases = RecentReleaseOutcomes({{16, 8, 9, 5}, {16, 8, 4, 5}, {16, 8, 1, 9}});
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].commonestFailure, 4);
    EXPECT_EQ(CommonestFailureText(releases[0]),
              "26.3 % of 19 reports: the FTP server could not be reached or refused the login");
}

// Shares are taken within a release, not over all reports: 370 of 422 is 87.7 %, and 4 of 4 is
// 100.0 %. The row with zero reports must not appear between those of release 8 and release 7.
TEST(RenderStatsText, ListsTheOutcomesOfEachRecentReleaseWithTheirShares) {
    FiguresReport report;
    report.outcomes = Reports();
    const std::string text = RenderStatsText(report);
    const char* const parts[] = {
        "product  upgrade version  outcome          reports    share\n"
        "16                     9  declined               4  100.0 %\n"
        "16                     8  upgraded             370   87.7 %\n"
        "16                     8  refused_file          30    7.1 %\n"
        "16                     8  declined              12    2.8 %\n"
        "16                     8  download_failed       10    2.4 %\n"
        "16                     7  upgraded              20  100.0 %\n"
        "16                 other  download_failed        3  100.0 %\n"
        "17                     3  other                  2  100.0 %\n",
        "Commonest failure\n"
        "product  upgrade version  failure\n"
        "16                     9  no failure among 4 reports\n"
        "16                     8  7.1 % of 422 reports: a file did not match the manifest\n",
    };
    for (const char* part : parts) EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}

}  // namespace
}  // namespace mivora
