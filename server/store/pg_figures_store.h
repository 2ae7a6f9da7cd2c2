// The adoption figures in the PostgreSQL database that the servers share.
//
// Each server writes its own sightings; the per-day counts need to know what was stored before, so a
// batch's transaction holds an advisory lock, and the servers' batches (one per interval each) take
// turns. One store serves one thread: the server makes one for its figures' writer and one for its
// admin listener, each with a connection of its own, opened on first use and again after a failure.
#pragma once

#include <mutex>
#include <string>

#include "server/core/figures_storage.h"
#include "server/store/pg_database.h"

namespace mivora {

class PgFiguresStore final : public FiguresStorage {
public:
    explicit PgFiguresStore(std::string uri) : m_uri(std::move(uri)) {}

    bool StoreSightings(const SightingBatch& batch, std::string& error) override;
    bool ReadFigures(std::int64_t now, const ReleaseTable& releases, FiguresReport& report,
                     std::string& error) override;

private:
    bool EnsureConnected(std::string& error);
    // Ends a failed transaction, and drops a broken connection so that the next call connects again.
    void Recover();

    std::string m_uri;
    std::mutex m_mutex;
    PgConnection m_connection;
};

}  // namespace mivora
