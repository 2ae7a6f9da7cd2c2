// What to fetch of an upgrade package, decided from facts alone: the judged manifest, what the
// Patch folder holds under each name it lists, and the signed delta index when there is one. The
// looking (opening, sizing and hashing the files here, fetching the index) is the fetch's
// (upgrade/fetch_win.h, upgrade/delta_fetch_win.h); the choice is made here, so that every rule of
// it can be read in one place and tested without a folder or a server.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/delta_index.h"
#include "wire/manifest.h"

namespace mivora {

// What the folder holds under one listed name.
struct CopyHere {
    enum class State {
        Matches,     // the entry's size and SHA-256: kept
        Missing,     // nothing here that could be opened
        Unreadable,  // opened, but its size or its bytes could not be read
        Stale,       // another file: `size` and, when taken, `sha256` say which
    };
    State state = State::Missing;
    uint64_t size = 0;
    // Taken only of a size some delta for the file starts from (DeltaStartsFrom): a copy no delta
    // can start from is not worth reading.
    std::optional<std::array<uint8_t, 32>> sha256;
};

// Whether the index offers any delta for `target`, and whether one starts from a copy of `size`
// bytes: the questions that say how far a copy here is worth looking at.
bool DeltaOffered(const DeltaIndex& index, const ManifestEntry& target);
bool DeltaStartsFrom(const DeltaIndex& index, const ManifestEntry& target, uint64_t size);

// The delta that makes `target` from the copy here, or null with why in `reason`: none offered,
// no copy, an unreadable one, or a copy no delta starts from (by size, then SHA-256). The first
// the index lists wins.
const DeltaEntry* ChooseDelta(const DeltaIndex& index, const ManifestEntry& target, const CopyHere& copy,
                              std::string& reason);

// One listed file the folder lacks: by `delta` when one is chosen, otherwise whole, with why.
struct FetchStep {
    const ManifestEntry* entry = nullptr;
    const DeltaEntry* delta = nullptr;
    std::string reason;
};

struct FetchPlan {
    std::size_t kept = 0;           // listed files already matching in the folder
    std::vector<FetchStep> deltas;  // in the manifest's order
    std::vector<FetchStep> whole;   // in the manifest's order, each with why no delta
    uint64_t bytesToFetch = 0;      // each delta's size, the whole file's where none is used
};

// Whether the folder lacks any file `manifest` lists (one fact in `here` per listed file, in its
// order; a file with none is lacking): only then is the delta index worth fetching.
bool LacksAny(const Manifest& manifest, const std::vector<CopyHere>& here);

// The plan for `manifest`, given `here` (one per listed file, in the manifest's order) and the
// index (null when there is none to use, with why in `noIndex`). Entries point into `manifest`
// and `index`, which must outlive the plan.
FetchPlan PlanFetch(const Manifest& manifest, const std::vector<CopyHere>& here, const DeltaIndex* index,
                    const std::string& noIndex);

}  // namespace mivora
