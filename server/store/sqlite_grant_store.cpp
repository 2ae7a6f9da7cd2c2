/*
 * Numbers grants and stores them durably, so that an identifier once committed is not given out
 * again, even after a restart. Open reads the highest identifier from the file, Store counts on
 * from it in memory, and StoreBatch writes the rows and the new highest in one transaction. The
 * number in memory moves only after the commit, so it does not run ahead of the file.
 */
#include "server/store/sqlite_grant_store.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <limits>

namespace mivora {

// Takes the larger of the highest row and the separately recorded highest, so deleted grants do
// not bring their numbers back. The coalesce matters for an empty table: SQLite's two-argument max
// gives NULL if either side is NULL. Both statements are prepared here, so StoreBatch can use them
// without asking.
std::unique_ptr<SqliteGrantStore> SqliteGrantStore::Open(std::shared_ptr<SqliteDatabase> database, std::string& error) {
    std::unique_ptr<SqliteGrantStore> store(new SqliteGrantStore(std::move(database)));
    SqliteDatabase& db = *store->m_database;
    const auto lock = db.Lock();
    std::int64_t highest = 0;
    if (!db.Query(
            "SELECT max(coalesce((SELECT max(identifier) FROM grants), 0),"
            "           (SELECT identifier FROM highest_granted WHERE only_row = 1))",
            {}, [&](sqlite3_stmt* row) { highest = sqlite3_column_int64(row, 0); }, error) ||
        !db.Prepare("INSERT INTO grants (identifier, granted_at, product, client_version, os_code, volume_serial)"
                    " VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                    store->m_insert, error) ||
        !db.Prepare("UPDATE highest_granted SET identifier = max(identifier, ?1) WHERE only_row = 1",
                    store->m_raiseHighest, error)) {
        return nullptr;
    }
    // A plain cast would wrap, turning 4294967296 into 0 and starting the numbers over; clamped to
    // the top, it leaves none to give.
    store->m_highest = static_cast<std::uint32_t>(std::clamp<std::int64_t>(highest, 0, 0xFFFFFFFF));
    return store;
}

// True does not mean that each grant got a number: those left with 0 found the range used up and
// were not stored.
bool SqliteGrantStore::Store(std::vector<GrantRecord>& batch, std::string& error) {
    constexpr std::uint32_t kTop = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t drawn = m_highest;
    std::size_t usedUp = 0;
    for (GrantRecord& grant : batch) {
        // Compared before counting up, so `drawn` cannot wrap to 0.
        if (drawn == kTop) {
            grant.identifier = 0;
            ++usedUp;
        } else {
            grant.identifier = ++drawn;
        }
    }
    if (usedUp == 0) return StoreBatch(batch, error);
    std::vector<GrantRecord> numbered;
    std::copy_if(batch.begin(), batch.end(), std::back_inserter(numbered),
                 [](const GrantRecord& grant) { return grant.identifier != 0; });
    return StoreBatch(numbered, error);
}

bool SqliteGrantStore::StoreBatch(const std::vector<GrantRecord>& batch, std::string& error) {
    const auto lock = m_database->Lock();
    // Comes before the test for an empty batch, so an abandoned store refuses even that.
    if (m_database->Abandoned(error)) return false;
    if (batch.empty()) return true;
    if (!m_database->Execute("BEGIN IMMEDIATE", error)) return false;
    sqlite3_stmt* insert = m_insert.get();
    std::uint32_t batchHighest = 0;
    for (const GrantRecord& grant : batch) {
        char version[20];
        const int versionLength = std::snprintf(version, sizeof version, "%u.%u.%u.%u", grant.clientVersion[0],
                                                grant.clientVersion[1], grant.clientVersion[2], grant.clientVersion[3]);
        sqlite3_bind_int64(insert, 1, grant.identifier);
        sqlite3_bind_int64(insert, 2, grant.grantedAtUnixSeconds);
        sqlite3_bind_int(insert, 3, grant.product);
        sqlite3_bind_text(insert, 4, version, versionLength, SQLITE_STATIC);
        sqlite3_bind_int(insert, 5, grant.osCode);
        sqlite3_bind_int64(insert, 6, grant.volumeSerial);
        const int stepped = sqlite3_step(insert);
        sqlite3_reset(insert);
        sqlite3_clear_bindings(insert);  // `version` goes out of scope
        if (stepped != SQLITE_DONE) {
            error = "storing identifier " + std::to_string(grant.identifier) + ": " +
                    sqlite3_errmsg(m_database->Connection());
            return m_database->RollBack();
        }
        batchHighest = std::max(batchHighest, grant.identifier);
    }
    // Part of the same transaction as the rows, so neither is on disk without the other.
    sqlite3_bind_int64(m_raiseHighest.get(), 1, batchHighest);
    const int raised = sqlite3_step(m_raiseHighest.get());
    sqlite3_reset(m_raiseHighest.get());
    if (raised != SQLITE_DONE) {
        error = std::string("recording the highest identifier: ") + sqlite3_errmsg(m_database->Connection());
        return m_database->RollBack();
    }
    if (!m_database->Execute("COMMIT", error)) return m_database->RollBack();
    m_highest = std::max(m_highest, batchHighest);
    return true;
}

}  // namespace mivora
