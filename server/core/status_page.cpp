/*
 * Builds the HTML status page, with its SVG charts, as one string from a StatusPageInput.
 * RenderStatusPage appends the sections in page order: releases, mirrors and ramps, then active
 * installations, upgrade outcomes and an adoption chart for each product. Times are taken from
 * input.now, not from the clock, so the parts of one page agree with each other. Escaping happens
 * where text is put into markup: RampStateText returns plain text and its caller escapes it, while
 * Cell escapes what it is given. If the figures could not be read, the page ends early with the
 * error, after the releases.
 */
#include "server/core/status_page.h"

#include "server/core/rollout.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

namespace mivora {
namespace {

constexpr int kChartDays = 30;
// The margins leave a plot of 760 - 56 - 150 = 554 by 300 - 16 - 40 = 244 units; axis labels and
// legend are drawn inside the margins, so a change to one of these must leave room for them.
constexpr int kWidth = 760;
constexpr int kHeight = 300;
constexpr int kLeft = 56;
constexpr int kRight = 150;  // room for the legend
constexpr int kTop = 16;
constexpr int kBottom = 40;
// Versions drawn on their own; lower ones share one "older" band.
constexpr std::size_t kMaxSeries = 8;
// Picked by a band's position, not by its version, so a version may change colour when a newer one
// appears. The last colour goes either to an eighth version or to the "older" band, never to both.
const char* const kColours[kMaxSeries] = {"#1b6ca8", "#e07b18", "#2e9a48", "#c8312b",
                                          "#7b4fb0", "#8a5a44", "#d15fa8", "#6b7280"};

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// 1, 2 or 5 times a power of ten, so that about five steps reach `top`.
std::uint64_t TickStep(std::uint64_t top) {
    std::uint64_t step = 1;
    for (;;) {
        for (const std::uint64_t factor : {1, 2, 5}) {
            // For a top of 137 the steps 1, 2, 5, 10 and 20 reach only 5, 10, 25, 50 and 100; 50
            // reaches 250 and is returned.
            if (top <= step * factor * 5) return step * factor;
        }
        step *= 10;
    }
}

// Escapes the text itself, so callers pass it raw; text escaped beforehand would show its entities
// on the page. `number` selects the right-aligned style.
void Cell(std::string& out, const std::string& text, bool number = false) {
    out += number ? "<td class=\"n\">" : "<td>";
    out += EscapeHtml(text);
    out += "</td>";
}

void RenderOutcomes(const FiguresReport& f, std::string& out) {
    out += "<h2>Upgrade outcomes reported</h2>\n";
    const std::vector<ReleaseOutcomes> releases = RecentReleaseOutcomes(f.outcomes);
    if (releases.empty()) {
        out += "<p>No installation has reported an upgrade attempt yet.</p>\n";
        return;
    }
    out += "<p class=\"note\">What installations reported of their last upgrade attempt, for the latest " +
           std::to_string(kRecentReleases) +
           " upgrade versions of each product; &quot;other&quot;: versions this server never offered.</p>\n";
    for (const ReleaseOutcomes& release : releases) {
        // kOtherVersion is a marker and not a real version, so it gets words instead of its
        // number.
        out += "<h3>Product " + std::to_string(release.product) +
               (release.upgradeVersion == kOtherVersion ? ", versions never offered"
                                                        : ", upgrade " + std::to_string(release.upgradeVersion)) +
               "</h3>\n<p class=\"failure\">" + EscapeHtml(CommonestFailureText(release)) + "</p>\n";
        out += "<table>\n<tr><th>outcome</th><th>what happened</th><th>reports</th><th>share</th></tr>\n";
        for (const OutcomeFigures& o : release.outcomes) {
            out += IsFailureOutcome(o.code) ? "<tr class=\"failed\">" : "<tr>";
            Cell(out, std::string(OutcomeName(o.code)));
            Cell(out, std::string(OutcomeDescription(o.code)));
            Cell(out, std::to_string(o.reports), true);
            // The share is taken of all reports for this release, successes included.
            Cell(out, ShareText(o.reports, release.reports), true);
            out += "</tr>\n";
        }
        out += "</table>\n";
    }
}

}  // namespace

std::string EscapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Works byte by byte: the bytes of a multi-byte UTF-8 character never equal one of these ASCII
    // characters and pass through unchanged. Both kinds of quote are replaced, so the result also
    // fits inside a quoted attribute. Applying it twice would escape the ampersands of the first
    // pass again.
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// Draws one product's last 30 days as stacked bars. It first picks the versions that get their own
// band, then sums the installations by day and band, scales the y axis to the highest daily total,
// and only then writes the grid, bars, axis texts and legend. `today` is a day number, counted in
// days since 1970 like DayFigures::day.
std::string RenderAdoptionChart(const std::vector<DayFigures>& days, std::uint8_t product, std::int64_t today) {
    // Both ends count: with today = 20000 the window runs from 19971 to 20000, which is 30 days.
    const std::int64_t first = today - kChartDays + 1;
    std::set<std::uint16_t> versions;
    for (const DayFigures& d : days) {
        if (d.product == product && d.day >= first && d.day <= today) versions.insert(d.upgradeVersion);
    }
    // The newest versions each get a band; the rest are summed as "older".
    std::vector<std::uint16_t> shown(versions.rbegin(), versions.rend());
    const bool older = shown.size() > kMaxSeries;
    // One place is given up for the "older" band. With ten versions the newest seven are shown and
    // three are summed; with exactly eight, each has its own band.
    if (older) shown.resize(kMaxSeries - 1);
    std::reverse(shown.begin(), shown.end());
    const std::size_t series = shown.size() + (older ? 1 : 0);
    // counts[day][series]
    std::vector<std::vector<std::uint64_t>> counts(kChartDays, std::vector<std::uint64_t>(series, 0));
    for (const DayFigures& d : days) {
        // The same window as above. It also keeps the day index below within 0 to 29.
        if (d.product != product || d.day < first || d.day > today) continue;
        const auto at = std::find(shown.begin(), shown.end(), d.upgradeVersion);
        // A version without a band of its own gets the index just past the shown ones, which is
        // the "older" band. That index exists because a version can be missing from `shown` only
        // when `older` is true.
        const std::size_t s = at != shown.end() ? static_cast<std::size_t>(at - shown.begin()) : shown.size();
        counts[static_cast<std::size_t>(d.day - first)][s] += d.installations;
    }
    std::uint64_t highest = 0;
    for (const auto& day : counts) {
        std::uint64_t total = 0;
        for (const std::uint64_t n : day) total += n;
        highest = std::max(highest, total);
    }
    // With no installations at all the scale is computed for 1, so that `top` is never 0 and y()
    // does not divide by zero.
    const std::uint64_t step = TickStep(std::max<std::uint64_t>(highest, 1));
    // Rounded up to a whole number of steps, so the last grid line lies on the plot's upper edge:
    // 137 with step 50 gives (137 + 49) / 50 * 50 = 150.
    const std::uint64_t top = (std::max<std::uint64_t>(highest, 1) + step - 1) / step * step;

    const double plotWidth = kWidth - kLeft - kRight;
    const double plotHeight = kHeight - kTop - kBottom;
    const double slot = plotWidth / kChartDays;
    const double bar = slot * 0.8;
    const auto y = [&](std::uint64_t value) {
        // SVG's y grows downwards, so 0 maps to the bottom at 16 + 244 = 260 and `top` maps to 16.
        return kTop + plotHeight - plotHeight * static_cast<double>(value) / static_cast<double>(top);
    };

    std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kWidth) + "\" height=\"" +
                      std::to_string(kHeight) + "\" viewBox=\"0 0 " + std::to_string(kWidth) + " " +
                      std::to_string(kHeight) + "\" role=\"img\" aria-label=\"installations of product " +
                      std::to_string(product) + " per day by upgrade version\">\n";
    out += "<style>text{font:11px sans-serif;fill:#333}</style>\n";
    // Horizontal grid and y axis labels.
    for (std::uint64_t tick = 0; tick <= top; tick += step) {
        const std::string at = Number(y(tick));
        out += "<line x1=\"" + std::to_string(kLeft) + "\" x2=\"" + Number(kLeft + plotWidth) + "\" y1=\"";
        out += at;
        out += "\" y2=\"";
        out += at;
        out += tick == 0 ? "\" stroke=\"#333\"/>\n" : "\" stroke=\"#ddd\"/>\n";
        out += "<text x=\"" + std::to_string(kLeft - 6) + "\" y=\"" + Number(y(tick) + 4) + "\" text-anchor=\"end\">" +
               std::to_string(tick) + "</text>\n";
    }
    out += "<text x=\"12\" y=\"" + Number(kTop + plotHeight / 2) + "\" transform=\"rotate(-90 12 " +
           Number(kTop + plotHeight / 2) + ")\" text-anchor=\"middle\">installations</text>\n";
    // The bars, one stack per day, oldest version at the bottom.
    for (int d = 0; d < kChartDays; ++d) {
        // Half of the slot's unused fifth goes on each side, which centres the bar in its day.
        const double x = kLeft + slot * d + (slot - bar) / 2;
        std::uint64_t below = 0;
        for (std::size_t s = 0; s < series; ++s) {
            const std::uint64_t n = counts[static_cast<std::size_t>(d)][s];
            if (n == 0) continue;
            // `below` is the sum of the bands already drawn for this day. The rectangle starts at
            // its upper edge, y(below + n), and reaches down to where the previous band ended.
            const double y0 = y(below + n);
            const double height = y(below) - y0;
            // The "older" band has the index shown.size() and takes the last colour, the same one
            // its legend entry uses.
            const std::size_t colour = s < shown.size() ? s : kMaxSeries - 1;
            out += "<rect x=\"" + Number(x) + "\" y=\"" + Number(y0) + "\" width=\"" + Number(bar) + "\" height=\"" +
                   Number(height) + "\" fill=\"" + kColours[colour] + "\"><title>" + EscapeHtml(DayText(first + d)) +
                   ": " + std::to_string(n) + "</title></rect>\n";
            below += n;
        }
        // Labels days 0, 4, 9, 14, 19, 24 and 29: a label under each bar would not fit, and this
        // choice includes both the first day and today.
        if (d % 5 == 4 || d == 0) {
            // Drops the five characters of the year and its dash. substr throws if DayText ever
            // returns fewer than five.
            const std::string label = DayText(first + d).substr(5);  // MM-DD
            out += "<text x=\"" + Number(kLeft + slot * d + slot / 2) + "\" y=\"" +
                   std::to_string(kHeight - kBottom + 16) + "\" text-anchor=\"middle\">" + EscapeHtml(label) +
                   "</text>\n";
        }
    }
    out += "<text x=\"" + Number(kLeft + plotWidth / 2) + "\" y=\"" + std::to_string(kHeight - 6) +
           "\" text-anchor=\"middle\">day (UTC)</text>\n";
    // Legend, newest version first.
    int row = 0;
    const auto legend = [&](const std::string& label, const char* colour) {
        // Each entry moves 18 units down. `row` is shared by the calls through the capture, so the
        // order of the calls is the order in the legend.
        const int ly = kTop + 4 + row * 18;
        out += "<rect x=\"" + std::to_string(kWidth - kRight + 16) + "\" y=\"" + std::to_string(ly) +
               "\" width=\"12\" height=\"12\" fill=\"" + colour + "\"/>\n";
        out += "<text x=\"" + std::to_string(kWidth - kRight + 34) + "\" y=\"" + std::to_string(ly + 10) + "\">" +
               EscapeHtml(label) + "</text>\n";
        ++row;
    };
    // The test comes before the decrement, so the unsigned index reaches 0 without wrapping and an
    // empty list is skipped.
    for (std::size_t s = shown.size(); s-- > 0;) legend("upgrade " + std::to_string(shown[s]), kColours[s]);
    if (older) legend("older", kColours[kMaxSeries - 1]);
    // The axes are still drawn for a product without data, and this text explains the empty plot.
    if (series == 0) {
        out += "<text x=\"" + Number(kLeft + plotWidth / 2) + "\" y=\"" + Number(kTop + plotHeight / 2) +
               "\" text-anchor=\"middle\">no installations heard from yet</text>\n";
    }
    out += "</svg>\n";
    return out;
}

