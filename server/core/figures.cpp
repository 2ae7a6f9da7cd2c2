/*
 * Gathers what clients report in bounded in-memory tables and works out the counts that follow
 * from it. Sightings, outcome reports and votes each go through a Note, which merges into a held
 * entry or adds a new one below the limit, and a Take, which hands over what was gathered and
 * leaves the table empty. CountDay then turns a sighting and its stored row into changes of the
 * daily counts, and RolloutTally sums installations per released product. Nothing here locks, so a
 * table shared between threads needs its caller to serialise access.
 */
#include "server/core/figures.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "server/core/rollout.h"
#include "wire/outcome.h"

namespace mivora {

// Product and client version come from `later` without a look at the times, so callers should pass
// sightings in the order they arrived. The optional fields change only when `later` carries them:
// a register followed by a poll ends up with both OS code and upgrade version.
void MergeSighting(Sighting& into, const Sighting& later) {
    into.product = later.product;
    into.clientVersion = later.clientVersion;
    if (later.hasOsCode) {
        into.hasOsCode = true;
        into.osCode = later.osCode;
    }
    if (later.hasUpgradeVersion) {
        into.hasUpgradeVersion = true;
        into.upgradeVersion = later.upgradeVersion;
    }
    into.firstSeen = std::min(into.firstSeen, later.firstSeen);
    into.lastSeen = std::max(into.lastSeen, later.lastSeen);
}

bool SightingTable::Note(std::uint32_t identifier, const Sighting& seen) {
    const auto found = m_pending.find(identifier);
    if (found != m_pending.end()) {
        MergeSighting(found->second, seen);
        return true;
    }
    // Checked after the lookup, so a full table still merges sightings of installations it already
    // holds.
    if (m_pending.size() >= m_limit) return false;
    m_pending.emplace(identifier, seen);
    return true;
}

SightingBatch SightingTable::Take() {
    SightingBatch taken;
    taken.swap(m_pending);
    return taken;
}

void CountDay(const StoredSighting* before, const Sighting& now, DayCounts& counts) {
    // Whole days since 1970: second 86399 is day 0, second 86400 is day 1.
    const std::int64_t day = now.lastSeen / kSecondsPerDay;
    bool hasVersion = now.hasUpgradeVersion;
    std::uint16_t version = now.upgradeVersion;
    // A register carries no upgrade version, so the stored one stands in and the installation
    // still counts for the day.
    if (!hasVersion && before != nullptr && before->hasUpgradeVersion) {
        hasVersion = true;
        version = before->upgradeVersion;
    }
    if (!hasVersion) return;
    if (before != nullptr) {
        const std::int64_t beforeDay = before->lastSeen / kSecondsPerDay;
        if (beforeDay > day) return;  // a late batch; the day it belongs to was counted already
        if (beforeDay == day && before->hasUpgradeVersion) {
            // With a row of product 1, version 5 from the same day, a sighting of version 6 gives
            // -1 for version 5 and +1 for version 6. A row without a version was not counted, so
            // it skips this block and gets just the +1.
            if (before->product == now.product && before->upgradeVersion == version) return;
            // Counted today under another version: moved to this one.
            counts[DayKey{day, before->product, before->upgradeVersion}] -= 1;
        }
    }
    counts[DayKey{day, now.product, version}] += 1;
}

RolloutTally::RolloutTally(const ReleaseTable& releases, FiguresReport& report) : m_report(report) {
    for (const auto& [product, release] : releases) {
        // A position, not a pointer, because a later push_back may move the elements.
        m_index[product] = m_report.rollouts.size();
        RolloutFigures figures;
        figures.product = product;
        figures.release = release;
        m_report.rollouts.push_back(figures);
    }
}

// Expects one call per installation, as repeats are not detected. The counts narrow step by step:
// an installation outside the rollout adds to `active` alone, even if it already has the release's
// version.
void RolloutTally::Add(std::uint8_t product, std::uint32_t identifier, bool hasUpgradeVersion,
                       std::uint16_t upgradeVersion) {
    const auto found = m_index.find(product);
    if (found == m_index.end()) return;
    RolloutFigures& figures = m_report.rollouts[found->second];
    ++figures.active;
    if (!IsInRollout(figures.release, product, identifier)) return;
    ++figures.offered;
    if (hasUpgradeVersion && upgradeVersion == figures.release.upgradeVersion) ++figures.updated;
}

std::uint8_t CountedOutcomeCode(std::uint8_t code) { return code <= kLastKnownOutcome ? code : kOtherOutcomeCode; }

void OfferedVersions::Add(const ReleaseTable& releases) {
    for (const auto& [product, release] : releases) {
        m_offered.insert(static_cast<std::uint32_t>(product) << 16 | release.upgradeVersion);
        if (release.fallback)
            m_offered.insert(static_cast<std::uint32_t>(product) << 16 | release.fallback->upgradeVersion);
    }
}

std::int32_t OfferedVersions::CountedVersion(std::uint8_t product, std::uint16_t version) const {
    return m_offered.count(static_cast<std::uint32_t>(product) << 16 | version) != 0 ? version : kOtherVersion;
}

namespace {

// One integer per key, so that counting a report is one hash lookup: the version is shifted up by one
// to make kOtherVersion 0.
std::uint64_t PackOutcome(std::uint8_t product, std::int32_t version, std::uint8_t code) {
    // A version plus one is at most 65536 and fits the 24 bits between code and product. Product
    // 1, version 5, code 2 gives 1 << 32 | 6 << 8 | 2.
    return static_cast<std::uint64_t>(product) << 32 | static_cast<std::uint64_t>(version + 1) << 8 | code;
}

}  // namespace

bool OutcomeTable::Note(std::uint8_t product, std::int32_t version, std::uint8_t code) {
    const std::uint64_t key = PackOutcome(product, version, code);
    const auto found = m_pending.find(key);
    if (found != m_pending.end()) {
        ++found->second;
        return true;
    }
    if (m_pending.size() >= m_limit) return false;
    m_pending.emplace(key, 1);
    return true;
}

OutcomeCounts OutcomeTable::Take() {
    OutcomeCounts counts;
    for (const auto& [key, reports] : m_pending) {
        const auto product = static_cast<std::uint8_t>(key >> 32);
        // Undoes PackOutcome: a stored 6 becomes version 5 again, a stored 0 becomes
        // kOtherVersion.
        const auto version = static_cast<std::int32_t>((key >> 8) & 0xFFFFFF) - 1;
        const auto code = static_cast<std::uint8_t>(key);
        counts[OutcomeKey{product, version, code}] += reports;
    }
    m_pending.clear();
    return counts;
}

bool IsFinalOutcome(std::uint8_t code) {
    return code == static_cast<std::uint8_t>(UpgradeOutcome::Upgraded) ||
           code == static_cast<std::uint8_t>(UpgradeOutcome::Downloaded);
}

// Equal times let `later` win. A held final vote stays whatever the times say.
void MergeVote(Vote& into, const Vote& later) {
    if (into.final || later.reportedAt < into.reportedAt) return;
    into = later;
}

bool VoteTable::Note(const VoteKey& key, const Vote& vote) {
    const auto found = m_pending.find(key);
    if (found != m_pending.end()) {
        MergeVote(found->second, vote);
        return true;
    }
    if (m_pending.size() >= m_limit) return false;
    m_pending.emplace(key, vote);
    return true;
}

VoteBatch VoteTable::Take() {
    VoteBatch taken;
    taken.swap(m_pending);
    return taken;
}

}  // namespace mivora
