// The adoption figures, in the server's SQLite file beside the grants.
//
// Written by the figures' writer and read by the status page and `stats`; each step holds the shared
// connection briefly: sightings are committed, and installations read, a few thousand rows at a time.
#pragma once

#include <memory>
#include <string>

#include "server/core/figures_storage.h"
#include "server/store/sqlite_database.h"

namespace mivora {

class SqliteFiguresStore final : public FiguresStorage {
public:
    explicit SqliteFiguresStore(std::shared_ptr<SqliteDatabase> database) : m_database(std::move(database)) {}

    bool StoreSightings(const SightingBatch& batch, std::string& error) override;
    bool StoreOutcomes(const OutcomeCounts& counts, std::string& error) override;
    bool StoreVotes(const VoteBatch& votes, std::string& error) override;
    bool ReadFigures(std::int64_t now, const ReleaseTable& releases, FiguresReport& report,
                     std::string& error) override;

private:
    std::shared_ptr<SqliteDatabase> m_database;
    SqliteDatabase::Statement m_findInstallation;
    SqliteDatabase::Statement m_storeInstallation;
    SqliteDatabase::Statement m_countDay;
    SqliteDatabase::Statement m_countOutcome;
    SqliteDatabase::Statement m_storeVote;
};

}  // namespace mivora
