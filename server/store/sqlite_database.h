// The one SQLite file of a server: its connection, which the grants and the adoption figures share.
//
// The database is opened in exclusive locking mode, so a second server started on the same file fails
// at once instead of granting the same identifiers (and so no second, read-only connection can read it
// beside this one). The grant writer, the figures' writer and the status page take turns on the
// connection under its mutex; each holds it for one short step at a time (one batch of grants, a few
// thousand rows of figures), and a grant batch waiting for it goes before the figures' next step, so
// that a register waits at most for one such step.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>

namespace mivora {

class SqliteDatabase {
public:
    struct FinalizeStatement {
        void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
    };
    using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

    // nullptr with `error` set when the file cannot be opened, is not ours, or is held by another server.
    // Creates the tables where missing.
    static std::shared_ptr<SqliteDatabase> Open(const std::string& path, std::string& error);

    // Held for each step on the connection: by the grant writer with Lock(), by the figures with
    // LockBehindGrants(), which first lets a waiting grant batch go.
    std::unique_lock<std::mutex> Lock();
    std::unique_lock<std::mutex> LockBehindGrants();

    // All of these expect the lock held.
    sqlite3* Connection() const { return m_db.get(); }
    bool Execute(const char* sql, std::string& error);
    // Ends the open transaction without its changes; false, so that a failing step can return it.
    // The step's own error is the one worth telling, so the rollback's is dropped.
    bool RollBack();
    // Prepares `sql` into `statement` unless it is prepared already.
    bool Prepare(const char* sql, Statement& statement, std::string& error);
    // Runs `sql` with integer parameters ?1, ?2, ... and calls `row` for each row.
    bool Query(const char* sql, std::initializer_list<std::int64_t> parameters,
               const std::function<void(sqlite3_stmt*)>& row, std::string& error);

    // After a failed grant batch, when what is on disk is no longer known (after an I/O error the kernel
    // may have dropped pages it could not write, and later syncs need not say so). Nothing more is
    // stored, and closing leaves the write-ahead log as it is instead of copying it into the database and
    // deleting it, so that the next start recovers only what was synced.
    void Abandon();
    // With the lock held; `error` set when true.
    bool Abandoned(std::string& error) const;

private:
    struct CloseDatabase {
        void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
    };

    SqliteDatabase() = default;

    std::mutex m_mutex;
    std::atomic<int> m_grantsWaiting{0};
    std::unique_ptr<sqlite3, CloseDatabase> m_db;
    bool m_abandoned = false;
};

}  // namespace mivora
