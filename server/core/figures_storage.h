// Where the adoption figures are kept: the same database as the grants (SQLite or PostgreSQL).
#pragma once

#include <cstdint>
#include <string>

#include "server/core/figures.h"
#include "server/core/figures_report.h"
#include "server/core/ramp.h"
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
    // The figures as of `now` (unix seconds), with the rollout state of `releases` and every outcome
    // count stored.
    virtual bool ReadFigures(std::int64_t now, const ReleaseTable& releases, FiguresReport& report,
                             std::string& error) = 0;
    // The reports about one release that its ramp's guardrail judges: those stored, less those counted
    // when the maker last resumed it.
    virtual bool ReadRampTally(std::uint8_t product, std::uint16_t upgradeVersion, OutcomeTally& tally,
                               std::string& error) = 0;
    // Halts the ramp of `upgradeVersion` of `product` at `step` unless it is halted already (by another
    // server, or the maker) or the product has another release by now; `written` says whether this call
    // halted it.
    virtual bool WriteHalt(std::uint8_t product, std::uint16_t upgradeVersion, std::size_t step,
                           const std::string& reason, bool& written, std::string& error) = 0;
    // Where the releases come from the config file: fills in each ramp's published time (when this store
    // first saw that upgrade version with a ramp; `now` for one seen first now), halt and resume, as kept
    // in the database. Where the database holds the releases, their rows carry all that already.
    virtual bool KeepRampStates(ReleaseTable& /*releases*/, std::int64_t /*now*/, std::string& /*error*/) {
        return true;
    }
    // The maker's resume of a ramp kept here (see KeepRampStates): the halted step starts anew at `now`,
    // and the reports stored so far (`setAside`) are no longer judged. False with `error` set when the
    // ramp is not halted.
    virtual bool WriteResume(std::uint8_t /*product*/, std::uint16_t /*upgradeVersion*/, std::int64_t /*now*/,
                             std::size_t& /*step*/, std::uint64_t& /*setAside*/, std::string& error) {
        error = "ramps kept with the releases are resumed with mivora-updated publish --resume";
        return false;
    }
    // From another thread, when the server stops: ends a statement waiting on the database and fails
    // the calls after it. A storage whose steps are all short needs nothing.
    virtual void CancelStatements() {}
};

}  // namespace mivora
