// Granted identifiers in a PostgreSQL database that any number of servers share.
//
// The identifiers come from one sequence in the database, drawn in the same statement that inserts the
// batch's rows, which commits as one transaction: a batch is one round trip and one commit, and no two
// servers can draw the same identifier. The statement returns only after the commit is durable
// (synchronous_commit = on), and only then are the replies sent. If the connection breaks before the
// statement's result arrives, whether it committed is unknown, so the batch is reported as not stored
// and its launchers get no reply; they register again at their next start, and the identifiers drawn
// are simply never used.
//
// While the database cannot be reached, batches fail at once without touching the network, except for
// one connection attempt per back-off period (100 ms doubling to 5 s).
//
// No batch waits without bound: the session's statement_timeout and lock_timeout end a statement the
// database cannot finish in time (a lock held by a migration), and the store itself stops waiting for
// an answer a second later (a database that stopped answering altogether). The latter outcome is
// unknown, so it is handled like a lost connection: no reply, a new connection, and an outage until it
// is back. client_connection_check_interval lets the database end a statement whose connection the
// store gave up on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "posix/unique_fd.h"
#include "server/core/grant_storage.h"
#include "server/log/exchange_log.h"
#include "server/store/pg_database.h"

namespace mivora {

class PgGrantStore final : public GrantStorage {
public:
    // Connects and creates the schema; nullptr with `error` set on a bad URI, a refused login or a
    // database that cannot be reached, so that such a mistake shows at start.
    // `statementBound` limits each batch's statement in the database.
    static std::unique_ptr<PgGrantStore> Open(const std::string& uri, std::chrono::milliseconds statementBound,
                                              DatabaseHealth& health, ExchangeLog& log, std::string& error);

    // On the connection opened at start, before the server runs; see mivora::ReadReleases.
    bool ReadReleases(ReleaseTable& releases, std::vector<std::string>& skipped, std::string& error);

    bool Store(std::vector<GrantRecord>& batch, std::string& error) override;
    bool StopsAfterFailure() const override { return false; }
    bool Away() const override { return m_away.load(); }
    void Probe() override;
    void Interrupt() override;

private:
    using Clock = std::chrono::steady_clock;

    PgGrantStore(std::string uri, std::chrono::milliseconds statementBound, DatabaseHealth& health, ExchangeLog& log);
    // Bounds the session's statements and prepares the batch statement on a fresh connection.
    bool Prepare(std::string& error);
    // A usable connection, reconnecting when the back-off allows; false when there is none.
    bool EnsureConnected(std::string& error);
    // Sends the batch and waits for its one result until the answer bound; nullptr when none came in
    // time, the connection broke or the store was interrupted (`m_connection` is then dropped).
    PGresult* Execute(const char* const* values, std::string& error);
    // The statement ended in the database without a commit because it took too long; logged once per
    // slow spell.
    void ReportSlow(const std::string& why);
    void ReportCommitted();

    std::string m_uri;
    std::chrono::milliseconds m_statementBound;
    std::atomic<bool> m_away{false};
    std::atomic<bool> m_interrupted{false};
    UniqueFd m_wake;  // an eventfd, written by Interrupt
    bool m_slow = false;
    DatabaseHealth& m_health;
    ExchangeLog& m_log;
    PgConnection m_connection;
    Backoff m_backoff;
    Clock::time_point m_nextAttempt{};
    std::uint64_t m_recoveriesSeen = 0;
};

}  // namespace mivora
