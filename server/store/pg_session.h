// One thread's connection to the PostgreSQL database that the servers share, for the stores that read
// and write on it apart from the grants (the figures, the ramps): opened on first use and again after a
// failure, each statement bounded (statement_timeout on the connection), so that a table locked by
// someone else (VACUUM FULL, ALTER TABLE) costs a call an error, not a thread for good; and cancelled
// for good from another thread when the server stops.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "server/store/pg_database.h"

namespace mivora {

class PgSession {
public:
    // `statementTimeout` 0: none (the `stats` command, which an operator can interrupt).
    explicit PgSession(std::string uri, std::chrono::milliseconds statementTimeout = {})
        : m_uri(std::move(uri)), m_statementTimeout(statementTimeout) {}
    ~PgSession();
    PgSession(const PgSession&) = delete;
    PgSession& operator=(const PgSession&) = delete;

    // Held for each call of the store, so that one statement runs at a time.
    std::mutex& Mutex() { return m_mutex; }
    // Under Mutex(): connects unless connected; false with `error` set, also once cancelled.
    bool EnsureConnected(std::string& error);
    // Under Mutex(), after EnsureConnected.
    PGconn* Connection() const { return m_connection.get(); }
    // Under Mutex(): ends a failed transaction, and drops a broken connection so that the next call
    // connects again.
    void Recover();
    // From any thread: ends the statement running now, and fails every later call.
    void Cancel();

private:
    // Sets the connection and what cancels its statements.
    void SetConnection(PgConnection connection);

    std::string m_uri;
    std::chrono::milliseconds m_statementTimeout;
    std::mutex m_mutex;
    PgConnection m_connection;
    std::mutex m_cancelMutex;  // m_cancel and m_cancelled, which Cancel uses from another thread
    PGcancel* m_cancel = nullptr;
    bool m_cancelled = false;
};

// libpq's message; a statement that statement_timeout (or a cancel) ended says so plainly.
std::string StatementError(PGconn* connection, const PgResult& result);

// Runs `sql` and expects `expected`; false with `error` set otherwise.
bool RunStatement(PGconn* connection, const char* sql, ExecStatusType expected, std::string& error);

// Runs `sql` with text parameters and calls `row` with the result and each row's number.
bool QueryRows(PGconn* connection, const char* sql, const std::vector<const char*>& values,
               const std::function<void(PGresult*, int)>& row, std::string& error);

std::int64_t NumberAt(PGresult* result, int row, int column);

}  // namespace mivora
