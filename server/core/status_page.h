// The status page on the admin listener: the published releases and their rollout, the active
// installations, and adoption by upgrade version over the last 30 days as a chart drawn here in SVG.
// One self-contained HTML document: no scripts, nothing loaded from elsewhere, every text escaped.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "server/core/figures_report.h"
#include "server/core/mirror_states.h"
#include "server/core/ramp.h"
#include "server/core/release.h"

namespace mivora {

struct StatusPageInput {
    std::int64_t now = 0;  // unix seconds
    ReleaseTable releases;
    bool recording = false;    // this server records the figures
    bool figuresRead = false;  // `figures` holds what the database has
    std::string figuresError;  // why not, when not
    FiguresReport figures;
    // The last verdict of this server's guardrail on each ramping product's release.
    std::map<std::uint8_t, Verdict> rampVerdicts;
    // What this server's checks found of the mirrors; absent: it runs no checker.
    std::optional<MirrorStates> mirrorStates;
    // Failure reports set against each mirror (product, address, outcome) and how many in all.
    std::map<std::tuple<std::uint8_t, std::array<std::uint8_t, 4>, std::uint8_t>, std::uint64_t> mirrorFailures;
};

// The releases' mirrors: ready or not and why, when last checked, the share of installations each is
// given now, and the failures reported against it.
void RenderMirrors(const StatusPageInput& input, std::string& out);

std::string EscapeHtml(std::string_view text);

// Installations per day of `product` by upgrade version, stacked, for the 30 days up to `today` (days
// since 1970-01-01).
std::string RenderAdoptionChart(const std::vector<DayFigures>& days, std::uint8_t product, std::int64_t today);

// A ramp's state in words: "halted at 5 %: ...", "at 5 % (step 2 of 5), 20 % in 3 h 10 min; ...".
std::string RampStateText(const Release& release, const Verdict* verdict, const FiguresReport* figures,
                          std::uint8_t product, std::int64_t now);

std::string RenderStatusPage(const StatusPageInput& input);

}  // namespace mivora
