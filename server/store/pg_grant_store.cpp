#include "server/store/pg_grant_store.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cstdio>
#include <cstring>

namespace mivora {
namespace {

// One statement, so one implicit transaction and one round trip per batch. `numbered` draws one
// identifier per record (materialized once: the insert and the result see the same values), `stored`
// inserts them, and the result lists them in the order of the input arrays.
constexpr const char* kStoreBatch =
    "WITH numbered AS MATERIALIZED ("
    "  SELECT t.ord, nextval('grant_identifiers') AS identifier, t.product, t.client_version, t.os_code,"
    "         t.volume_serial"
    "  FROM unnest($1::smallint[], $2::text[], $3::smallint[], $4::bigint[])"
    "       WITH ORDINALITY AS t(product, client_version, os_code, volume_serial, ord)"
    "  ORDER BY t.ord),"
    " stored AS ("
    "  INSERT INTO grants (identifier, granted_at, product, client_version, os_code, volume_serial)"
    "  SELECT identifier, now(), product, client_version, os_code, volume_serial FROM numbered)"
    " SELECT identifier FROM numbered ORDER BY ord";

constexpr const char* kStoreBatchName = "store_batch";

void AppendArrayItem(std::string& array, const std::string& item) {
    array += array.size() == 1 ? "" : ",";
    array += item;
}

}  // namespace

PgGrantStore::PgGrantStore(std::string uri, std::chrono::milliseconds statementBound, DatabaseHealth& health,
                           ExchangeLog& log)
    : m_uri(std::move(uri)),
      m_statementBound(statementBound),
      m_wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      m_health(health),
      m_log(log) {}

std::unique_ptr<PgGrantStore> PgGrantStore::Open(const std::string& uri, std::chrono::milliseconds statementBound,
                                                 DatabaseHealth& health, ExchangeLog& log, std::string& error) {
    std::unique_ptr<PgGrantStore> store(new PgGrantStore(uri, statementBound, health, log));
    if (!store->m_wake) {
        error = std::string("eventfd: ") + std::strerror(errno);
        return nullptr;
    }
    store->m_connection = ConnectToPostgres(uri, error);
    if (!store->m_connection) {
        error = "cannot connect to " + RedactPassword(uri) + ": " + error;
        return nullptr;
    }
    if (!EnsureSchema(store->m_connection.get(), error) || !store->Prepare(error)) {
        error = RedactPassword(uri) + ": " + error;
        return nullptr;
    }
    return store;
}

bool PgGrantStore::ReadReleases(ReleaseTable& releases, std::vector<std::string>& skipped, std::string& error) {
    return mivora::ReadReleases(m_connection.get(), releases, skipped, error);
}

bool PgGrantStore::Prepare(std::string& error) {
    const std::string bound = std::to_string(m_statementBound.count());
    const std::string settings = "SET statement_timeout = " + bound + "; SET lock_timeout = " + bound +
                                 "; SET client_connection_check_interval = 1000";
    PgResult set(PQexec(m_connection.get(), settings.c_str()));
    if (set.Status() != PGRES_COMMAND_OK) {
        error = PgError(m_connection.get());
        return false;
    }
    // The batch is sent without blocking, so that its wait is bounded by Execute alone.
    if (PQsetnonblocking(m_connection.get(), 1) != 0) {
        error = PgError(m_connection.get());
        return false;
    }
    PgResult prepared(PQprepare(m_connection.get(), kStoreBatchName, kStoreBatch, 4, nullptr));
    if (prepared.Status() != PGRES_COMMAND_OK) {
        error = PgError(m_connection.get());
        return false;
    }
    return true;
}

bool PgGrantStore::EnsureConnected(std::string& error) {
    if (m_connection && !ConnectionLost(m_connection.get())) return true;
    if (m_connection) {
        // Closed while idle (a database restart, an idle timeout): try once at once, and call it an outage
        // only if that fails.
        m_connection.reset();
        m_nextAttempt = Clock::time_point{};
    }
    const std::uint64_t recoveries = m_health.Recoveries();
    if (Clock::now() < m_nextAttempt && recoveries == m_recoveriesSeen) {
        error = "the database is unreachable";
        return false;
    }
    m_recoveriesSeen = recoveries;
    std::string why;
    m_connection = ConnectToPostgres(m_uri, why);
    if (m_connection && !Prepare(why)) m_connection.reset();
    if (!m_connection) {
        m_nextAttempt = Clock::now() + std::chrono::milliseconds(m_backoff.NextDelayMs());
        m_away.store(true);
        m_health.ReportDown(why);
        error = "the database is unreachable: " + why;
        return false;
    }
    m_backoff.Reset();
    m_away.store(false);
    m_health.ReportUp();
    return true;
}

void PgGrantStore::Probe() {
    if (m_interrupted.load()) return;
    std::string ignored;
    EnsureConnected(ignored);
}

void PgGrantStore::Interrupt() {
    m_interrupted.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake.get(), &one, sizeof one);
}

void PgGrantStore::ReportSlow(const std::string& why) {
    if (std::exchange(m_slow, true)) return;
    m_log.WriteNow("grants not committed within " + std::to_string(m_statementBound.count()) + " ms (" + why +
                   "); registers are closed without reply until a commit succeeds again");
}

