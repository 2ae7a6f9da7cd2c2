// The granted installation identifiers, in the server's SQLite file.
//
// Used by one thread at a time (the grant writer once the server runs), which is what lets the store
// count the identifiers on from the highest one ever stored: this server alone holds the file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/core/grant_storage.h"
#include "server/store/sqlite_database.h"

namespace mivora {

class SqliteGrantStore final : public GrantStorage {
public:
    // nullptr with `error` set when the highest identifier cannot be read.
    static std::unique_ptr<SqliteGrantStore> Open(std::shared_ptr<SqliteDatabase> database, std::string& error);

    // The highest identifier ever stored, also if its row was deleted since (0 for a new database).
    std::uint32_t HighestIdentifier() const { return m_highest; }

    // Stores the whole batch in one transaction; on true it is on disk (the log is synced on commit).
    // On false nothing of the batch is stored.
    bool StoreBatch(const std::vector<GrantRecord>& batch, std::string& error);

    void Abandon() override { m_database->Abandon(); }

    // Numbers the batch on from the highest identifier ever stored, up to the top of the 32-bit range,
    // and stores it with StoreBatch. A batch that fails keeps the numbers it was given, for the log.
    bool Store(std::vector<GrantRecord>& batch, std::string& error) override;
    bool StopsAfterFailure() const override { return true; }

private:
    explicit SqliteGrantStore(std::shared_ptr<SqliteDatabase> database) : m_database(std::move(database)) {}

    std::shared_ptr<SqliteDatabase> m_database;
    SqliteDatabase::Statement m_insert;
    SqliteDatabase::Statement m_raiseHighest;
    std::uint32_t m_highest = 0;
};

}  // namespace mivora
