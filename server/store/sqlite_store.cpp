/*
 * Stores granted identifiers durably and keeps the adoption figures of the installations heard
 * from, all in one SQLite file. Open must succeed first: it locks the file, creates the tables,
 * loads the highest identifier and prepares the statements for grants. StoreBatch then writes
 * grants, StoreSightings updates installations and daily counts, and ReadFigures turns those into
 * a report. They share one connection, and m_mutex lets one of them use it at a time. Once Abandon
 * has set its flag, grants and sightings are refused.
 */
#include "server/store/sqlite_store.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <optional>

namespace mivora {
namespace {

// The highest identifier ever granted is kept apart from the rows, so a maker who deletes rows (say, to
// forget old installations) cannot make the server hand one out again. One update per batch keeps it;
// AUTOINCREMENT would do the same but pay a second table update for every row.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS grants ("
    " identifier INTEGER PRIMARY KEY CHECK (identifier BETWEEN 1 AND 4294967295),"
    " granted_at INTEGER NOT NULL,"
    " product INTEGER NOT NULL,"
    " client_version TEXT NOT NULL,"
    " os_code INTEGER NOT NULL,"
    " volume_serial INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS highest_granted ("
    " only_row INTEGER PRIMARY KEY CHECK (only_row = 1),"
    " identifier INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO highest_granted VALUES (1, 0);"
    // The adoption figures: one row per installation heard from, and installations per day and version.
    "CREATE TABLE IF NOT EXISTS installations ("
    " identifier INTEGER PRIMARY KEY CHECK (identifier BETWEEN 1 AND 4294967295),"
    " product INTEGER NOT NULL,"
    " os_code INTEGER NOT NULL,"
    " client_version TEXT NOT NULL,"
    " upgrade_version INTEGER,"
    " first_seen INTEGER NOT NULL,"
    " last_seen INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS installations_last_seen ON installations (last_seen);"
    "CREATE TABLE IF NOT EXISTS adoption_days ("
    " day INTEGER NOT NULL,"
    " product INTEGER NOT NULL,"
    " upgrade_version INTEGER NOT NULL,"
    " installations INTEGER NOT NULL,"
    " PRIMARY KEY (day, product, upgrade_version))";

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

// Runs `sql` with integer parameters ?1, ?2, ... and calls `row` for each row.
bool Query(sqlite3* db, const char* sql, std::initializer_list<std::int64_t> parameters,
           const std::function<void(sqlite3_stmt*)>& row, std::string& error) {
    // On a failed prepare raw stays null, so the early return has nothing to finalize. After that
    // the unique_ptr finalizes the statement on each way out, even if `row` throws.
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        return false;
    }
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
    int index = 1;
    for (const std::int64_t value : parameters) sqlite3_bind_int64(raw, index++, value);
    // The loop ends on anything but a row, and only SQLITE_DONE means the result was complete.
    // After an error, `row` may already have seen some rows, so the caller must not use what it
    // collected.
    int stepped = SQLITE_ROW;
    while ((stepped = sqlite3_step(raw)) == SQLITE_ROW) row(raw);
    if (stepped != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return false;
    }
    return true;
}

// Expects three neighbouring columns in the order day, week, month. ReadFigures passes 2 where
// product and upgrade version come first, and 1 where only the OS code does.
ActiveCounts CountsAt(sqlite3_stmt* row, int first) {
    ActiveCounts counts;
    counts.day = static_cast<std::uint64_t>(sqlite3_column_int64(row, first));
    counts.week = static_cast<std::uint64_t>(sqlite3_column_int64(row, first + 1));
    counts.month = static_cast<std::uint64_t>(sqlite3_column_int64(row, first + 2));
    return counts;
}

}  // namespace

bool GrantStore::Execute(const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(m_db.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
        // The message from sqlite3_exec is allocated by SQLite and has to be freed with
        // sqlite3_free, which accepts null. It is copied into `error` first.
        error = std::string(sql) + ": " + (message ? message : sqlite3_errmsg(m_db.get()));
        sqlite3_free(message);
        return false;
    }
    return true;
}

