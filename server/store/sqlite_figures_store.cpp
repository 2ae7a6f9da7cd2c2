#include "server/store/sqlite_figures_store.h"

#include <cstdio>
#include <optional>

namespace mivora {
namespace {

// Rows of figures per transaction: a register that arrives meanwhile waits for one such commit at most.
constexpr int kSightingsPerCommit = 2000;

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

ActiveCounts CountsAt(sqlite3_stmt* row, int first) {
    ActiveCounts counts;
    counts.day = static_cast<std::uint64_t>(sqlite3_column_int64(row, first));
    counts.week = static_cast<std::uint64_t>(sqlite3_column_int64(row, first + 1));
    counts.month = static_cast<std::uint64_t>(sqlite3_column_int64(row, first + 2));
    return counts;
}

}  // namespace

bool SqliteFiguresStore::StoreSightings(const SightingBatch& batch, std::string& error) {
    auto next = batch.begin();
    while (next != batch.end()) {
        const auto lock = m_database->Lock();
        if (m_database->Abandoned(error)) return false;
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
        const auto rollback = [this] {
            std::string ignored;
            m_database->Execute("ROLLBACK", ignored);
            return false;
        };
        DayCounts days;
        for (int n = 0; n < kSightingsPerCommit && next != batch.end(); ++n, ++next) {
            const std::uint32_t identifier = next->first;
            const Sighting& seen = next->second;
            sqlite3_stmt* find = m_findInstallation.get();
            sqlite3_bind_int64(find, 1, identifier);
            std::optional<StoredSighting> before;
            int stepped = sqlite3_step(find);
            if (stepped == SQLITE_ROW) {
                before.emplace();
                before->lastSeen = sqlite3_column_int64(find, 0);
                before->product = static_cast<std::uint8_t>(sqlite3_column_int(find, 1));
                before->hasUpgradeVersion = sqlite3_column_type(find, 2) != SQLITE_NULL;
                before->upgradeVersion = static_cast<std::uint16_t>(sqlite3_column_int(find, 2));
                stepped = sqlite3_step(find);
            }
            sqlite3_reset(find);
            if (stepped != SQLITE_DONE) {
                error = sqlite3_errmsg(m_database->Connection());
                return rollback();
            }

            char version[20];
            const int versionLength =
                std::snprintf(version, sizeof version, "%u.%u.%u.%u", seen.clientVersion[0], seen.clientVersion[1],
                              seen.clientVersion[2], seen.clientVersion[3]);
            sqlite3_stmt* store = m_storeInstallation.get();
            sqlite3_bind_int64(store, 1, identifier);
            sqlite3_bind_int(store, 2, seen.product);
            if (seen.hasOsCode) sqlite3_bind_int(store, 3, seen.osCode);
            sqlite3_bind_text(store, 4, version, versionLength, SQLITE_STATIC);
            if (seen.hasUpgradeVersion) sqlite3_bind_int(store, 5, seen.upgradeVersion);
            sqlite3_bind_int64(store, 6, seen.firstSeen);
            sqlite3_bind_int64(store, 7, seen.lastSeen);
            stepped = sqlite3_step(store);
            sqlite3_reset(store);
            sqlite3_clear_bindings(store);  // `version` goes out of scope, and NULLs must stay NULL
            if (stepped != SQLITE_DONE) {
                error = sqlite3_errmsg(m_database->Connection());
                return rollback();
            }
            // No row changed: an identifier that was never granted.
            if (sqlite3_changes(m_database->Connection()) > 0) CountDay(before ? &*before : nullptr, seen, days);
        }
        for (const auto& [key, change] : days) {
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
                return rollback();
            }
        }
        if (!m_database->Execute("COMMIT", error)) return rollback();
    }
    return true;
}

bool SqliteFiguresStore::ReadFigures(std::int64_t now, const ReleaseTable& releases, FiguresReport& report,
                                     std::string& error) {
    const auto lock = m_database->Lock();
    report = FiguresReport{};
    report.now = now;
    const std::int64_t day = now - kSecondsPerDay;
    const std::int64_t week = now - 7 * kSecondsPerDay;
    const std::int64_t month = now - 30 * kSecondsPerDay;
    SqliteDatabase& db = *m_database;
    // One read transaction: every part of the report sees the same rows.
    if (!db.Execute("BEGIN", error)) return false;
    const auto read = [&]() {
        return db.Query(
                   "SELECT product, upgrade_version, sum(last_seen >= ?1), sum(last_seen >= ?2), count(*)"
                   " FROM installations WHERE last_seen >= ?3 GROUP BY product, upgrade_version"
                   " ORDER BY product, upgrade_version",
                   {day, week, month},
                   [&](sqlite3_stmt* row) {
                       VersionFigures v;
                       v.product = static_cast<std::uint8_t>(sqlite3_column_int(row, 0));
                       v.hasUpgradeVersion = sqlite3_column_type(row, 1) != SQLITE_NULL;
                       v.upgradeVersion = static_cast<std::uint16_t>(sqlite3_column_int(row, 1));
                       v.active = CountsAt(row, 2);
                       report.AddVersion(v);
                   },
                   error) &&
               db.Query(
                   "SELECT os_code, sum(last_seen >= ?1), sum(last_seen >= ?2), count(*)"
                   " FROM installations WHERE last_seen >= ?3 GROUP BY os_code ORDER BY os_code",
                   {day, week, month},
                   [&](sqlite3_stmt* row) {
                       OsFigures os;
                       os.osCode = static_cast<std::uint8_t>(sqlite3_column_int(row, 0));
                       os.active = CountsAt(row, 1);
                       report.byOs.push_back(os);
                   },
                   error) &&
               [&]() {
                   RolloutTally tally(releases, report);
                   return releases.empty() ||
                          db.Query(
                              "SELECT product, identifier, upgrade_version FROM installations WHERE last_seen >= ?1",
                              {month},
                              [&](sqlite3_stmt* row) {
                                  tally.Add(static_cast<std::uint8_t>(sqlite3_column_int(row, 0)),
                                            static_cast<std::uint32_t>(sqlite3_column_int64(row, 1)),
                                            sqlite3_column_type(row, 2) != SQLITE_NULL,
                                            static_cast<std::uint16_t>(sqlite3_column_int(row, 2)));
                              },
                              error);
               }() &&
               db.Query(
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
    };
    const bool done = read();
    std::string ignored;
    db.Execute(done ? "COMMIT" : "ROLLBACK", ignored);
    return done;
}

}  // namespace mivora
