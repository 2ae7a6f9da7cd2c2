// Adoption figures, the arithmetic: sightings of installations merged per installation, the per-day
// counts they change, and the rollout tally of a report. What records them (server/work/figures_recorder.h)
// and where they are stored (the stores behind FiguresStorage) live elsewhere.
//
// Only non-zero identifiers are noted (a poll's identifier is whatever the client claims), and the
// stores keep a row only for an identifier found among the granted ones, so made-up identifiers grow
// neither the memory nor the tables.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "server/core/figures_report.h"
#include "server/core/release.h"

namespace mivora {

constexpr std::int64_t kSecondsPerDay = 86400;

// What one installation showed of itself within one interval.
struct Sighting {
    std::uint8_t product = 0;
    std::array<std::uint8_t, 4> clientVersion{};
    bool hasOsCode = false;  // registers carry it, polls do not
    std::uint8_t osCode = 0;
    bool hasUpgradeVersion = false;  // polls carry it, registers do not
    std::uint16_t upgradeVersion = 0;
    std::int64_t firstSeen = 0;  // unix seconds
    std::int64_t lastSeen = 0;
};

// Keyed by installation identifier.
using SightingBatch = std::unordered_map<std::uint32_t, Sighting>;

// Folds a later sighting of the same installation into `into`: the latest product, client version,
// OS code and upgrade version it reported, the earliest and latest time.
void MergeSighting(Sighting& into, const Sighting& later);

// The loop's table of installations heard from since the last hand-over.
class SightingTable {
public:
    explicit SightingTable(std::size_t limit) : m_limit(limit) {}
    // False when the installation was dropped: new, and the table holds `limit` already.
    bool Note(std::uint32_t identifier, const Sighting& seen);
    SightingBatch Take();
    std::size_t Size() const { return m_pending.size(); }
    bool Holds(std::uint32_t identifier) const { return m_pending.count(identifier) != 0; }

private:
    std::size_t m_limit;
    SightingBatch m_pending;
};

// An installation's row as stored before a batch is written.
struct StoredSighting {
    std::int64_t lastSeen = 0;
    std::uint8_t product = 0;
    bool hasUpgradeVersion = false;
    std::uint16_t upgradeVersion = 0;
};

// Installations counted per UTC day, product and upgrade version: day (days since 1970-01-01),
// product, upgrade version -> change of the count.
using DayKey = std::tuple<std::int64_t, std::uint8_t, std::uint16_t>;
using DayCounts = std::map<DayKey, std::int64_t>;

// The change to the per-day counts that storing `now` over `before` (nullptr: a new row) makes. An
// installation counts once per day, under the upgrade version it reported last that day; one that has
// not polled yet (upgrade version unknown) is not counted.
void CountDay(const StoredSighting* before, const Sighting& now, DayCounts& counts);

// Fills report.rollouts from the active installations of each released product, each given to `add`
// as (product, identifier, has upgrade version, upgrade version); the shared part of both stores.
class RolloutTally {
public:
    RolloutTally(const ReleaseTable& releases, FiguresReport& report);
    void Add(std::uint8_t product, std::uint32_t identifier, bool hasUpgradeVersion, std::uint16_t upgradeVersion);

private:
    FiguresReport& m_report;
    std::map<std::uint8_t, std::size_t> m_index;  // product -> place in m_report.rollouts
};

// Outcome reports (wire/outcome.h) counted per product, upgrade version and outcome. A report names any
// version and any code it likes, so both are folded into a bounded set before they are counted: a version
// this server never offered for the product counts as kOtherVersion, a code it does not know as
// kOtherOutcomeCode.
using OutcomeKey = std::tuple<std::uint8_t, std::int32_t, std::uint8_t>;  // product, version, code
using OutcomeCounts = std::map<OutcomeKey, std::uint64_t>;

// The code an outcome is counted under: its own, or kOtherOutcomeCode for one newer than this server.
std::uint8_t CountedOutcomeCode(std::uint8_t code);

// The upgrade versions this server has offered per product since it started: every release and fallback
// it has served. It only grows, by one entry per publish, so it bounds the versions counted.
class OfferedVersions {
public:
    void Add(const ReleaseTable& releases);
    // `version`, or kOtherVersion when it was never offered for `product`.
    std::int32_t CountedVersion(std::uint8_t product, std::uint16_t version) const;

private:
    std::unordered_set<std::uint32_t> m_offered;  // product << 16 | version
};

// The loop's count of outcome reports since the last hand-over. Keys are already folded (above), so
// the table stays small; the limit is a second guard, past which reports are dropped.
class OutcomeTable {
public:
    explicit OutcomeTable(std::size_t limit) : m_limit(limit) {}
    // False when the report was dropped: a new key, and the table holds `limit` already.
    bool Note(std::uint8_t product, std::int32_t version, std::uint8_t code);
    OutcomeCounts Take();
    bool Empty() const { return m_pending.empty(); }

private:
    std::size_t m_limit;
    std::unordered_map<std::uint64_t, std::uint64_t> m_pending;
};

// One installation's vote on a release (server/core/ramp.h: NetworkVotes): its latest report, unless an
// earlier one was final. A poll without a mark votes for its network instead of its installation, so that
// one network has one such vote.
struct VoteKey {
    std::uint8_t product = 0;
    std::uint16_t upgradeVersion = 0;
    bool verified = true;
    std::uint32_t voter = 0;  // the installation; for an unmarked vote, the network

    bool operator==(const VoteKey& o) const {
        return product == o.product && upgradeVersion == o.upgradeVersion && verified == o.verified && voter == o.voter;
    }
};
struct VoteKeyHash {
    std::size_t operator()(const VoteKey& k) const {
        return std::hash<std::uint64_t>()((std::uint64_t{k.product} << 49) | (std::uint64_t{k.upgradeVersion} << 33) |
                                          (std::uint64_t{k.verified} << 32) | k.voter);
    }
};
struct Vote {
    std::uint32_t network = 0;  // the client's IPv4 /24 (address >> 8)
    std::uint8_t code = 0;      // already folded (CountedOutcomeCode)
    bool final = false;         // `upgraded` or `downloaded`: a later report never replaces it
    std::int64_t reportedAt = 0;
};
using VoteBatch = std::unordered_map<VoteKey, Vote, VoteKeyHash>;

// True for the outcomes that end an installation's vote on a release: once it upgraded or downloaded, a
// replayed failure from before must not undo that.
bool IsFinalOutcome(std::uint8_t code);

// The network a client address belongs to for the guardrail: its IPv4 /24.
inline std::uint32_t NetworkOf(std::uint32_t clientAddress) { return clientAddress >> 8; }

// Folds `later` into `into` by the rule above: the latest report, unless the one held is final.
void MergeVote(Vote& into, const Vote& later);

// The loop's votes since the last hand-over, merged per voter and bounded as the sightings are.
class VoteTable {
public:
    explicit VoteTable(std::size_t limit) : m_limit(limit) {}
    // False when the vote was dropped: a new voter, and the table holds `limit` already.
    bool Note(const VoteKey& key, const Vote& vote);
    VoteBatch Take();
    bool Empty() const { return m_pending.empty(); }

private:
    std::size_t m_limit;
    VoteBatch m_pending;
};

}  // namespace mivora