// Returns a store that is ready to use, or null with `error` set. The schema and the reading of
// the highest identifier share one transaction, so both rest on the same state of the file.
std::unique_ptr<GrantStore> GrantStore::Open(const std::string& path, std::string& error) {
    std::unique_ptr<GrantStore> store(new GrantStore());
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // sqlite3_open_v2 usually gives a handle even when it fails, and that handle must still be
    // closed, so m_db takes it before the result is checked. It is null only when SQLite could not
    // allocate it, hence the two sources for the message below.
    store->m_db.reset(raw);
    if (opened != SQLITE_OK) {
        error = "cannot open database " + path + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(opened));
        return nullptr;
    }
    // Exclusive locking before WAL: no shared-memory file, and the write lock taken below is kept until
    // the server exits. synchronous=FULL syncs the log on every commit; that sync is what makes a grant
    // durable before its reply is sent.
    const auto failed = [&]() -> std::unique_ptr<GrantStore> {
        // sqlite3_errcode speaks of the connection's latest call, so this must run straight after
        // the step that failed, before anything else uses the connection.
        if (sqlite3_errcode(store->m_db.get()) == SQLITE_BUSY) {
            error = path + " is in use (is another server running on it?): " + error;
        } else {
            error = path + ": " + error;
        }
        return nullptr;
    };
    if (!store->Execute("PRAGMA locking_mode=EXCLUSIVE", error) || !store->Execute("PRAGMA journal_mode=WAL", error) ||
        !store->Execute("PRAGMA synchronous=FULL", error) || !store->Execute("BEGIN IMMEDIATE", error) ||
        !store->Execute(kSchema, error)) {
        return failed();
    }

    sqlite3_stmt* query = nullptr;
    // Neither source is enough alone. If rows 401 to 500 were deleted, grants yields 400 but
    // highest_granted still says 500, and 500 wins. The coalesce is for an empty grants table,
    // whose NULL would otherwise make the whole two-argument max NULL.
    const char* highestSql =
        "SELECT max(coalesce((SELECT max(identifier) FROM grants), 0),"
        "           (SELECT identifier FROM highest_granted WHERE only_row = 1))";
    if (sqlite3_prepare_v2(store->m_db.get(), highestSql, -1, &query, nullptr) != SQLITE_OK) {
        error = path + ": " + sqlite3_errmsg(store->m_db.get());
        return nullptr;
    }
    Statement highest(query);
    if (sqlite3_step(highest.get()) != SQLITE_ROW) {
        error = path + ": " + sqlite3_errmsg(store->m_db.get());
        return nullptr;
    }
    // Clamped before narrowing because highest_granted has no range check: 4294967296 would wrap
    // to 0 in 32 bits, while clamped it stays at the top of the range.
    store->m_highest =
        static_cast<std::uint32_t>(std::clamp<sqlite3_int64>(sqlite3_column_int64(highest.get(), 0), 0, 0xFFFFFFFF));
    // Let go before COMMIT, since a SELECT that is still open would keep its read transaction
    // alive past it.
    highest.reset();
    if (!store->Execute("COMMIT", error)) {
        error = path + ": " + error;
        return nullptr;
    }

    sqlite3_stmt* insert = nullptr;
    const char* insertSql =
        "INSERT INTO grants (identifier, granted_at, product, client_version, os_code, volume_serial)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
    if (sqlite3_prepare_v2(store->m_db.get(), insertSql, -1, &insert, nullptr) != SQLITE_OK) {
        error = path + ": " + sqlite3_errmsg(store->m_db.get());
        return nullptr;
    }
    store->m_insert.reset(insert);

    // max() keeps the record from going down: with 500 stored, a batch whose highest is 480 leaves
    // 500.
    sqlite3_stmt* raise = nullptr;
    const char* raiseSql = "UPDATE highest_granted SET identifier = max(identifier, ?1) WHERE only_row = 1";
    if (sqlite3_prepare_v2(store->m_db.get(), raiseSql, -1, &raise, nullptr) != SQLITE_OK) {
        error = path + ": " + sqlite3_errmsg(store->m_db.get());
        return nullptr;
    }
    store->m_raiseHighest.reset(raise);
    return store;
}

