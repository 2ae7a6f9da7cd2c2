// The adoption figures in the PostgreSQL database that the servers share.
//
// Each server writes its own sightings; the per-day counts need to know what was stored before, so a
// batch's transaction holds an advisory lock, and the servers' batches (one per interval each) take
// turns. One store serves one thread: the server makes one for its figures' writer and one for its
// admin listener, each with a connection of its own, opened on first use and again after a failure.
// Each statement is bounded (statement_timeout on the connection), so that a table locked by someone
// else (VACUUM FULL, ALTER TABLE) costs a page an error, not a thread for good.
#pragma once

#include <chrono>
#include <string>

#include "server/core/figures_storage.h"
#include "server/store/pg_session.h"

namespace mivora {

class PgFiguresStore final : public FiguresStorage {
public:
    // `statementTimeout` 0: none (the `stats` command, which an operator can interrupt).
    explicit PgFiguresStore(std::string uri, std::chrono::milliseconds statementTimeout = {})
        : m_session(std::move(uri), statementTimeout) {}

    bool StoreSightings(const SightingBatch& batch, std::string& error) override;
    bool StoreOutcomes(const OutcomeCounts& counts, std::string& error) override;
    bool StoreVotes(const VoteBatch& votes, std::string& error) override;
    bool ReadFigures(std::int64_t now, const ReleaseTable& releases, FiguresReport& report,
                     std::string& error) override;
    // From any thread: ends the statement running now, and fails every later call.
    void CancelStatements() override { m_session.Cancel(); }

private:
    PgSession m_session;
};

}  // namespace mivora
