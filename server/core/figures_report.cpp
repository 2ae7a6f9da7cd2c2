/*
 * Renders the adoption figures as a plain-text page. RenderStatsText writes the sections in order,
 * collecting the rows of each table in a TextTable that pads them once the widths are known. The
 * outcome section comes from RecentReleaseOutcomes, which groups the reports by product and
 * version, drops older versions and finds the commonest failure of each release kept. The small
 * text helpers format days, shares, versions and OS codes for the cells.
 */
#include "server/core/figures_report.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace mivora {
namespace {

// Columns as wide as their widest cell; the first left-aligned, the others (numbers) right-aligned unless
// `textColumns` (bit i for column i) says they hold words.
class TextTable {
public:
    // Bit 0 is forced on, so the first column is left-aligned whatever the caller passes: 1u << 2
    // becomes 5, columns 0 and 2.
    explicit TextTable(unsigned textColumns = 1) : m_textColumns(textColumns | 1) {}
    void Row(std::vector<std::string> cells) { m_rows.push_back(std::move(cells)); }

    // Two passes, since no row can be padded before the widest cell of each column is known.
    // Widths count bytes, so a cell with multi-byte characters would line up badly.
    void AppendTo(std::string& out) const {
        std::vector<std::size_t> widths;
        for (const auto& row : m_rows) {
            // Rows may differ in length; the widths grow to the longest one.
            if (widths.size() < row.size()) widths.resize(row.size(), 0);
            for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
        }
        for (const auto& row : m_rows) {
            std::string line;
            for (std::size_t i = 0; i < row.size(); ++i) {
                const std::string pad(widths[i] - row[i].size(), ' ');
                if (i > 0) line += "  ";
                line += (m_textColumns >> i & 1) != 0 ? row[i] + pad : pad + row[i];
            }
            while (!line.empty() && line.back() == ' ') line.pop_back();
            out += line;
            out += '\n';
        }
    }

private:
    unsigned m_textColumns;
    std::vector<std::vector<std::string>> m_rows;
};

// The order day, week, month must match the headings "1 day", "7 days", "30 days" that the callers
// put in their first row.
std::vector<std::string> WithCounts(std::vector<std::string> cells, const ActiveCounts& counts) {
    cells.push_back(std::to_string(counts.day));
    cells.push_back(std::to_string(counts.week));
    cells.push_back(std::to_string(counts.month));
    return cells;
}

// Declared ahead because RenderStatsText calls it before its definition, which sits in the second
// unnamed namespace block; within one source file both blocks are the same namespace.
void AppendOutcomes(const FiguresReport& report, std::string& out);

}  // namespace

// The code is the index into kNames, so inserting or reordering names would relabel the figures.
// Code 16 is the last with a name; 0 and 17 come out as "code 0" and "code 17".
std::string OsName(std::uint8_t code) {
    static const char* const kNames[] = {
        nullptr,
        "Windows 2000",
        "Windows XP",
        "Windows XP Professional x64",
        "Windows Server 2003",
        "Windows Home Server",
        "Windows Server 2003 R2",
        "Windows Vista",
        "Windows Server 2008",
        "Windows Server 2008 R2",
        "Windows 7",
        "Windows Server 2012",
        "Windows 8",
        "Windows Server 2012 R2",
        "Windows 8.1",
        "Windows Server 2016",
        "Windows 10 or later",
    };
    if (code == 255) return "not recognised";
    // The bound is tested before the element is read, and the null entry at 0 must not reach the
    // std::string constructor.
    if (code < sizeof kNames / sizeof kNames[0] && kNames[code] != nullptr) return kNames[code];
    return "code " + std::to_string(code);
}

// Works in years that start in March, so that the leap day falls at the end. Day 0 gives z 719468,
// era 4, doe 135080, yoe 369, doy 306 and mp 10, hence day 1, month 1 and year 369 + 1600 + 1:
// 1970-01-01.
std::string DayText(std::int64_t day) {
    // Howard Hinnant's civil-from-days, for the proleptic Gregorian calendar.
    const std::int64_t z = day + 719468;
    // Division truncates towards zero, so a negative z is lowered first to round down: z = -1
    // gives era -1, not 0.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year that began before them, so the calendar
    // year is one higher.
    const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld", static_cast<long long>(y), static_cast<long long>(m),
                  static_cast<long long>(d));
    return text;
}

std::vector<ReleaseOutcomes> RecentReleaseOutcomes(const std::vector<OutcomeFigures>& outcomes) {
    // product -> version -> its outcomes; versions highest first, so that kOtherVersion comes last.
    std::map<std::uint8_t, std::map<std::int32_t, ReleaseOutcomes, std::greater<>>> releases;
    for (const OutcomeFigures& o : outcomes) {
        // An entry without reports creates no release, which keeps the total that ShareText
        // divides by from being zero.
        if (o.reports == 0) continue;
        ReleaseOutcomes& release = releases[o.product][o.upgradeVersion];
        release.product = o.product;
        release.upgradeVersion = o.upgradeVersion;
        release.reports += o.reports;
        release.outcomes.push_back(o);
    }
    std::vector<ReleaseOutcomes> recent;
    for (auto& [product, versions] : releases) {
        std::size_t shown = 0;
        for (auto& [version, release] : versions) {
            // The test for kOtherVersion comes first, so that group is kept and does not use up a
            // place. With kRecentReleases at 2, versions 9, 8, 7 and other would leave 9, 8 and
            // other.
            if (version != kOtherVersion && shown++ >= kRecentReleases) continue;
            // Most reports first, the lower code first among equals, so the output does not depend
            // on the order of the input.
            std::stable_sort(release.outcomes.begin(), release.outcomes.end(),
                             [](const OutcomeFigures& a, const OutcomeFigures& b) {
                                 return a.reports != b.reports ? a.reports > b.reports : a.code < b.code;
                             });
            for (const OutcomeFigures& o : release.outcomes) {
                // The strict comparison keeps the first of several equally common failures, which
                // after the sort is the one with the lowest code.
                if (IsFailureOutcome(o.code) && o.reports > release.commonestFailureReports) {
                    release.commonestFailure = o.code;
                    release.commonestFailureReports = o.reports;
                }
            }
            recent.push_back(std::move(release));
        }
    }
    return recent;
}