void PgGrantStore::ReportCommitted() {
    if (std::exchange(m_slow, false)) m_log.WriteNow("grants committed again");
}

PGresult* PgGrantStore::Execute(const char* const* values, std::string& error) {
    PGconn* connection = m_connection.get();
    if (PQsendQueryPrepared(connection, kStoreBatchName, 4, values, nullptr, nullptr, 0) == 0) {
        error = PgError(connection);
        return nullptr;
    }
    // The database ends the statement itself after the bound; a second more covers the round trip.
    // No answer by then means it is not answering at all.
    const auto deadline = Clock::now() + m_statementBound + std::chrono::seconds(1);
    // The rows and their CommandComplete come before the commit: only the end of the exchange
    // (ReadyForQuery) says the commit succeeded, and an error after the rows (the commit failed, the
    // connection closed during a synchronous standby's wait) overrides them, as it does for PQexec.
    PGresult* result = nullptr;
    for (;;) {
        const int flushed = PQflush(connection);
        if (flushed < 0 || PQconsumeInput(connection) == 0) {
            error = PgError(connection);
            break;
        }
        while (flushed == 0 && PQisBusy(connection) == 0) {
            PGresult* next = PQgetResult(connection);
            if (next == nullptr) return result;  // the exchange is over
            if (result == nullptr || PQresultStatus(next) != PGRES_TUPLES_OK) {
                PQclear(result);
                result = next;
            } else {
                PQclear(next);
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (m_interrupted.load()) {
            error = "the server is stopping";
            break;
        }
        if (left <= 0) {
            error = "no answer from the database within " +
                    std::to_string((m_statementBound + std::chrono::seconds(1)).count()) + " ms";
            break;
        }
        pollfd waits[2] = {{PQsocket(connection), static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)), 0},
                           {m_wake.get(), POLLIN, 0}};
        ::poll(waits, 2, static_cast<int>(left));
    }
    // The outcome is unknown: the connection is given up, and with it the statement (the database ends
    // it when it next checks the connection, or at its statement_timeout).
    PQclear(result);
    m_connection.reset();
    return nullptr;
}

bool PgGrantStore::Store(std::vector<GrantRecord>& batch, std::string& error) {
    const auto refuse = [&batch] {
        for (GrantRecord& grant : batch) grant.identifier = 0;
        return false;
    };
    if (batch.empty()) return true;
    if (m_interrupted.load()) {
        error = "the server is stopping";
        return refuse();
    }
    if (!EnsureConnected(error)) return refuse();

    std::string products = "{", versions = "{", osCodes = "{", serials = "{";
    for (const GrantRecord& grant : batch) {
        char version[24];
        std::snprintf(version, sizeof version, "%u.%u.%u.%u", grant.clientVersion[0], grant.clientVersion[1],
                      grant.clientVersion[2], grant.clientVersion[3]);
        AppendArrayItem(products, std::to_string(grant.product));
        AppendArrayItem(versions, version);
        AppendArrayItem(osCodes, std::to_string(grant.osCode));
        AppendArrayItem(serials, std::to_string(grant.volumeSerial));
    }
    for (std::string* array : {&products, &versions, &osCodes, &serials}) *array += '}';
    const char* values[] = {products.c_str(), versions.c_str(), osCodes.c_str(), serials.c_str()};

    PgResult result(Execute(values, error));
    if (!m_connection) {
        // The commit may or may not have happened; these launchers get no reply either way.
        m_nextAttempt = Clock::time_point{};
        if (m_interrupted.load()) return refuse();
        m_log.WriteNow("database connection lost during a commit, " + std::to_string(batch.size()) +
                       " register(s) closed without reply: " + error);
        // A database that does not answer is an outage until a new connection gets through; one that
        // closed the connection gets a new one at once.
        if (error.rfind("no answer", 0) == 0) {
            m_away.store(true);
            m_health.ReportDown(error);
        }
        return refuse();
    }
    if (result.Status() != PGRES_TUPLES_OK || PQntuples(result.get()) != static_cast<int>(batch.size())) {
        error = PgError(m_connection.get());
        if (PQstatus(m_connection.get()) != CONNECTION_OK) {
            m_connection.reset();
            m_nextAttempt = Clock::time_point{};
            m_log.WriteNow("database connection lost during a commit, " + std::to_string(batch.size()) +
                           " register(s) closed without reply: " + error);
            return refuse();
        }
        const char* state = result.get() != nullptr ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
        // query_canceled (statement_timeout) and lock_not_available (lock_timeout): rolled back, nothing
        // stored.
        if (state != nullptr && (std::strcmp(state, "57014") == 0 || std::strcmp(state, "55P03") == 0)) {
            ReportSlow(error);
        } else {
            m_log.WriteNow("storing " + std::to_string(batch.size()) +
                           " grant(s) failed, closed without reply: " + error);
        }
        return refuse();
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
        batch[i].identifier = static_cast<std::uint32_t>(std::stoul(PQgetvalue(result.get(), static_cast<int>(i), 0)));
    }
    ReportCommitted();
    return true;
}

}  // namespace mivora
