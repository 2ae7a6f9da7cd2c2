// What the mirror checker last found of each mirror of each offered version, and the choice of a
// ready one for a poll.
//
// A release published with its folder's hashes is offered only from mirrors a check found ready; one
// published without them is offered from all its mirrors, unchecked, as before there were checks.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "server/core/mirrors.h"
#include "server/core/release.h"
#include "wire/packet.h"

namespace mivora {

struct MirrorCheck {
    bool ready = false;
    std::string reason;          // why not, in words; empty when ready
    std::int64_t checkedAt = 0;  // unix seconds the check ended
};

// Keyed by (product, upgrade version), then by the mirror's address. A mirror not listed has not been
// checked yet, and is not ready.
using MirrorChecks = std::map<std::array<std::uint8_t, 4>, MirrorCheck>;
using MirrorStates = std::map<std::pair<std::uint8_t, std::uint16_t>, MirrorChecks>;

// What /metrics says of the mirrors.
struct MirrorMetrics {
    bool checking = false;  // this server runs the checker
    MirrorStates states;
    double checkSecondsSum = 0;
    std::uint64_t checks = 0;
    // Failure reports set against a mirror: (product, mirror address, outcome code) -> reports.
    std::map<std::tuple<std::uint8_t, std::array<std::uint8_t, 4>, std::uint8_t>, std::uint64_t> failures;
};

// Whether the outcome a poll reports counts against the mirror it names rather than against the release:
// a failure reported while moving on (the launcher tries another mirror, and reports how that run ends
// at its next start), or a login or download failure on a mirror that a check has found not ready since
// (so nobody is sent there any more). Nothing else is excused: a refused file or signature in a report
// not flagged as moving on always counts against the release, so a bad release still halts and no
// mirror can hide it.
bool ReportSetAgainstMirror(const PollRequest& poll, const MirrorStates& states);

// The mirror_* series of /metrics.
void RenderMirrorMetrics(const MirrorMetrics& metrics, std::string& out);

// True when `mirror` of `offer` (a release or its fallback) may be offered: it is unchecked, or a check
// found it ready.
bool MirrorUsable(const MirrorStates& states, std::uint8_t product, const Release& offer, const Mirror& mirror);

// The mirror of `offer` that `identifier` is sent to (weighted rendezvous over the usable mirrors), never
// the one at `avoid` (an installation moving on from it; all zero: none); nullopt when none is left.
std::optional<Mirror> ChooseOfferedMirror(const MirrorStates& states, std::uint8_t product, const Release& offer,
                                          std::uint32_t identifier, const std::array<std::uint8_t, 4>& avoid);

// True while `offer` has a mirror that may be offered.
bool HasUsableMirror(const MirrorStates& states, std::uint8_t product, const Release& offer);

}  // namespace mivora
