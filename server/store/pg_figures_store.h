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
#include <mutex>
#include <string>

#include "server/core/figures_storage.h"
#include "server/store/pg_database.h"

namespace mivora {

class PgFiguresStore final : public FiguresStorage {
public:
    // `statementTimeout` 0: none (the `stats` command, which an operator can interrupt).
    explicit PgFiguresStore(std::string uri, std::chrono::milliseconds statementTimeout = {})
        : m_uri(std::move(uri)), m_statementTimeout(statementTimeout) {}
    ~PgFiguresStore() override;
    PgFiguresStore(const PgFiguresStore&) = delete;
    PgFiguresStore& operator=(const PgFiguresStore&) = delete;

    bool StoreSightings(const SightingBatch& batch, std::string& error) override;
    bool StoreOutcomes(const OutcomeCounts& counts, std::string& error) override;
    bool ReadFigures(std::int64_t now, const ReleaseTable& releases, FiguresReport& report,
                     std::string& error) override;
    bool ReadRampTally(std::uint8_t product, std::uint16_t upgradeVersion, OutcomeTally& tally,
                       std::string& error) override;
    // In the same statement as the servers' release watchers hear of it.
    bool WriteHalt(std::uint8_t product, std::uint16_t upgradeVersion, std::size_t step, const std::string& reason,
                   bool& written, std::string& error) override;
    // From any thread: ends the statement running now, and fails every later call.
    void CancelStatements() override;

private:
    bool EnsureConnected(std::string& error);
    // Ends a failed transaction, and drops a broken connection so that the next call connects again.
    void Recover();

    // Sets the connection and what cancels its statements.
    void SetConnection(PgConnection connection);

    std::string m_uri;
    std::chrono::milliseconds m_statementTimeout;
    std::mutex m_mutex;
    PgConnection m_connection;
    std::mutex m_cancelMutex;  // m_cancel and m_cancelled, which CancelStatements uses from another thread
    PGcancel* m_cancel = nullptr;
    bool m_cancelled = false;
};

}  // namespace mivora
