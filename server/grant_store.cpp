/*
 * Keeps granted identifiers in an SQLite database, in batches that are stored whole or not at all.
 * Open comes first: it takes the write lock, creates missing tables, reads the highest identifier
 * and prepares the two statements that StoreBatch reuses. StoreBatch inserts the rows and raises
 * the kept maximum in one transaction, and m_highest follows once that has committed. After
 * Abandon, StoreBatch refuses further batches.
 */
#include "server/grant_store.h"

#include <algorithm>
#include <cstdio>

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
    "INSERT OR IGNORE INTO highest_granted VALUES (1, 0)";

}  // namespace

// On failure `error` names the statement and SQLite's reason. The message is allocated by SQLite,
// so it is released with sqlite3_free, which accepts null.
bool GrantStore::Execute(const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(m_db.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
        error = std::string(sql) + ": " + (message ? message : sqlite3_errmsg(m_db.get()));
        sqlite3_free(message);
        return false;
    }
    return true;
}

std::unique_ptr<GrantStore> GrantStore::Open(const std::string& path, std::string& error) {
    std::unique_ptr<GrantStore> store(new GrantStore());
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Owned before the check, because SQLite usually hands back a handle even when opening fails.
    // It is null only when memory ran out, hence the two sources of the message below.
    store->m_db.reset(raw);
    if (opened != SQLITE_OK) {
        error = "cannot open database " + path + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(opened));
        return nullptr;
    }
    // Exclusive locking before WAL: no shared-memory file, and the write lock taken below is kept until
    // the server exits. synchronous=FULL syncs the log on every commit; that sync is what makes a grant
    // durable before its reply is sent.
    const auto failed = [&]() -> std::unique_ptr<GrantStore> {
        // Reads the code of the connection's latest call, so nothing else may use the connection
        // between the failure and this check.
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

    // Takes the larger of the two sources: rows up to 7 with 9 kept apart give 9, so deleted rows
    // free no identifier. Without coalesce an empty grants table would make the whole maximum
    // NULL, which reads as 0.
    sqlite3_stmt* query = nullptr;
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
    // highest_granted has no range check, so a value outside 32 bits is clamped: 4294967296
    // becomes 4294967295 instead of wrapping to 0.
    store->m_highest =
        static_cast<std::uint32_t>(std::clamp<sqlite3_int64>(sqlite3_column_int64(highest.get(), 0), 0, 0xFFFFFFFF));
    // The SELECT was stepped to its row but not to its end; left open, it would hold its read
    // transaction past the COMMIT.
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

    sqlite3_stmt* raise = nullptr;
    // The max keeps a batch of lower identifiers from lowering the stored value.
    const char* raiseSql = "UPDATE highest_granted SET identifier = max(identifier, ?1) WHERE only_row = 1";
    if (sqlite3_prepare_v2(store->m_db.get(), raiseSql, -1, &raise, nullptr) != SQLITE_OK) {
        error = path + ": " + sqlite3_errmsg(store->m_db.get());
        return nullptr;
    }
    store->m_raiseHighest.reset(raise);
    return store;
}

void GrantStore::Abandon() {
    m_abandoned = true;
    // Closing will not copy the write-ahead log into the database file, so the log stays on disk
    // for the next open to recover from.
    sqlite3_db_config(m_db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

bool GrantStore::StoreBatch(const std::vector<GrantRecord>& batch, std::string& error) {
    if (m_abandoned) {
        error = "the database was abandoned after a failure";
        return false;
    }
    if (batch.empty()) return true;
    if (!Execute("BEGIN IMMEDIATE", error)) return false;
    // Call it after `error` is set: ROLLBACK replaces the connection's message, and its own
    // failure goes to `ignored` so that the first cause survives.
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
        // Bound as 64 bits because identifiers reach 4294967295, which as an int would turn into
        // -1 and fail the CHECK.
        sqlite3_bind_int64(insert, 1, grant.identifier);
        sqlite3_bind_int64(insert, 2, grant.grantedAtUnixSeconds);
        sqlite3_bind_int(insert, 3, grant.product);
        sqlite3_bind_text(insert, 4, version, versionLength, SQLITE_STATIC);
        sqlite3_bind_int(insert, 5, grant.osCode);
        sqlite3_bind_int64(insert, 6, grant.volumeSerial);
        const int stepped = sqlite3_step(insert);
        sqlite3_reset(insert);
        sqlite3_clear_bindings(insert);  // `version` goes out of scope
        // A duplicate identifier violates the primary key and ends here, undoing the rows already
        // inserted from this batch.
        if (stepped != SQLITE_DONE) {
            error = "storing identifier " + std::to_string(grant.identifier) + ": " + sqlite3_errmsg(m_db.get());
            return rollback();
        }
        batchHighest = std::max(batchHighest, grant.identifier);
    }
    sqlite3_bind_int64(m_raiseHighest.get(), 1, batchHighest);
    const int raised = sqlite3_step(m_raiseHighest.get());
    sqlite3_reset(m_raiseHighest.get());
    if (raised != SQLITE_DONE) {
        error = std::string("recording the highest identifier: ") + sqlite3_errmsg(m_db.get());
        return rollback();
    }
    // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail.
    if (!Execute("COMMIT", error)) return rollback();
    // Raised only after the commit, so a batch that was rolled back leaves it unchanged.
    m_highest = std::max(m_highest, batchHighest);
    return true;
}

}  // namespace mivora
