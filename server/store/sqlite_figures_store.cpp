/*
 * Writes sightings, upgrade outcomes and votes to the shared SQLite file, and reads installations,
 * outcomes and day counts back as one report. Each write takes the connection behind any waiting
 * grant batch, gives up if the database was abandoned, prepares what it needs and runs inside a
 * transaction that a failing step rolls back. Sightings update both the installation rows and the
 * adoption counts by day, so the old row is read before the new one is written. The prepared
 * statements stay in the object between calls and are used only while the lock is held.
 */
#include "server/store/sqlite_figures_store.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <tuple>

namespace mivora {
namespace {

// Rows of figures per transaction, and per step of a read: a register that arrives meanwhile waits for
// one such step at most.
constexpr int kSightingsPerCommit = 2000;
// Serves both as the LIMIT of a read step and as the test for another step, so the two cannot
// drift apart.
constexpr int kRowsPerRead = 5000;

// Only identifiers that were granted get a row (the join), and the OS code comes from the register
// when the sighting has none.
constexpr const char* kStoreInstallation =
    "INSERT INTO installations (identifier, product, os_code, client_version, upgrade_version, first_seen, last_seen)"
    " SELECT ?1, ?2, coalesce(?3, os_code), ?4, ?5, ?6, ?7 FROM grants WHERE identifier = ?1"
    " ON CONFLICT (identifier) DO UPDATE SET product = excluded.product, os_code = excluded.os_code,"
    "  client_version = excluded.client_version,"
    "  upgrade_version = coalesce(excluded.upgrade_version, installations.upgrade_version),"
    "  first_seen = min(installations.first_seen, excluded.first_seen),"
    "  last_seen = max(installations.last_seen, excluded.last_seen)";

}  // namespace

// Commits the batch in chunks: 4500 sightings make transactions of 2000, 2000 and 500. `next` runs
// on across the chunks. On false only the chunk at work is undone; those committed before it stay
// stored. An empty batch returns true without touching the connection.
bool SqliteFiguresStore::StoreSightings(const SightingBatch& batch, std::string& error) {
    auto next = batch.begin();
    while (next != batch.end()) {
        // Taken anew for each chunk and released at the end of the loop body, which is what lets a
        // grant batch in between two transactions.
        const auto lock = m_database->LockBehindGrants();
        // Asked again for each chunk, because a grant batch that ran since the last one may have
        // failed and abandoned the database.
        if (m_database->Abandoned(error)) return false;
        // BEGIN comes last in the chain, so a statement that fails to prepare returns with no
        // transaction left open. IMMEDIATE takes the write lock here rather than at the first
        // INSERT.
        if (!m_database->Prepare("SELECT last_seen, product, upgrade_version FROM installations WHERE identifier = ?1",
                                 m_findInstallation, error) ||
            !m_database->Prepare(kStoreInstallation, m_storeInstallation, error) ||
            !m_database->Prepare(
                "INSERT INTO adoption_days (day, product, upgrade_version, installations) VALUES (?1, ?2, ?3, ?4)"
                " ON CONFLICT (day, product, upgrade_version)"
                " DO UPDATE SET installations = adoption_days.installations + excluded.installations",
                m_countDay, error) ||
            !m_database->Execute("BEGIN IMMEDIATE", error)) {
            return false;
        }
        // Fresh for each transaction: the counts are written together with the installation rows
        // they were worked out from, so a rollback drops both and a later chunk does not add them
        // again.
        DayCounts days;
        for (int n = 0; n < kSightingsPerCommit && next != batch.end(); ++n, ++next) {
            const std::uint32_t identifier = next->first;
            const Sighting& seen = next->second;
            sqlite3_stmt* find = m_findInstallation.get();
            sqlite3_bind_int64(find, 1, identifier);
            // The row as it was before this sighting. It has to be read first, since the upsert
            // below overwrites the product and may overwrite the version and the last time seen.
            // Stays empty for an identifier without a row.
            std::optional<StoredSighting> before;
            int stepped = sqlite3_step(find);
            if (stepped == SQLITE_ROW) {
                before.emplace();
                before->lastSeen = sqlite3_column_int64(find, 0);
                before->product = static_cast<std::uint8_t>(sqlite3_column_int(find, 1));
                // A NULL version reads as 0 in the next line, so this flag is what tells no
                // version from version 0. The type is asked before the value is read, as SQLite
                // leaves it undefined after a conversion.
                before->hasUpgradeVersion = sqlite3_column_type(find, 2) != SQLITE_NULL;
                before->upgradeVersion = static_cast<std::uint16_t>(sqlite3_column_int(find, 2));
                // The identifier is unique, so this second step must report the end. Both paths,
                // row found or not, then meet in the one check for SQLITE_DONE.
                stepped = sqlite3_step(find);
            }
            sqlite3_reset(find);
            if (stepped != SQLITE_DONE) {
                error = sqlite3_errmsg(m_database->Connection());
                // The message is copied before the rollback, which runs on the same connection and
                // would replace it.
                return m_database->RollBack();
            }

            char version[20];
            const int versionLength =
                std::snprintf(version, sizeof version, "%u.%u.%u.%u", seen.clientVersion[0], seen.clientVersion[1],
                              seen.clientVersion[2], seen.clientVersion[3]);
            sqlite3_stmt* store = m_storeInstallation.get();
            sqlite3_bind_int64(store, 1, identifier);
            sqlite3_bind_int(store, 2, seen.product);
            // Left unbound the parameter is NULL, and the statement falls back to the OS code in
            // the grant.
            if (seen.hasOsCode) sqlite3_bind_int(store, 3, seen.osCode);
            sqlite3_bind_text(store, 4, version, versionLength, SQLITE_STATIC);
            // Left unbound, a sighting without an upgrade version keeps the one stored earlier
            // instead of erasing it.
            if (seen.hasUpgradeVersion) sqlite3_bind_int(store, 5, seen.upgradeVersion);
            sqlite3_bind_int64(store, 6, seen.firstSeen);
            sqlite3_bind_int64(store, 7, seen.lastSeen);
            stepped = sqlite3_step(store);
            sqlite3_reset(store);
            sqlite3_clear_bindings(store);  // `version` goes out of scope, and NULLs must stay NULL
            if (stepped != SQLITE_DONE) {
                error = sqlite3_errmsg(m_database->Connection());
                return m_database->RollBack();
            }
            // No row changed: an identifier that was never granted.
            if (sqlite3_changes(m_database->Connection()) > 0) CountDay(before ? &*before : nullptr, seen, days);
        }
        // One write per day, product and version, however many sightings of the chunk touched it.
        // The statement adds the change to the stored figure instead of replacing it.
        for (const auto& [key, change] : days) {
            // A change of 0 would leave an existing figure as it is, or insert a row of 0 that
            // ReadFigures filters out again.
            if (change == 0) continue;
            sqlite3_stmt* count = m_countDay.get();
            sqlite3_bind_int64(count, 1, std::get<0>(key));
            sqlite3_bind_int(count, 2, std::get<1>(key));
            sqlite3_bind_int(count, 3, std::get<2>(key));
            sqlite3_bind_int64(count, 4, change);
            const int stepped = sqlite3_step(count);
            sqlite3_reset(count);
            if (stepped != SQLITE_DONE) {
                error = sqlite3_errmsg(m_database->Connection());
                return m_database->RollBack();
            }
        }
        // A COMMIT that fails can leave the transaction open, and the next BEGIN on this
        // connection would then fail too, so it is rolled back.
        if (!m_database->Execute("COMMIT", error)) return m_database->RollBack();
    }
    return true;
}

// The reports are added to the stored ones: 5 stored and 3 passed in make 8. The caller must
// therefore pass only what came in since the last call that returned true. On false nothing was
// added, because all rows share one transaction.
bool SqliteFiguresStore::StoreOutcomes(const OutcomeCounts& counts, std::string& error) {
    // A few dozen rows per interval: one short transaction.
    const auto lock = m_database->LockBehindGrants();
    if (m_database->Abandoned(error)) return false;
    if (!m_database->Prepare("INSERT INTO upgrade_outcomes (product, upgrade_version, outcome, reports)"
                             " VALUES (?1, ?2, ?3, ?4) ON CONFLICT (product, upgrade_version, outcome)"
                             " DO UPDATE SET reports = upgrade_outcomes.reports + excluded.reports",
                             m_countOutcome, error) ||
        !m_database->Execute("BEGIN IMMEDIATE", error)) {
        return false;
    }
    for (const auto& [key, reports] : counts) {
        sqlite3_stmt* count = m_countOutcome.get();
        sqlite3_bind_int(count, 1, std::get<0>(key));
        sqlite3_bind_int(count, 2, std::get<1>(key));
        sqlite3_bind_int(count, 3, std::get<2>(key));
        sqlite3_bind_int64(count, 4, static_cast<sqlite3_int64>(reports));
        const int stepped = sqlite3_step(count);
        sqlite3_reset(count);
        if (stepped != SQLITE_DONE) {
            error = sqlite3_errmsg(m_database->Connection());
            return m_database->RollBack();
        }
    }
    if (m_database->Execute("COMMIT", error)) return true;
    return m_database->RollBack();
}

// Stores the votes in one transaction, all or none. A vote the WHERE clause turns down is no
// error: the step still ends with SQLITE_DONE and the stored row stays. With a vote that is not
// final stored at time 100, one reported at 100 or later replaces it and one from 99 is ignored;
// once a final vote is stored, nothing replaces it.
bool SqliteFiguresStore::StoreVotes(const VoteBatch& votes, std::string& error) {
    const auto lock = m_database->LockBehindGrants();
    if (m_database->Abandoned(error)) return false;
    // A stored vote is replaced by a later one unless it is final; a replaced vote counts again after a
    // resume set it aside.
    if (!m_database->Prepare("INSERT INTO ramp_votes (product, upgrade_version, verified, voter, network, outcome,"
                             " final, reported_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"
                             " ON CONFLICT (product, upgrade_version, verified, voter) DO UPDATE SET"
                             " network = excluded.network, outcome = excluded.outcome, final = excluded.final,"
                             " reported_at = excluded.reported_at, set_aside = 0"
                             " WHERE ramp_votes.final = 0 AND ramp_votes.reported_at <= excluded.reported_at",
                             m_storeVote, error) ||
        !m_database->Execute("BEGIN IMMEDIATE", error)) {
        return false;
    }
    for (const auto& [key, vote] : votes) {
        sqlite3_stmt* store = m_storeVote.get();
        sqlite3_bind_int(store, 1, key.product);
        sqlite3_bind_int(store, 2, key.upgradeVersion);
        sqlite3_bind_int(store, 3, key.verified ? 1 : 0);
        sqlite3_bind_int64(store, 4, key.voter);
        sqlite3_bind_int64(store, 5, vote.network);
        sqlite3_bind_int(store, 6, vote.code);
        sqlite3_bind_int(store, 7, vote.final ? 1 : 0);
        sqlite3_bind_int64(store, 8, vote.reportedAt);
        const int stepped = sqlite3_step(store);
        sqlite3_reset(store);
        if (stepped != SQLITE_DONE) {
            error = sqlite3_errmsg(m_database->Connection());
            return m_database->RollBack();
        }
    }
    if (m_database->Execute("COMMIT", error)) return true;
    return m_database->RollBack();
}

// Fills the report in two parts: a paged pass over the installations, tallied in memory, then the
// outcomes and day counts in one last step. On false the report may be partly filled and is not to
// be used.
bool SqliteFiguresStore::ReadFigures(std::int64_t now, const ReleaseTable& releases, FiguresReport& report,
                                     std::string& error) {
    report = FiguresReport{};
    report.now = now;
    // The three windows slide back from `now` rather than starting at midnight, and their lower
    // bounds are inclusive.
    const std::int64_t day = now - kSecondsPerDay;
    const std::int64_t week = now - 7 * kSecondsPerDay;
    const std::int64_t month = now - 30 * kSecondsPerDay;
    // One pass over the installations active within 30 days, in identifier order, a few thousand rows
    // per step: between two steps the connection is free, and a waiting grant batch goes first. So
    // figures written meanwhile may show in a later part of the pass and not in an earlier one, which
    // the page's rounding never notices; a register never waits for more than one step.
    using VersionKey = std::tuple<std::uint8_t, bool, std::uint16_t>;  // a NULL version first, as SQL sorts
    std::map<VersionKey, ActiveCounts> versions;
    std::map<std::uint8_t, ActiveCounts> systems;
    RolloutTally tally(releases, report);
    // The month needs no test, because the query returns only rows seen within 30 days. The
    // windows nest: an installation last seen three days ago counts for the week and the month but
    // not for the day.
    const auto count = [&](ActiveCounts& counts, std::int64_t lastSeen) {
        counts.day += lastSeen >= day ? 1 : 0;
        counts.week += lastSeen >= week ? 1 : 0;
        ++counts.month;
    };
    // The last identifier read, from which the next step goes on. Seeking past it instead of using
    // an OFFSET means that rows added between two steps cannot shift the pages, so no installation
    // is counted twice. Starting at 0 skips no granted identifier, as numbering begins at 1.
    std::int64_t after = 0;
    for (bool more = true; more;) {
        {
            // Lives only in this inner block, so the connection is free before the loop asks for
            // the next step.
            const auto lock = m_database->LockBehindGrants();
            int rows = 0;
            if (!m_database->Query(
                    "SELECT identifier, product, upgrade_version, os_code, last_seen FROM installations"
                    " WHERE identifier > ?1 AND last_seen >= ?2 ORDER BY identifier LIMIT ?3",
                    {after, month, kRowsPerRead},
                    [&](sqlite3_stmt* row) {
                        ++rows;
                        after = sqlite3_column_int64(row, 0);
                        const auto product = static_cast<std::uint8_t>(sqlite3_column_int(row, 1));
                        const bool hasUpgrade = sqlite3_column_type(row, 2) != SQLITE_NULL;
                        // Rows without a version get 0 here, so that they all fall under one key
                        // per product, apart from a real version 0 by the flag.
                        const auto upgrade = static_cast<std::uint16_t>(hasUpgrade ? sqlite3_column_int(row, 2) : 0);
                        const std::int64_t lastSeen = sqlite3_column_int64(row, 4);
                        count(versions[{product, hasUpgrade, upgrade}], lastSeen);
                        count(systems[static_cast<std::uint8_t>(sqlite3_column_int(row, 3))], lastSeen);
                        tally.Add(product, static_cast<std::uint32_t>(after), hasUpgrade, upgrade);
                    },
                    error)) {
                return false;
            }
            // A step that comes back short was the last. When the rows end on a full step, one
            // more runs and finds nothing: 10000 rows take three steps, of 5000, 5000 and 0.
            more = rows == kRowsPerRead;
        }
    }
    // The map's order carries over: by product, and within it installations without a version
    // first, then versions ascending.
    for (const auto& [key, counts] : versions) {
        VersionFigures v;
        v.product = std::get<0>(key);
        v.hasUpgradeVersion = std::get<1>(key);
        v.upgradeVersion = std::get<2>(key);
        v.active = counts;
        report.AddVersion(v);
    }
    for (const auto& [code, counts] : systems) {
        OsFigures os;
        os.osCode = code;
        os.active = counts;
        report.byOs.push_back(os);
    }
    const auto lock = m_database->LockBehindGrants();
    // Both queries run under one lock, so no write falls between them; the second runs only if the
    // first succeeded. The days are whole day numbers, unlike the sliding windows above: with
    // today as day 19000 the bound is 18970, so days 18971 to 19000 show, 30 with today. Days
    // whose count is not above 0 are left out.
    return m_database->Query(
               "SELECT product, upgrade_version, outcome, reports FROM upgrade_outcomes"
               " ORDER BY product, upgrade_version, outcome",
               {},
               [&](sqlite3_stmt* row) {
                   OutcomeFigures o;
                   o.product = static_cast<std::uint8_t>(sqlite3_column_int(row, 0));
                   o.upgradeVersion = sqlite3_column_int(row, 1);
                   o.code = static_cast<std::uint8_t>(sqlite3_column_int(row, 2));
                   o.reports = static_cast<std::uint64_t>(sqlite3_column_int64(row, 3));
                   report.outcomes.push_back(o);
               },
               error) &&
           m_database->Query(
               "SELECT day, product, upgrade_version, installations FROM adoption_days"
               " WHERE day > ?1 AND installations > 0 ORDER BY day, product, upgrade_version",
               {now / kSecondsPerDay - 30},
               [&](sqlite3_stmt* row) {
                   DayFigures d;
                   d.day = sqlite3_column_int64(row, 0);
                   d.product = static_cast<std::uint8_t>(sqlite3_column_int(row, 1));
                   d.upgradeVersion = static_cast<std::uint16_t>(sqlite3_column_int(row, 2));
                   d.installations = static_cast<std::uint64_t>(sqlite3_column_int64(row, 3));
                   report.days.push_back(d);
               },
               error);
}

}  // namespace mivora