// Prepares on first use and returns at once when the statement exists, without looking at `sql`,
// so each statement member must go with one fixed text. A failure leaves the member empty, and the
// next call tries again.
bool GrantStore::Prepare(const char* sql, Statement& statement, std::string& error) {
    if (statement) return true;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(m_db.get(), sql, -1, &raw, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(m_db.get());
        return false;
    }
    statement.reset(raw);
    return true;
}

// Waits for m_mutex, so a transaction in progress ends first. The config call stops SQLite from
// copying the write-ahead log into the main file when the connection closes; the log stays beside
// it for the next opening.
void GrantStore::Abandon() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_abandoned = true;
    sqlite3_db_config(m_db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

bool GrantStore::StoreBatch(const std::vector<GrantRecord>& batch, std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return StoreBatchLocked(batch, error);
}

// The caller must hold m_mutex. It is not recursive, so code that already has it has to call this
// and not StoreBatch. The batch is stored whole or not at all.
bool GrantStore::StoreBatchLocked(const std::vector<GrantRecord>& batch, std::string& error) {
    if (m_abandoned) {
        error = "the database was abandoned after a failure";
        return false;
    }
    if (batch.empty()) return true;
    if (!Execute("BEGIN IMMEDIATE", error)) return false;
    // The outcome of ROLLBACK goes into its own string, so `error` keeps the first cause. It can
    // fail harmlessly when SQLite has already rolled back by itself, as it may on a full disk.
    const auto rollback = [this] {
        std::string ignored;
        Execute("ROLLBACK", ignored);
        return false;
    };
    sqlite3_stmt* insert = m_insert.get();
    std::uint32_t batchHighest = 0;
    for (const GrantRecord& grant : batch) {
        char version[20];
        const int versionLength = std::snprintf(version, sizeof version, "%u.%u.%u.%u", grant.clientVersion[0],
                                                grant.clientVersion[1], grant.clientVersion[2], grant.clientVersion[3]);
        // Bound as 64 bits because identifiers use the full unsigned range: 3000000000 as a 32-bit
        // int would become -1294967296 and fail the table's CHECK.
        sqlite3_bind_int64(insert, 1, grant.identifier);
        sqlite3_bind_int64(insert, 2, grant.grantedAtUnixSeconds);
        sqlite3_bind_int(insert, 3, grant.product);
        sqlite3_bind_text(insert, 4, version, versionLength, SQLITE_STATIC);
        sqlite3_bind_int(insert, 5, grant.osCode);
        sqlite3_bind_int64(insert, 6, grant.volumeSerial);
        // The result is kept and the statement reset whether or not the row went in, so a failure
        // leaves it usable for the next batch. An identifier already in the table breaks the
        // primary key and undoes the whole batch.
        const int stepped = sqlite3_step(insert);
        sqlite3_reset(insert);
        sqlite3_clear_bindings(insert);  // `version` goes out of scope
        if (stepped != SQLITE_DONE) {
            error = "storing identifier " + std::to_string(grant.identifier) + ": " + sqlite3_errmsg(m_db.get());
            return rollback();
        }
        batchHighest = std::max(batchHighest, grant.identifier);
    }
    // Part of the same transaction as the rows, so the file never holds a committed batch without
    // its highest identifier recorded.
    sqlite3_bind_int64(m_raiseHighest.get(), 1, batchHighest);
    const int raised = sqlite3_step(m_raiseHighest.get());
    sqlite3_reset(m_raiseHighest.get());
    if (raised != SQLITE_DONE) {
        error = std::string("recording the highest identifier: ") + sqlite3_errmsg(m_db.get());
        return rollback();
    }
    if (!Execute("COMMIT", error)) return rollback();
    // Raised only after the commit, so a batch that was rolled back does not move it.
    m_highest = std::max(m_highest, batchHighest);
    return true;
}

// Commits in portions: 5000 sightings make transactions of 2000, 2000 and 1000. The mutex is
// released between them so that a waiting grant can get in. If a later portion fails, the earlier
// ones stay stored although the result is false.
bool GrantStore::StoreSightings(const SightingBatch& batch, std::string& error) {
    auto next = batch.begin();
    while (next != batch.end()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_abandoned) {
            error = "the database was abandoned after a failure";
            return false;
        }
        // BEGIN comes last in this condition, so returning here leaves no transaction open. From
        // the second portion on, the three Prepare calls return at once.
        if (!Prepare("SELECT last_seen, product, upgrade_version FROM installations WHERE identifier = ?1",
                     m_findInstallation, error) ||
            !Prepare(kStoreInstallation, m_storeInstallation, error) ||
            !Prepare("INSERT INTO adoption_days (day, product, upgrade_version, installations) VALUES (?1, ?2, ?3, ?4)"
                     " ON CONFLICT (day, product, upgrade_version)"
                     " DO UPDATE SET installations = adoption_days.installations + excluded.installations",
                     m_countDay, error) ||
            !Execute("BEGIN IMMEDIATE", error)) {
            return false;
        }
        const auto rollback = [this] {
            std::string ignored;
            Execute("ROLLBACK", ignored);
            return false;
        };
        // Collects the changes by day, product and version, so each daily row is written once per
        // portion. It starts empty each time because its contents are committed with the portion.
        DayCounts days;
        for (int n = 0; n < kSightingsPerCommit && next != batch.end(); ++n, ++next) {
            const std::uint32_t identifier = next->first;
            const Sighting& seen = next->second;
            // The old row must be read before the upsert below overwrites it, as CountDay needs
            // both the earlier state and the new sighting.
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
                // The identifier is the primary key, so a second step finds no more rows. With or
                // without a stored row, `stepped` is then SQLITE_DONE, and one check serves both
                // cases.
                stepped = sqlite3_step(find);
            }
            sqlite3_reset(find);
            if (stepped != SQLITE_DONE) {
                error = sqlite3_errmsg(m_db.get());
                return rollback();
            }

            char version[20];
            const int versionLength =
                std::snprintf(version, sizeof version, "%u.%u.%u.%u", seen.clientVersion[0], seen.clientVersion[1],
                              seen.clientVersion[2], seen.clientVersion[3]);
            sqlite3_stmt* store = m_storeInstallation.get();
            sqlite3_bind_int64(store, 1, identifier);
            sqlite3_bind_int(store, 2, seen.product);
            // A parameter left unbound is NULL, which the SQL's coalesce relies on, here and for
            // the upgrade version: a sighting without one leaves a stored version 7 at 7.
            if (seen.hasOsCode) sqlite3_bind_int(store, 3, seen.osCode);
            sqlite3_bind_text(store, 4, version, versionLength, SQLITE_STATIC);
            if (seen.hasUpgradeVersion) sqlite3_bind_int(store, 5, seen.upgradeVersion);
            sqlite3_bind_int64(store, 6, seen.firstSeen);
            sqlite3_bind_int64(store, 7, seen.lastSeen);
            stepped = sqlite3_step(store);
            sqlite3_reset(store);
            sqlite3_clear_bindings(store);  // `version` goes out of scope, and NULLs must stay NULL
            if (stepped != SQLITE_DONE) {
                error = sqlite3_errmsg(m_db.get());
                return rollback();
            }
            // No row changed: an identifier that was never granted.
            if (sqlite3_changes(m_db.get()) > 0) CountDay(before ? &*before : nullptr, seen, days);
        }
        // Each sum is added to the stored count, so 5 on top of 120 gives 125. Sums of 0 are
        // skipped, as they would change nothing.
        for (const auto& [key, change] : days) {
            if (change == 0) continue;
            sqlite3_stmt* count = m_countDay.get();
            sqlite3_bind_int64(count, 1, std::get<0>(key));
            sqlite3_bind_int(count, 2, std::get<1>(key));
            sqlite3_bind_int(count, 3, std::get<2>(key));
            sqlite3_bind_int64(count, 4, change);
            const int stepped = sqlite3_step(count);
            // No clearing of bindings here: all four are plain integers and are bound anew on each
            // pass.
            sqlite3_reset(count);
            if (stepped != SQLITE_DONE) {
                error = sqlite3_errmsg(m_db.get());
                return rollback();
            }
        }
        if (!Execute("COMMIT", error)) return rollback();
    }
    return true;
}

