#include "server/store/pg_ramp_store.h"

namespace mivora {

PgResult HaltRampRow(PGconn* connection, const std::string& product, const std::string& upgradeVersion,
                     const std::string& step, const std::string& reason) {
    const char* values[] = {product.c_str(), upgradeVersion.c_str(), step.c_str(), reason.c_str()};
    return PgResult(PQexecParams(connection,
                                 "WITH changed AS (UPDATE releases SET halted_step = $3, halt_reason = $4"
                                 "  WHERE product = $1 AND upgrade_version = $2 AND ramp_steps IS NOT NULL"
                                 "   AND halted_step IS NULL RETURNING product)"
                                 " SELECT count(*), pg_notify('mivora_releases', '') FROM changed",
                                 4, nullptr, values, nullptr, nullptr, 0));
}

bool PgRampStore::ReadRampTally(std::uint8_t product, std::uint16_t upgradeVersion, OutcomeTally& tally,
                                std::string& error) {
    std::lock_guard<std::mutex> lock(m_session.Mutex());
    if (!m_session.EnsureConnected(error)) return false;
    const std::string productText = std::to_string(product);
    const std::string version = std::to_string(upgradeVersion);
    tally.clear();
    if (QueryRows(
            m_session.Connection(),
            "SELECT o.outcome, o.reports - coalesce(b.reports, 0) FROM upgrade_outcomes o"
            " LEFT JOIN ramp_baselines b USING (product, upgrade_version, outcome)"
            " WHERE o.product = $1 AND o.upgrade_version = $2",
            {productText.c_str(), version.c_str()},
            [&](PGresult* result, int row) {
                const std::int64_t reports = NumberAt(result, row, 1);
                if (reports > 0) {
                    tally[static_cast<std::uint8_t>(NumberAt(result, row, 0))] = static_cast<std::uint64_t>(reports);
                }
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
        written = PQntuples(result.get()) > 0 && NumberAt(result.get(), 0, 0) > 0;
        return true;
    }
    error = StatementError(connection, result);
    m_session.Recover();
    return false;
}

}  // namespace mivora