std::string OutcomeVersionText(std::int32_t upgradeVersion) {
    return upgradeVersion == kOtherVersion ? "other" : std::to_string(upgradeVersion);
}

// `whole` must not be zero, or the text would be no number. One of three gives "33.3 %".
std::string ShareText(std::uint64_t part, std::uint64_t whole) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

std::string CommonestFailureText(const ReleaseOutcomes& release) {
    const std::string of = std::to_string(release.reports) + (release.reports == 1 ? " report" : " reports");
    // Stops before commonestFailure is read, as no failure was recorded in it. With 3 of 10
    // reports failing alike, the text below starts "30.0 % of 10 reports: ".
    if (release.commonestFailureReports == 0) return "no failure among " + of;
    return ShareText(release.commonestFailureReports, release.reports) + " of " + of + ": " +
           std::string(OutcomeDescription(release.commonestFailure));
}

std::string RenderStatsText(const FiguresReport& report) {
    std::string out;
    char when[48];
    // For `now` at 90061 this is 3661, shown as 01:01, and the day passed to DayText is 1.
    const std::int64_t secondsOfDay = report.now % 86400;
    std::snprintf(when, sizeof when, "%02lld:%02lld", static_cast<long long>(secondsOfDay / 3600),
                  static_cast<long long>(secondsOfDay % 3600 / 60));
    out += "Adoption figures at " + DayText(report.now / 86400) + " " + when +
           " UTC: installations heard from within 1, 7 and 30 days\n\n";

    TextTable total;
    total.Row({"active installations", "1 day", "7 days", "30 days"});
    total.Row(WithCounts({"all"}, report.total));
    total.AppendTo(out);

    out += "\nBy upgrade version\n";
    TextTable versions;
    versions.Row({"product", "upgrade version", "1 day", "7 days", "30 days"});
    for (const VersionFigures& v : report.byVersion) {
        versions.Row(WithCounts(
            {std::to_string(v.product), v.hasUpgradeVersion ? std::to_string(v.upgradeVersion) : "not polled yet"},
            v.active));
    }
    versions.AppendTo(out);

    out += "\nBy OS\n";
    TextTable systems;
    systems.Row({"OS", "code", "1 day", "7 days", "30 days"});
    for (const OsFigures& os : report.byOs) {
        systems.Row(WithCounts({OsName(os.osCode), std::to_string(os.osCode)}, os.active));
    }
    systems.AppendTo(out);

    out += "\nRollouts (among the installations active within 30 days)\n";
    if (report.rollouts.empty()) {
        out += "nothing published\n";
        // Outcome reports can exist while nothing is published, so that section is written before
        // the early return too.
        AppendOutcomes(report, out);
        return out;
    }
    TextTable rollouts;
    rollouts.Row({"product", "upgrade version", "share", "testers", "active", "offered", "updated"});
    for (const RolloutFigures& r : report.rollouts) {
        rollouts.Row({std::to_string(r.product), std::to_string(r.release.upgradeVersion),
                      std::to_string(r.release.rolloutPercent) + "%", std::to_string(r.release.testers.size()),
                      std::to_string(r.active), std::to_string(r.offered), std::to_string(r.updated)});
    }
    rollouts.AppendTo(out);
    AppendOutcomes(report, out);
    return out;
}

namespace {

void AppendOutcomes(const FiguresReport& report, std::string& out) {
    out += "\nUpgrade outcomes reported (the latest " + std::to_string(kRecentReleases) +
           " upgrade versions of each product; other: a version never offered)\n";
    // Fetched once for both tables below, so they list the same releases in the same order.
    const std::vector<ReleaseOutcomes> releases = RecentReleaseOutcomes(report.outcomes);
    if (releases.empty()) {
        out += "no reports\n";
        return;
    }
    // Column 2 holds words in both tables, the outcome here and the failure text below, so it is
    // left-aligned along with column 0.
    TextTable table(1u << 2);
    table.Row({"product", "upgrade version", "outcome", "reports", "share"});
    for (const ReleaseOutcomes& release : releases) {
        for (const OutcomeFigures& o : release.outcomes) {
            // The share is taken of the release's own total, not of the product's, so the shares
            // of one version add up to 100 % apart from rounding.
            table.Row({std::to_string(o.product), OutcomeVersionText(o.upgradeVersion),
                       std::string(OutcomeName(o.code)), std::to_string(o.reports),
                       ShareText(o.reports, release.reports)});
        }
    }
    table.AppendTo(out);
    out += "\nCommonest failure\n";
    TextTable failures(1u << 2);
    failures.Row({"product", "upgrade version", "failure"});
    // One row per release, including those without a failure, for which the text says so.
    for (const ReleaseOutcomes& release : releases) {
        failures.Row({std::to_string(release.product), OutcomeVersionText(release.upgradeVersion),
                      CommonestFailureText(release)});
    }
    failures.AppendTo(out);
}

}  // namespace
}  // namespace mivora
