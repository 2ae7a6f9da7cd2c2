/*
 * Reads the votes on a release's ramp from PostgreSQL and records a halt of that ramp, over one
 * PgSession. Both store calls take the session's mutex, make sure of a connection and run a single
 * statement; on failure they fill `error` before Recover readies the session for the next call.
 * Numbers travel as text in both directions.
 */
#include "server/store/pg_ramp_store.h"

namespace mivora {

PgResult HaltRampRow(PGconn* connection, const std::string& product, const std::string& upgradeVersion,
                     const std::string& step, const std::string& reason) {
    const char* values[] = {product.c_str(), upgradeVersion.c_str(), step.c_str(), reason.c_str()};
    // The aggregate has no GROUP BY, so one row comes back even when the update matched nothing: a
    // ramp halted already gives a count of 0, not an empty result.
    return PgResult(PQexecParams(connection,
                                 "WITH changed AS (UPDATE releases SET halted_step = $3, halt_reason = $4"
                                 "  WHERE product = $1 AND upgrade_version = $2 AND ramp_steps IS NOT NULL"
                                 "   AND halted_step IS NULL RETURNING product)"
                                 " SELECT count(*), pg_notify('mivora_releases', '') FROM changed",
                                 4, nullptr, values, nullptr, nullptr, 0));
}

bool PgRampStore::ReadRampVotes(std::uint8_t product, std::uint16_t upgradeVersion, RampVotes& votes,
                                std::string& error) {
    std::lock_guard<std::mutex> lock(m_session.Mutex());
    if (!m_session.EnsureConnected(error)) return false;
    const std::string productText = std::to_string(product);
    const std::string version = std::to_string(upgradeVersion);
    // Without a connection the caller's votes stay as they were; a failed query leaves them empty,
    // because QueryRows hands over rows only once the whole result has succeeded.
    votes.clear();
    if (QueryRows(
            m_session.Connection(),
            "SELECT network, verified, outcome, count(*) FROM ramp_votes"
            " WHERE product = $1 AND upgrade_version = $2 AND set_aside = 0 GROUP BY network, verified, outcome",
            {productText.c_str(), version.c_str()},
            [&](PGresult* result, int row) {
                NetworkVotes read;
                read.network = static_cast<std::uint32_t>(NumberAt(result, row, 0));
                read.verified = NumberAt(result, row, 1) != 0;
                read.code = static_cast<std::uint8_t>(NumberAt(result, row, 2));
                read.installations = static_cast<std::uint64_t>(NumberAt(result, row, 3));
                votes.push_back(read);
            },
            error)) {
        return true;
    }
    m_session.Recover();
    return false;
}

bool PgRampStore::WriteHalt(std::uint8_t product, std::uint16_t upgradeVersion, std::size_t step,
                            const std::string& reason, bool& written, std::string& error) {
    std::lock_guard<std::mutex> lock(m_session.Mutex());
    if (!m_session.EnsureConnected(error)) return false;
    written = false;
    PGconn* connection = m_session.Connection();
    const PgResult result =
        HaltRampRow(connection, std::to_string(product), std::to_string(upgradeVersion), std::to_string(step), reason);
    if (result.Status() == PGRES_TUPLES_OK) {
        // A count of 0 is still a successful call: it returns true with `written` false, and the
        // halt that stands is someone else's.
        written = PQntuples(result.get()) > 0 && NumberAt(result.get(), 0, 0) > 0;
        return true;
    }
    // Taken before Recover, whose ROLLBACK would replace the connection's message.
    error = StatementError(connection, result);
    m_session.Recover();
    return false;
}

}  // namespace mivora
