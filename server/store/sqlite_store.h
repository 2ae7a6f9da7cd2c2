// The granted installation identifiers, kept in SQLite.
//
// One GrantStore owns one database connection and is used by one thread at a time (the grant writer
// once the server runs). The database is opened in exclusive locking mode, so a second server started
// on the same file fails at once instead of granting the same identifiers.
//
// The adoption figures live in the same file, so they share its one connection: their writer and the
// status page take turns with the grant writer under a mutex, the figures in transactions of a few
// thousand rows each, so that a register waits at most for one of those.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/core/figures_storage.h"
#include "server/core/grant_storage.h"

namespace mivora {

class GrantStore final : public GrantStorage, public FiguresStorage {
public:
    // nullptr with `error` set when the file cannot be opened, is not ours, or is held by another server.
    static std::unique_ptr<GrantStore> Open(const std::string& path, std::string& error);

    // The highest identifier ever stored, also if its row was deleted since (0 for a new database).
    std::uint32_t HighestIdentifier() const { return m_highest; }

    // Stores the whole batch in one transaction; on true it is on disk (the log is synced on commit).
    // On false nothing of the batch is stored.
    bool StoreBatch(const std::vector<GrantRecord>& batch, std::string& error);

    // For after a failed batch, when what is on disk is no longer known (after an I/O error the kernel
    // may have dropped pages it could not write, and later syncs need not say so). Stores nothing more,
    // and closing leaves the write-ahead log as it is instead of copying it into the database and
    // deleting it, so that the next start recovers only what was synced.
    void Abandon() override;

    bool Store(std::vector<GrantRecord>& batch, std::string& error) override { return StoreBatch(batch, error); }
    bool AssignsIdentifiers() const override { return false; }
    bool StopsAfterFailure() const override { return true; }

    bool StoreSightings(const SightingBatch& batch, std::string& error) override;
    bool ReadFigures(std::int64_t now, const ReleaseTable& releases, FiguresReport& report,
                     std::string& error) override;

private:
    struct CloseDatabase {
        void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
    };
    struct FinalizeStatement {
        void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
    };
    using Database = std::unique_ptr<sqlite3, CloseDatabase>;
    using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

    GrantStore() = default;
    bool Execute(const char* sql, std::string& error);
    bool Prepare(const char* sql, Statement& statement, std::string& error);
    bool StoreBatchLocked(const std::vector<GrantRecord>& batch, std::string& error);

    std::mutex m_mutex;  // the connection, between the grant writer, the figures' writer and readers

    Database m_db;
    Statement m_insert;
    Statement m_raiseHighest;
    Statement m_findInstallation;
    Statement m_storeInstallation;
    Statement m_countDay;
    std::uint32_t m_highest = 0;
    bool m_abandoned = false;
};

}  // namespace mivora
