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
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/core/grant_storage.h"
#include "server/core/request_handling.h"
#include "server/log/exchange_log.h"
#include "server/store/pg_database.h"

namespace mivora {

class PgGrantStore final : public GrantStorage {
public:
    // Connects and creates the schema; nullptr with `error` set on a bad URI, a refused login or a
    // database that cannot be reached, so that such a mistake shows at start.
    static std::unique_ptr<PgGrantStore> Open(const std::string& uri, DatabaseHealth& health, ExchangeLog& log,
                                              std::string& error);

    // On the connection opened at start, before the server runs; see mivora::ReadReleases.
    bool ReadReleases(ReleaseTable& releases, std::vector<std::string>& skipped, std::string& error);

    bool Store(std::vector<GrantRecord>& batch, std::string& error) override;
    bool AssignsIdentifiers() const override { return true; }
    bool StopsAfterFailure() const override { return false; }

private:
    using Clock = std::chrono::steady_clock;

    PgGrantStore(std::string uri, DatabaseHealth& health, ExchangeLog& log)
        : m_uri(std::move(uri)), m_health(health), m_log(log) {}
    // Prepares the batch statement on a fresh connection.
    bool Prepare(std::string& error);
    // A usable connection, reconnecting when the back-off allows; false when there is none.
    bool EnsureConnected(std::string& error);

    std::string m_uri;
    DatabaseHealth& m_health;
    ExchangeLog& m_log;
    PgConnection m_connection;
    Backoff m_backoff;
    Clock::time_point m_nextAttempt{};
    std::uint64_t m_recoveriesSeen = 0;
};

// The identifier source of the event loop when the database draws the identifiers: the request handling
// needs one to decide on a grant, and the reply is built again from the identifier the commit drew. This
// placeholder never reaches a client.
class IdentifiersFromDatabase final : public IdentifierSource {
public:
    std::optional<std::uint32_t> NextIdentifier() override { return 1; }
};

}  // namespace mivora
