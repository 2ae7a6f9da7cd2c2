#include "server/core/figures_report.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mivora {
namespace {

constexpr std::int64_t kDay = 86400;

TEST(OsName, NamesTheCodesTheLauncherSends) {
    struct Case {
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

FiguresReport Reported() {
    FiguresReport report;
    report.now = 19000 * kDay + 3600 * 13 + 60 * 5;
    report.total = {12, 340, 5678};
    report.byVersion = {{16, true, 3, {2, 40, 78}}, {16, true, 515, {10, 300, 5600}}, {16, false, 0, {0, 0, 0}}};
    report.byOs = {{10, {12, 340, 5678}}};
    RolloutFigures rollout;
    rollout.product = 16;
    rollout.release.upgradeVersion = 515;
    rollout.release.rolloutPercent = 25;
    rollout.release.testers = {7, 9};
    rollout.active = 5678;
    rollout.offered = 1400;
    rollout.updated = 1300;
    report.rollouts = {rollout};
    return report;
}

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
              "nothing published\n");
}

}  // namespace
}  // namespace mivora
