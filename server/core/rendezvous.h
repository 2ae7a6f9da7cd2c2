// Which of a release's mirrors an installation is sent to: weighted rendezvous hashing.
//
// Each (installation, mirror) pair draws u in (0, 1) from a stable hash of the identifier and the
// mirror's address; the mirror's score is -weight / ln(u), and the highest score wins. So an
// installation keeps its mirror while that mirror stays usable (a download cut yesterday resumes on
// the same server), mirrors get installations in proportion to their weights, and when one mirror is
// left out only the installations it had move, each to where its next-best score is. Every server of
// a fleet computes the same choice from the same facts, with nothing shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "server/core/mirrors.h"

namespace mivora {

// u for the pair, strictly between 0 and 1.
double RendezvousDraw(std::uint32_t identifier, const std::array<std::uint8_t, 4>& address);

// The index in `mirrors` of the mirror `identifier` goes to among those `usable` says yes to (same
// length as `mirrors`); nullopt when none is usable.
std::optional<std::size_t> ChooseMirror(std::uint32_t identifier, const std::vector<Mirror>& mirrors,
                                        const std::vector<bool>& usable);
// The same with bit i of `usable` for mirrors[i] (a release has at most kMaxMirrors): what a poll uses,
// without allocating.
std::optional<std::size_t> ChooseMirror(std::uint32_t identifier, const std::vector<Mirror>& mirrors,
                                        std::uint32_t usable);

}  // namespace mivora