// Holds the mutex for all its queries, so grants and sightings wait until the report is read. The
// report is emptied first and is complete only when the result is true.
bool GrantStore::ReadFigures(std::int64_t now, const ReleaseTable& releases, FiguresReport& report,
                             std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    report = FiguresReport{};
    report.now = now;
    const std::int64_t day = now - kSecondsPerDay;
    const std::int64_t week = now - 7 * kSecondsPerDay;
    const std::int64_t month = now - 30 * kSecondsPerDay;
    sqlite3* db = m_db.get();
    // One read transaction: every part of the report sees the same rows.
    if (!Execute("BEGIN", error)) return false;
    // The && chain stops at the first query that fails, and `error` is that query's. The month is
    // the WHERE limit, so count(*) is the monthly figure, while each sum adds 1 per row that
    // passes its comparison. An installation last seen three days ago adds 0 to the day, 1 to the
    // week and 1 to the month.
    const auto read = [&]() {
        return Query(
                   db,
                   "SELECT product, upgrade_version, sum(last_seen >= ?1), sum(last_seen >= ?2), count(*)"
                   " FROM installations WHERE last_seen >= ?3 GROUP BY product, upgrade_version"
                   " ORDER BY product, upgrade_version",
                   {day, week, month},
                   [&](sqlite3_stmt* row) {
                       VersionFigures v;
                       v.product = static_cast<std::uint8_t>(sqlite3_column_int(row, 0));
                       // Installations without a version form a group of their own, since GROUP BY
                       // puts NULLs together. The column reads as 0 for them, so this flag is what
                       // sets them apart from a real version 0.
                       v.hasUpgradeVersion = sqlite3_column_type(row, 1) != SQLITE_NULL;
                       v.upgradeVersion = static_cast<std::uint16_t>(sqlite3_column_int(row, 1));
                       v.active = CountsAt(row, 2);
                       report.AddVersion(v);
                   },
                   error) &&
               Query(
                   db,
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
                   // The tally needs each identifier, so its query returns one row per
                   // installation and not a grouped count. Without releases that walk through the
                   // month's installations is skipped and counts as success.
                   RolloutTally tally(releases, report);
                   return releases.empty() ||
                          Query(
                              db,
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
               Query(
                   db,
                   "SELECT day, product, upgrade_version, installations FROM adoption_days"
                   " WHERE day > ?1 AND installations > 0 ORDER BY day, product, upgrade_version",
                   {now / kSecondsPerDay - 30},
                   [&](sqlite3_stmt* row) {
                       // Covers thirty day numbers including the current one: on day 20000 the
                       // limit is 19970, so days 19971 to 20000 are read.
                       DayFigures d;
                       d.day = sqlite3_column_int64(row, 0);
                       d.product = static_cast<std::uint8_t>(sqlite3_column_int(row, 1));
                       d.upgradeVersion = static_cast<std::uint16_t>(sqlite3_column_int(row, 2));
                       d.installations = static_cast<std::uint64_t>(sqlite3_column_int64(row, 3));
                       report.days.push_back(d);
                   },
                   error);
    };
    // The transaction is ended either way, or the next BEGIN on this connection would fail.
    // Nothing was written, so only the outcome of the reads is returned.
    const bool done = read();
    std::string ignored;
    Execute(done ? "COMMIT" : "ROLLBACK", ignored);
    return done;
}

}  // namespace mivora