namespace {

// "3 h 10 min", "45 s".
std::string DurationText(std::int64_t seconds) {
    // Shows the two largest units and cuts off the rest without rounding: 90000 s gives "1 d 1 h",
    // and so does 90059 s.
    if (seconds >= 86400)
        return std::to_string(seconds / 86400) + " d " + std::to_string(seconds % 86400 / 3600) + " h";
    if (seconds >= 3600) return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) + " min";
    if (seconds >= 60) return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
    return std::to_string(seconds) + " s";
}

}  // namespace

// Describes a ramp in one line of plain text: its step, the time to the next one, the verdict on
// the reports so far, and the previous release for comparison. The release must have a ramp, which
// is dereferenced unchecked. `verdict` and `figures` may be null: the first then reads as "not
// judged yet", the second leaves out the comparison.
std::string RampStateText(const Release& release, const Verdict* verdict, const FiguresReport* figures,
                          std::uint8_t product, std::int64_t now) {
    const Ramp& ramp = *release.ramp;
    std::string text;
    const std::size_t step = RampStep(ramp, now);
    if (ramp.halted) {
        // A recorded reason replaces the whole phrase, so the percentage then appears only if the
        // reason mentions it.
        text = ramp.haltReason.empty() ? "halted at " + std::to_string(ramp.steps[step]) + " %" : ramp.haltReason;
    } else {
        text = "at " + std::to_string(ramp.steps[step]) + " % (step " + std::to_string(step + 1) + " of " +
               std::to_string(ramp.steps.size()) + ")";
        if (step + 1 < ramp.steps.size()) {
            // A resumed ramp counts its steps from the moment and the step at which it was
            // resumed, any other from its publication and step 0. Published at 1000000 with steps
            // of 86400 s, step 1 ends at 1000000 + 2 * 86400 = 1172800; at 1100000 that leaves
            // 72800 s, shown as "20 h 13 min".
            const std::int64_t start = ramp.resumed ? ramp.resumedAt : ramp.publishedAt;
            const std::size_t first = ramp.resumed ? ramp.resumedStep : 0;
            const std::int64_t next =
                std::max(start, std::int64_t{0}) + static_cast<std::int64_t>(step + 1 - first) * ramp.stepSeconds;
            // Before the start the wait is counted from the start, so it shows no more than the
            // planned step length; the outer max keeps it from going negative.
            text += ", " + std::to_string(ramp.steps[step + 1]) + " % in " +
                    DurationText(std::max<std::int64_t>(next - std::max(now, start), 0));
        }
        if (verdict == nullptr) {
            text += "; not judged yet";
        } else if (!verdict->judged) {
            text += "; unjudged so far: " + std::to_string(verdict->installations) + " of the " +
                    std::to_string(ramp.haltMinReports) + " installations needed";
        } else {
            text += "; " + VerdictText(*verdict);
        }
        text += "; limit " + ShareLimitText(ramp.haltAboveBasisPoints);
    }
    if (ramp.resumed && !ramp.halted) text += "; resumed, judging the reports since";
    if (verdict != nullptr && verdict->unverifiedCounted && verdict->installations > 0 && !ramp.halted) {
        text += "; reports without a mark count once per network";
    }
    // The maker's yardstick: how the release before this one fared in the field.
    if (figures != nullptr) {
        // Stops at the first older version of this product that has reports, so the order in which
        // RecentReleaseOutcomes returns the releases decides which one is named.
        for (const ReleaseOutcomes& previous : RecentReleaseOutcomes(figures->outcomes)) {
            if (previous.product != product || previous.upgradeVersion == kOtherVersion ||
                previous.upgradeVersion >= release.upgradeVersion || previous.reports == 0) {
                continue;
            }
            std::uint64_t failed = 0;
            for (const OutcomeFigures& o : previous.outcomes) failed += IsFailureOutcome(o.code) ? o.reports : 0;
            text += "; the previous release (upgrade " + std::to_string(previous.upgradeVersion) +
                    "): " + ShareText(failed, previous.reports) + " of " + std::to_string(previous.reports) +
                    " reports failed";
            break;
        }
    }
    return text;
}

