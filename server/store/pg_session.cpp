/*
 * Keeps one PostgreSQL connection usable across failures and lets another thread cut its
 * statements short. A store locks Mutex(), calls EnsureConnected, runs statements through the
 * helpers below, and calls Recover after a failure. The cancel handle and the cancelled flag have
 * a mutex of their own, because the store's mutex is held for as long as a statement runs.
 */
#include "server/store/pg_session.h"

namespace mivora {

PgSession::~PgSession() { SetConnection(PgConnection()); }

void PgSession::SetConnection(PgConnection connection) {
    // The handle is a separate object from the connection, so Cancel can use it while this
    // session's thread is busy in libpq. It is swapped under the lock, so Cancel cannot meet one
    // that is being freed.
    PGcancel* cancel = connection ? PQgetCancel(connection.get()) : nullptr;
    {
        std::lock_guard<std::mutex> lock(m_cancelMutex);
        if (m_cancel != nullptr) PQfreeCancel(m_cancel);
        m_cancel = cancel;
    }
    m_connection = std::move(connection);
}

void PgSession::Cancel() {
    std::lock_guard<std::mutex> lock(m_cancelMutex);
    // Set even when there is no handle yet, so that a later EnsureConnected refuses to connect.
    m_cancelled = true;
    char ignored[256];
    if (m_cancel != nullptr) PQcancel(m_cancel, ignored, sizeof ignored);
}

bool PgSession::EnsureConnected(std::string& error) {
    {
        std::lock_guard<std::mutex> lock(m_cancelMutex);
        if (m_cancelled) {
            error = "the server is stopping";
            return false;
        }
    }
    if (m_connection && !ConnectionLost(m_connection.get())) return true;
    PgConnection connection = ConnectToPostgres(m_uri, error);
    if (!connection) {
        error = "cannot connect to " + RedactPassword(m_uri) + ": " + error;
        SetConnection(PgConnection());
        return false;
    }
    // Set before the session adopts the connection: if this fails, the new connection is closed
    // and no store runs an unbounded statement on it. PostgreSQL reads the bare number as
    // milliseconds, so 5000 means five seconds.
    if (m_statementTimeout.count() > 0) {
        const std::string set = "SET statement_timeout = " + std::to_string(m_statementTimeout.count());
        if (!RunStatement(connection.get(), set.c_str(), PGRES_COMMAND_OK, error)) return false;
    }
    SetConnection(std::move(connection));
    return true;
}

void PgSession::Recover() {
    if (!m_connection) return;
    if (PQstatus(m_connection.get()) != CONNECTION_OK) {
        SetConnection(PgConnection());
        return;
    }
    // Outside a transaction ROLLBACK only draws a warning, so it can be sent whatever state the
    // failure left.
    std::string ignored;
    RunStatement(m_connection.get(), "ROLLBACK", PGRES_COMMAND_OK, ignored);
}

std::string StatementError(PGconn* connection, const PgResult& result) {
    // Null when the error did not come from the server, for example on a lost connection.
    const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
    if (state != nullptr && std::string(state) == "57014") {
        return "the database did not answer in time (" + PgError(connection) + ")";
    }
    return PgError(connection);
}

bool RunStatement(PGconn* connection, const char* sql, ExecStatusType expected, std::string& error) {
    PgResult result(PQexec(connection, sql));
    if (result.Status() != expected) {
        error = StatementError(connection, result);
        return false;
    }
    return true;
}

bool QueryRows(PGconn* connection, const char* sql, const std::vector<const char*>& values,
               const std::function<void(PGresult*, int)>& row, std::string& error) {
    PgResult result(
        PQexecParams(connection, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0));
    // A statement that returns no rows is a success too; its row count is 0, so `row` is not
    // called.
    if (result.Status() != PGRES_TUPLES_OK && result.Status() != PGRES_COMMAND_OK) {
        error = StatementError(connection, result);
        return false;
    }
    for (int i = 0; i < PQntuples(result.get()); ++i) row(result.get(), i);
    return true;
}

// The column must hold a whole number: libpq gives an empty string for SQL NULL, and std::stoll
// throws on that.
std::int64_t NumberAt(PGresult* result, int row, int column) { return std::stoll(PQgetvalue(result, row, column)); }

}  // namespace mivora
