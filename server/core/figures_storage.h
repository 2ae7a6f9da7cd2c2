// Where the adoption figures are kept: the same database as the grants (SQLite or PostgreSQL). The ramps
// that the outcome reports steer are kept through their own interface (ramp_control.h).
#pragma once

#include <cstdint>
#include <string>

#include "server/core/figures.h"
#include "server/core/figures_report.h"
#include "server/core/release.h"

namespace mivora {

// Where the figures are kept: the same database as the grants.
class FiguresStorage {
public:
    virtual ~FiguresStorage() = default;
    // Stores the batch; sightings of identifiers that were never granted are left out. False with
    // `error` set when (some of) it could not be stored.
    virtual bool StoreSightings(const SightingBatch& batch, std::string& error) = 0;
    // Adds the counts to those stored; false with `error` set when they could not be stored (none are).
    virtual bool StoreOutcomes(const OutcomeCounts& counts, std::string& error) = 0;
    // Stores the votes on releases (figures.h), each replacing the voter's stored one unless that one is
    // final or later; false with `error` set when they could not be stored (none are).
    virtual bool StoreVotes(const VoteBatch& votes, std::string& error) = 0;
    // The figures as of `now` (unix seconds), with the rollout state of `releases` and every outcome
    // count stored.
    virtual bool ReadFigures(std::int64_t now, const ReleaseTable& releases, FiguresReport& report,
                             std::string& error) = 0;
    // From another thread, when the server stops: ends a statement waiting on the database and fails
    // the calls after it. A storage whose steps are all short needs nothing.
    virtual void CancelStatements() {}
};

}  // namespace mivora
