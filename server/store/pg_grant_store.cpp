#include "server/store/pg_grant_store.h"

#include <cstdio>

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

std::unique_ptr<PgGrantStore> PgGrantStore::Open(const std::string& uri, DatabaseHealth& health, ExchangeLog& log,
                                                 std::string& error) {
    std::unique_ptr<PgGrantStore> store(new PgGrantStore(uri, health, log));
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
        m_health.ReportDown(why);
        error = "the database is unreachable: " + why;
        return false;
    }
    m_backoff.Reset();
    m_health.ReportUp();
    return true;
}

bool PgGrantStore::Store(std::vector<GrantRecord>& batch, std::string& error) {
    const auto refuse = [&batch] {
        for (GrantRecord& grant : batch) grant.identifier = 0;
        return false;
    };
    if (batch.empty()) return true;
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

    PgResult result(PQexecPrepared(m_connection.get(), kStoreBatchName, 4, values, nullptr, nullptr, 0));
    if (result.Status() != PGRES_TUPLES_OK || PQntuples(result.get()) != static_cast<int>(batch.size())) {
        error = PgError(m_connection.get());
        if (PQstatus(m_connection.get()) != CONNECTION_OK) {
            // The commit may or may not have happened; these launchers get no reply either way.
            m_connection.reset();
            m_nextAttempt = Clock::time_point{};
            m_log.WriteNow("database connection lost during a commit, " + std::to_string(batch.size()) +
                           " register(s) closed without reply: " + error);
        } else {
            m_log.WriteNow("storing " + std::to_string(batch.size()) +
                           " grant(s) failed, closed without reply: " + error);
        }
        return refuse();
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
        batch[i].identifier = static_cast<std::uint32_t>(std::stoul(PQgetvalue(result.get(), static_cast<int>(i), 0)));
    }
    return true;
}

}  // namespace mivora
