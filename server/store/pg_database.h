// What the PostgreSQL store, the release watcher and publishing share: connecting, the schema, reading
// the releases, and logging outages once.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/release.h"
#include "server/log/exchange_log.h"

namespace mivora {

// The URI without its password, for the log.
std::string RedactPassword(const std::string& uri);

// The URI a one-shot command (`publish`, `stats`) connects with: a connect_timeout of
// kCommandConnectTimeoutSeconds unless the URI names one. A server must notice a vanished database
// within seconds (ConnectToPostgres's 2 s); a command only has to end, and a busy database that takes
// a few seconds to let it in is no reason to fail the maker's publish.
constexpr int kCommandConnectTimeoutSeconds = 10;
std::string WithCommandConnectTimeout(const std::string& uri);

// Notified by the publish command in the transaction that changes the releases.
constexpr const char* kReleaseChannel = "mivora_releases";

class PgConnection {
public:
    PgConnection() = default;
    explicit PgConnection(PGconn* connection) : m_connection(connection) {}
    PgConnection(PgConnection&& other) noexcept : m_connection(other.release()) {}
    PgConnection& operator=(PgConnection&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;
    ~PgConnection() { reset(); }

    PGconn* get() const { return m_connection; }
    explicit operator bool() const { return m_connection != nullptr; }
    PGconn* release() {
        PGconn* connection = m_connection;
        m_connection = nullptr;
        return connection;
    }
    void reset(PGconn* connection = nullptr) {
        if (m_connection != nullptr) PQfinish(m_connection);
        m_connection = connection;
    }

private:
    PGconn* m_connection = nullptr;
};

class PgResult {
public:
    explicit PgResult(PGresult* result) : m_result(result) {}
    PgResult(const PgResult&) = delete;
    PgResult& operator=(const PgResult&) = delete;
    ~PgResult() { PQclear(m_result); }
    PGresult* get() const { return m_result; }
    ExecStatusType Status() const { return PQresultStatus(m_result); }

private:
    PGresult* m_result;
};

// Connects and makes every commit on the connection synchronous, whatever the database's default. A
// URI without them gets a 2-s connect_timeout, TCP keepalives and a tcp_user_timeout, so that an
// unreachable or vanished host holds a thread for seconds, not minutes. An empty connection with
// `error` set on failure.
PgConnection ConnectToPostgres(const std::string& uri, std::string& error);

// Creates the tables and the identifier sequence unless they exist; safe when several servers start
// together.
bool EnsureSchema(PGconn* connection, std::string& error);

// The rows the server can serve; a row it cannot (a table made by hand can hold an IPv6 address or a
// percentage of -1) is left out, with why in `skipped` (product and column), so that one bad row never
// withdraws the others. False only when the table cannot be read.
bool ReadReleases(PGconn* connection, ReleaseTable& releases, std::vector<std::string>& skipped, std::string& error);

// The testers column as PostgreSQL's text form of a bigint[] ("{1042,7}"); read by ParseIdentifierArray.
std::string FormatIdentifierArray(const std::vector<std::uint32_t>& identifiers);

// libpq's message on one line, without its trailing newline.
std::string PgError(PGconn* connection);

// True when the connection is closed or broken, also when the server closed it while it was idle (a
// restart sends a last message and closes; it would otherwise be noticed only by the next commit).
bool ConnectionLost(PGconn* connection);

// Whether the database answers, as seen by all of a server's connections to it. An outage is logged
// when it starts and when it ends, never per request.
class DatabaseHealth {
public:
    explicit DatabaseHealth(ExchangeLog& log) : m_log(log) {}

    void ReportDown(const std::string& why);
    void ReportUp();
    bool Down() const { return m_down.load(); }
    // Counts the ends of outages, so that a connection waiting out its back-off can try again at once
    // when another one got through.
    std::uint64_t Recoveries() const { return m_recoveries.load(); }

private:
    ExchangeLog& m_log;
    std::mutex m_mutex;
    std::atomic<bool> m_down{false};
    std::atomic<std::uint64_t> m_recoveries{0};
};

// The pause before the next connection attempt: 100 ms, doubling up to 5 s, back to 100 ms once
// connected.
class Backoff {
public:
    static constexpr std::int64_t kFirstMs = 100;
    static constexpr std::int64_t kLongestMs = 5000;
    std::int64_t NextDelayMs() {
        const std::int64_t delay = m_delayMs;
        m_delayMs = m_delayMs * 2 > kLongestMs ? kLongestMs : m_delayMs * 2;
        return delay;
    }
    void Reset() { m_delayMs = kFirstMs; }

private:
    std::int64_t m_delayMs = kFirstMs;
};

}  // namespace mivora