std::string RenderStatusPage(const StatusPageInput& input) {
    const FiguresReport& f = input.figures;
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>mivora-updated status</title>\n<style>\n"
        "body{font:14px sans-serif;margin:24px;color:#222;background:#fff}\n"
        "table{border-collapse:collapse;margin:8px 0 20px}\n"
        "th,td{border:1px solid #ccc;padding:4px 10px;text-align:left}\n"
        "th{background:#f2f2f2}td.n{text-align:right}\n"
        "p.note{color:#555}\ntr.failed td{background:#fbeaea}\np.failure{font-weight:bold}\n</style>\n</head>\n<body>\n<h1>mivora-updated</h1>\n";
    char when[48];
    // The remainder of the day gives the hour and the remainder of the hour the minutes:
    // 1700000000 leaves 80000 s of its day, which is 22:13. The buffer would hold two long long
    // values of any size.
    std::snprintf(when, sizeof when, "%02lld:%02lld", static_cast<long long>(input.now % 86400 / 3600),
                  static_cast<long long>(input.now % 3600 / 60));
    out += "<p>As of " + EscapeHtml(DayText(input.now / 86400)) + " " + when + " UTC.</p>\n";

    out += "<h2>Published releases</h2>\n";
    if (input.releases.empty()) {
        out += "<p>Nothing is published.</p>\n";
    } else {
        out +=
            "<table>\n<tr><th>product</th><th>upgrade version</th><th>example version</th><th>update mode</th>"
            "<th>FTP server</th><th>rollout share</th><th>testers</th><th>active (30 days)</th><th>offered</th>"
            "<th>updated</th></tr>\n";
        for (const auto& [product, release] : input.releases) {
            // Stays null when there are no figures for the product; the cells then show "-", which
            // differs from a counted 0.
            const RolloutFigures* rollout = nullptr;
            for (const RolloutFigures& r : f.rollouts) {
                if (r.product == product) rollout = &r;
            }
            std::string servers;
            for (const Mirror& mirror : MirrorsOf(release)) {
                // The weight is shown only when the release lists more than one mirror, since it
                // says nothing about a single server.
                servers += (servers.empty() ? "" : ", ") + DottedAddress(mirror.address) + ":" +
                           std::to_string(mirror.port) +
                           (release.mirrors.size() > 1 ? " (weight " + std::to_string(mirror.weight) + ")" : "");
            }
            out += "<tr>";
            Cell(out, std::to_string(product), true);
            Cell(out, std::to_string(release.upgradeVersion), true);
            Cell(out, std::to_string(release.exampleVersion), true);
            Cell(out, std::to_string(release.updateMode), true);
            Cell(out, servers);
            Cell(out, std::to_string(OfferedPercent(release, input.now)) + " %" + (release.ramp ? " (ramp)" : ""),
                 true);
            Cell(out, std::to_string(release.testers.size()), true);
            Cell(out, rollout != nullptr ? std::to_string(rollout->active) : "-", true);
            Cell(out, rollout != nullptr ? std::to_string(rollout->offered) : "-", true);
            Cell(out, rollout != nullptr ? std::to_string(rollout->updated) : "-", true);
            out += "</tr>\n";
        }
        out += "</table>\n";
        out +=
            "<p class=\"note\">Offered: active installations the rollout reaches. Updated: those of them that "
            "report the release's upgrade version.</p>\n";
        for (const auto& [product, release] : input.releases) {
            // The fallback is checked along with the release because installations outside the
            // rollout are offered it. It is null when there is none, hence the test before use.
            for (const Release* offer : {&release, release.fallback.get()}) {
                if (offer == nullptr || offer->folder.Known()) continue;
                out += "<p class=\"note\">Product " + std::to_string(product) + ", upgrade " +
                       std::to_string(offer->upgradeVersion) + (offer == &release ? "" : " (the fallback)") +
                       ": unchecked: published without its signed folder's hashes (<code>publish --folder</code>, "
                       "or <code>manifest_sha256</code> and <code>signature_sha256</code> in the config), so its "
                       "FTP servers are offered without being checked.</p>\n";
            }
        }
        RenderMirrors(input, out);
        bool anyRamp = false;
        for (const auto& [product, release] : input.releases) {
            if (!release.ramp) continue;
            // The heading waits for the first release with a ramp, so a page without ramps has
            // neither heading nor closing note.
            if (!anyRamp) out += "<h2>Ramps</h2>\n";
            anyRamp = true;
            const auto verdict = input.rampVerdicts.find(product);
            out += std::string(release.ramp->halted ? "<p class=\"failure\">" : "<p>") + "Product " +
                   std::to_string(product) + ", upgrade " + std::to_string(release.upgradeVersion) + ": " +
                   EscapeHtml(RampStateText(release, verdict == input.rampVerdicts.end() ? nullptr : &verdict->second,
                                            input.figuresRead ? &f : nullptr, product, input.now)) +
                   "</p>\n";
        }
        if (anyRamp) {
            out +=
                "<p class=\"note\">A ramp climbs one step per step length while its guardrail holds; a halted ramp "
                "stays at its share until the maker resumes it (<code>mivora-updated publish --resume</code>).</p>\n";
        }
    }

    out += "<h2>Active installations</h2>\n";
    if (!input.recording) {
        out +=
            "<p class=\"note\">This server does not record adoption figures (<code>figures</code> is off); what "
            "follows is what the database holds.</p>\n";
    }
    if (!input.figuresRead) {
        // Closes the document here because everything below needs the figures; the releases above
        // remain readable even when the database is not.
        out += "<p>The figures cannot be read: " + EscapeHtml(input.figuresError) + "</p>\n</body>\n</html>\n";
        return out;
    }
    out += "<table>\n<tr><th>heard from within</th><th>1 day</th><th>7 days</th><th>30 days</th></tr>\n<tr>";
    Cell(out, "all installations");
    Cell(out, std::to_string(f.total.day), true);
    Cell(out, std::to_string(f.total.week), true);
    Cell(out, std::to_string(f.total.month), true);
    out += "</tr>\n";
    for (const OsFigures& os : f.byOs) {
        out += "<tr>";
        Cell(out, OsName(os.osCode));
        Cell(out, std::to_string(os.active.day), true);
        Cell(out, std::to_string(os.active.week), true);
        Cell(out, std::to_string(os.active.month), true);
        out += "</tr>\n";
    }
    out += "</table>\n";

    RenderOutcomes(f, out);

    out += "<h2>Adoption by upgrade version, last 30 days</h2>\n";
    // Joins the published products with those that have figures: a new release gets its empty
    // chart, and a product no longer published keeps its history. The set also removes duplicates
    // and sorts the charts by product.
    std::set<std::uint8_t> products;
    for (const auto& entry : input.releases) products.insert(entry.first);
    for (const DayFigures& d : f.days) products.insert(d.product);
    if (products.empty()) out += "<p>No installations heard from yet.</p>\n";
    for (const std::uint8_t product : products) {
        out += "<h3>Product " + std::to_string(product) + "</h3>\n";
        out += RenderAdoptionChart(f.days, product, input.now / 86400);
    }
    out += "</body>\n</html>\n";
    return out;
}

}  // namespace mivora
