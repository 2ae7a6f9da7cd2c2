/*
 * Checks the status page and its adoption chart as plain text: each case renders an input and
 * looks for fragments that must or must not appear. The inputs come from small builders that
 * stack: Published() sets up product 16, Unread(), Heard(), RollingOut() and Mirrored() add to it,
 * and Failing() adds to Heard(). A change to Published() therefore reaches most tests here, the
 * ramp test included, while NothingYet() starts from an empty input. The ramp test changes one
 * input step by step and renders it again after each change, so the order of its blocks matters.
 */
#include "server/core/status_page.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wire/outcome.h"

namespace mivora {
namespace {

// Days since 1970-01-01. The expected dates are fixed text and Heard() writes its days as 18999
// and 19000, so changing this value means changing those as well.
constexpr std::int64_t kToday = 19000;  // 2022-01-08

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // The search resumes one character after the last hit, so overlapping matches would count too.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(EscapeHtml, EscapesWhatCouldEndATextOrAnAttribute) {
    struct Case {
        const char* text;
        const char* escaped;
    };
    // An ampersand in the input is escaped even where it already begins an entity, so "&amp;"
    // becomes "&amp;amp;" and shows as typed. Those the escaping adds are not escaped again: "<"
    // gives "&lt;", not "&amp;lt;". Bytes outside ASCII pass unchanged.
    const Case cases[] = {
        {"<a href=\"x\">'&'</a>", "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;"},
        {"", ""},
        {"Zürich 7", "Zürich 7"},
        {"&amp;", "&amp;amp;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(EscapeHtml(c.text), c.escaped);
    }
}

// One hour past midnight gives the "01:00 UTC" expected below. Indexing releases[16] creates the
// entry, and the three testers appear as a count.
StatusPageInput Published() {
    StatusPageInput input;
    input.now = kToday * 86400 + 3600;
    input.releases[16].upgradeVersion = 5;
    input.releases[16].rolloutPercent = 20;
    input.releases[16].testers = {1, 2, 3};
    input.recording = true;
    input.figuresRead = true;
    return input;
}

// The error text holds "<", "&" and quotes, so the page shows whether it escapes messages that
// come from elsewhere.
StatusPageInput Unread() {
    StatusPageInput input = Published();
    input.figuresRead = false;
    input.figuresError = "database <locked> & \"busy\"";
    return input;
}

// A day row is day, product, upgrade version, installations. Product 16 has 6 + 2 = 8
// installations on day 18999 and 7 on day 19000, so 8 sets the height of its chart. Product 17 has
// figures but no release, and still gets a chart on the page.
StatusPageInput Heard() {
    StatusPageInput input = Published();
    input.figures.total = {4, 9, 12};
    input.figures.byOs = {{16, {4, 9, 12}}};
    input.figures.days = {{18999, 16, 4, 6}, {18999, 16, 5, 2}, {19000, 16, 5, 7}, {18990, 17, 1, 3}};
    return input;
}

// The address is set directly instead of through SetMirrors, and no folder hashes are given, so
// the page lists one server without a weight and calls the release unchecked.
StatusPageInput RollingOut() {
    StatusPageInput input = Published();
    input.releases[16].ftpAddress = {192, 0, 2, 7};
    input.releases[16].ftpPort = 2121;
    RolloutFigures rollout;
    rollout.product = 16;
    rollout.active = 40;
    rollout.offered = 8;
    rollout.updated = 5;
    input.figures.rollouts = {rollout};
    return input;
}

// Three mirrors, the release's folder recorded, its fallback's not.
StatusPageInput Mirrored() {
    StatusPageInput input = Published();
    Release& release = input.releases[16];
    SetMirrors(release, {{{192, 0, 2, 10}, 21, 1}, {{192, 0, 2, 11}, 2121, 3}, {{198, 51, 100, 7}, 21, 2}});
    // 64 characters is the length of a SHA-256 in hex. With both hashes present the release is not
    // called unchecked; the fallback below has neither, so the note names only upgrade 3.
    release.folder.manifestSha256 = std::string(64, 'a');
    release.folder.signatureSha256 = std::string(64, 'b');
    release.rolloutPercent = 20;
    Release fallback;
    fallback.upgradeVersion = 3;
    fallback.ftpAddress = {192, 0, 2, 20};
    release.fallback = std::make_shared<const Release>(fallback);
    return input;
}

// Version 8 has 382 + 30 = 412 reports, of which 30 failed: 30 / 412 is 7.3 % and 382 / 412 is
// 92.7 %. The kOtherVersion row must get its own heading and percentage, 2 of 2 or 100.0 %, and
// not mix with version 8.
StatusPageInput Failing() {
    StatusPageInput input = Heard();
    input.figures.outcomes = {{16, 8, 1, 382}, {16, 8, 7, 30}, {16, kOtherVersion, 5, 2}};
    return input;
}

StatusPageInput NothingYet() {
    StatusPageInput input;
    // The last second of the day: the page must still say 2022-01-08 and 23:59, without rounding
    // up to the next day.
    input.now = kToday * 86400 + 86399;
    input.figuresRead = true;
    return input;
}

TEST(RenderStatusPage, ShowsTheReleasesAndFiguresItIsGiven) {
    struct Case {
        const char* text;
        StatusPageInput input;
        std::vector<const char*> present;
        std::vector<const char*> absent;
    };
    // The expected fragments include neighbouring tags, so they also fix the order of the columns
    // and, for unread figures, that the page ends right after the error.
    const Case cases[] = {
        {"figures unread: why, escaped, and nothing after it",
         Unread(),
         {"<p>The figures cannot be read: database &lt;locked&gt; &amp; &quot;busy&quot;</p>\n</body>"},
         {"<locked>", "<h2>Adoption", "does not record", "<h2>Upgrade outcomes"}},
        {"figures read",
         Heard(),
         {"<p>As of 2022-01-08 01:00 UTC.</p>", "<td class=\"n\">20 %</td><td class=\"n\">3</td>",
          // No rollout figures for the release: its columns say so.
          "<td class=\"n\">-</td><td class=\"n\">-</td><td class=\"n\">-</td></tr>",
          "<td>all installations</td><td class=\"n\">4</td><td class=\"n\">9</td><td class=\"n\">12</td>",
          "<td>Windows 10 or later</td>", "<h3>Product 16</h3>", "<h3>Product 17</h3>",
          "<p>No installation has reported an upgrade attempt yet.</p>"},
         {"cannot be read"}},
        {"a release that fails for some",
         Failing(),
         {"<h3>Product 16, upgrade 8</h3>\n<p class=\"failure\">7.3 % of 412 reports: a file did not match the "
          "manifest</p>",
          "<tr><td>upgraded</td><td>the upgrader started</td><td class=\"n\">382</td><td class=\"n\">92.7 %</td></tr>",
          "<tr class=\"failed\"><td>refused_file</td><td>a file did not match the manifest</td><td "
          "class=\"n\">30</td><td class=\"n\">7.3 %</td></tr>",
          "<h3>Product 16, versions never offered</h3>\n<p class=\"failure\">100.0 % of 2 reports: the download did "
          "not complete</p>"},
         {"No installation has reported"}},
        {"a rollout under way",
         RollingOut(),
         {"<td>192.0.2.7:2121</td>", "<td class=\"n\">40</td><td class=\"n\">8</td><td class=\"n\">5</td></tr>",
          // A published product gets its chart before anything is heard from it.
          "<h3>Product 16</h3>"},
         {}},
        {"several mirrors, the fallback unchecked",
         Mirrored(),
         {"<td>192.0.2.10:21 (weight 1), 192.0.2.11:2121 (weight 3), 198.51.100.7:21 (weight 2)</td>",
          "<p class=\"note\">Product 16, upgrade 3 (the fallback): unchecked: published without its signed "
          "folder's hashes"},
         {"upgrade 5: unchecked"}},
        {"a release of one FTP server without its folder",
         RollingOut(),
         {"<td>192.0.2.7:2121</td>", "<p class=\"note\">Product 16, upgrade 5: unchecked: "},
         {"(weight"}},
        {"nothing published, nothing heard, nothing recorded",
         NothingYet(),
         {"<p>As of 2022-01-08 23:59 UTC.</p>", "<p>Nothing is published.</p>",
          "<td>all installations</td><td class=\"n\">0</td><td class=\"n\">0</td><td class=\"n\">0</td>",
          "does not record adoption figures", "<p>No installations heard from yet.</p>"},
         {"<h3>", "<svg"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string page = RenderStatusPage(c.input);
        for (const char* part : c.present) EXPECT_NE(page.find(part), std::string::npos) << part << "\n" << page;
        for (const char* part : c.absent) EXPECT_EQ(page.find(part), std::string::npos) << part;
        // Self-contained: nothing runs, and nothing is fetched from elsewhere.
        EXPECT_EQ(page.find("<script"), std::string::npos);
        const std::string svg = "http://www.w3.org/2000/svg\"";
        // Each "://" must belong to the SVG namespace. Stepping back four characters lands on
        // "http", so an "https" address fails, and the closing quote in `svg` rules out a longer
        // address with the same beginning.
        for (std::size_t at = page.find("://"); at != std::string::npos; at = page.find("://", at + 1)) {
            EXPECT_EQ(page.compare(at - 4, svg.size(), svg), 0) << "only the SVG namespace names a URL";
        }
        // Searching backwards from position 0 can only match at the very start, so this is a
        // "starts with" test.
        EXPECT_EQ(page.rfind("<!DOCTYPE html>\n", 0), 0u);
        const std::string end = "</body>\n</html>\n";
        EXPECT_EQ(page.substr(page.size() - end.size()), end);
    }
}

std::vector<DayFigures> OneDay(std::uint64_t installations) { return {{kToday, 16, 1, installations}}; }

// Versions 1 to 10, one installation each, on one day.
std::vector<DayFigures> TenVersions() {
    // Oldest first, ten installations in all. The chart keeps versions 10 down to 4 as seven bands
    // and puts versions 1, 2 and 3 into "older", whose title therefore says 3.
    std::vector<DayFigures> days;
    for (std::uint16_t version = 1; version <= 10; ++version) days.push_back({kToday, 16, version, 1});
    return days;
}

TEST(RenderAdoptionChart, StacksTheDaysOfOneProductByVersion) {
    struct Case {
        const char* text;
        std::vector<DayFigures> days;
        std::size_t rects;  // bars and legend swatches
        std::vector<const char*> present;
        std::vector<const char*> absent;
    };
    // `rects` is written as bars plus legend swatches: Heard() gives three bars for two versions,
    // hence 3 + 2. The 30 days include today, so kToday - 29 (2021-12-10) is drawn and kToday - 30
    // is not. The axis ends at the first multiple of its step that holds the highest day: 10 ends
    // at 10 in steps of 2, 11 ends at 15 in steps of 5, and 100 ends at 100 in steps of 20.
    const Case cases[] = {
        {"two stacked on 01-07, one on 01-08, a legend entry per version",
         Heard().figures.days,
         3 + 2,
         {">upgrade 5</text>", ">upgrade 4</text>", "<title>2022-01-08: 7</title>", ">01-08</text>",
          // The y axis in steps of 2 up to the highest day's 8 installations.
          ">2</text>", ">8</text>"},
         {">10</text>", "no installations heard from yet"}},
        {"nothing heard from", {}, 0, {"no installations heard from yet", ">1</text>"}, {"<title>", ">2</text>"}},
        {"other products, and days outside the 30, are left out",
         {{kToday, 17, 1, 3}, {kToday - 30, 16, 1, 4}, {kToday + 1, 16, 1, 5}},
         0,
         {"no installations heard from yet"},
         {"<title>"}},
        {"the first of the 30 days is drawn and labelled",
         {{kToday - 29, 16, 2, 1}},
         1 + 1,
         {"<title>2021-12-10: 1</title>", ">12-10</text>", ">upgrade 2</text>"},
         {}},
        {"beyond eight versions the oldest share one band",
         TenVersions(),
         8 + 8,
         {">upgrade 10</text>", ">upgrade 4</text>", ">older</text>", "<title>2022-01-08: 3</title>", ">10</text>"},
         {">upgrade 3</text>", ">upgrade 1</text>"}},
        // The highest day reaches the top of the plot, 16 from the top of the picture and 244 high.
        {"a full-height bar", OneDay(10), 1 + 1, {"y=\"16.0\" width=\"14.8\" height=\"244.0\""}, {">12</text>"}},
        {"steps of 5", OneDay(11), 1 + 1, {">5</text>", ">15</text>"}, {">20</text>"}},
        {"steps of 20", OneDay(100), 1 + 1, {">20</text>", ">100</text>"}, {">120</text>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string chart = RenderAdoptionChart(c.days, 16, kToday);
        // Only rectangles whose first attribute is x are counted, so reordering the attributes of
        // bars or swatches would break this count.
        EXPECT_EQ(Count(chart, "<rect x="), c.rects) << chart;
        for (const char* part : c.present) EXPECT_NE(chart.find(part), std::string::npos) << part << "\n" << chart;
        for (const char* part : c.absent) EXPECT_EQ(chart.find(part), std::string::npos) << part << "\n" << chart;
    }
}

TEST(StatusPage, SaysInWordsWhereEachRampIs) {
    // Outcomes are stored as plain bytes in the figures, hence the casts.
    const auto F = static_cast<std::uint8_t>(UpgradeOutcome::RefusedFile);
    const auto U = static_cast<std::uint8_t>(UpgradeOutcome::Upgraded);
    StatusPageInput input = Published();
    Ramp ramp;
    ramp.steps = {1, 5, 20, 50, 100};
    ramp.stepSeconds = 86400;
    // Published 25 hours ago with steps of 24 hours: the first step is over and the second is one
    // hour old, so the page says step 2 of 5 with 23 h 0 min left until 20 %.
    ramp.publishedAt = input.now - 86400 - 3600;
    // In hundredths of a percent: 300 is the "limit 3 %" in the texts below.
    ramp.haltAboveBasisPoints = 300;
    ramp.haltMinReports = 50;
    input.releases[16].upgradeVersion = 8;
    input.releases[16].ramp = ramp;
    // Version 7 has 10 failures in 1000 reports, the 1.0 % given for the previous release. The 12
    // reports of version 8 are no verdict: without an entry in rampVerdicts the page says "not
    // judged yet".
    input.figures.outcomes = {{16, 7, U, 990}, {16, 7, F, 10}, {16, 8, U, 12}};

    std::string page = RenderStatusPage(input);
    // The ramp's 5 % is shown although Published() set rolloutPercent to 20.
    EXPECT_NE(page.find("<td class=\"n\">5 % (ramp)</td>"), std::string::npos) << page;
    EXPECT_NE(page.find("Product 16, upgrade 8: at 5 % (step 2 of 5), 20 % in 23 h 0 min; not judged yet; limit 3 %; "
                        "the previous release (upgrade 7): 1.0 % of 1000 reports failed"),
              std::string::npos)
        << page;

    // A verdict with 12 installations, below haltMinReports of 50, so the page says how many are
    // still needed instead of giving a share.
    Verdict unjudged;
    unjudged.installations = 12;
    input.rampVerdicts[16] = unjudged;
    page = RenderStatusPage(input);
    EXPECT_NE(page.find("; unjudged so far: 12 of the 50 installations needed; limit 3 %"), std::string::npos) << page;

    Verdict judged;
    judged.installations = 400;
    judged.failed = 4;
    // A fraction, not a percentage: 4 of 400 is 0.01, shown as 1.0 %.
    judged.failedShare = 0.01;
    judged.failingNetworks = 3;
    judged.judged = true;
    input.rampVerdicts[16] = judged;
    page = RenderStatusPage(input);
    EXPECT_NE(page.find("; 1.0 % of 400 installations failed, from 3 networks; limit 3 %"), std::string::npos) << page;
    EXPECT_EQ(page.find("without a mark"), std::string::npos) << page;
    // The remark on unmarked reports depends on this flag alone, as the rest of the verdict is the
    // same as in the render before.
    judged.unverifiedCounted = true;
    input.rampVerdicts[16] = judged;
    page = RenderStatusPage(input);
    EXPECT_NE(page.find("; limit 3 %; reports without a mark count once per network"), std::string::npos) << page;

    input.releases[16].ramp->halted = true;
    // Counted from zero: index 1 is the 5 % step, which the page calls step 2.
    input.releases[16].ramp->haltedStep = 1;
    input.releases[16].ramp->haltReason =
        "halted at 5 %: 12.0 % of 400 installations failed, from 37 networks; most often: a file did not match the "
        "manifest; limit 3 %";
    page = RenderStatusPage(input);
    EXPECT_NE(page.find("<p class=\"failure\">Product 16, upgrade 8: halted at 5 %: 12.0 % of 400 installations "
                        "failed, from 37 networks; most often: a file did not match the manifest; limit 3 %"),
              std::string::npos)
        << page;
    // Halted a week later, it still offers the share it stopped at.
    input.now += 7 * 86400;
    EXPECT_NE(RenderStatusPage(input).find("<td class=\"n\">5 % (ramp)</td>"), std::string::npos);
}

}  // namespace
}  // namespace mivora
