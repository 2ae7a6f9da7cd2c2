#include "server/store/pg_figures_store.h"

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <map>
#include <vector>

namespace mivora {
namespace {

constexpr std::size_t kSightingsPerCommit = 5000;
// Held by a figures batch's transaction: servers that share the database write their batches in turn.
constexpr const char* kLockFigures = "SELECT pg_advisory_xact_lock(5305301)";

constexpr const char* kFindInstallations =
    "SELECT identifier, extract(epoch FROM last_seen)::bigint, product, upgrade_version FROM installations"
    " WHERE identifier = ANY($1::bigint[])";

// Only identifiers that were granted get a row (the join); the OS code comes from the register when
// the sighting has none.
constexpr const char* kStoreInstallations =
    "INSERT INTO installations (identifier, product, os_code, client_version, upgrade_version, first_seen, last_seen)"
    " SELECT t.identifier, t.product, coalesce(t.os_code, g.os_code), t.client_version, t.upgrade_version,"
    "        to_timestamp(t.first_seen), to_timestamp(t.last_seen)"
    " FROM unnest($1::bigint[], $2::smallint[], $3::smallint[], $4::text[], $5::integer[], $6::bigint[],"
    "             $7::bigint[]) AS t(identifier, product, os_code, client_version, upgrade_version, first_seen,"
    "                                last_seen)"
    " JOIN grants g ON g.identifier = t.identifier"
    " ON CONFLICT (identifier) DO UPDATE SET product = excluded.product, os_code = excluded.os_code,"
    "  client_version = excluded.client_version,"
    "  upgrade_version = coalesce(excluded.upgrade_version, installations.upgrade_version),"
    "  first_seen = least(installations.first_seen, excluded.first_seen),"
    "  last_seen = greatest(installations.last_seen, excluded.last_seen)"
    " RETURNING identifier";

constexpr const char* kCountDays =
    "INSERT INTO adoption_days (day, product, upgrade_version, installations)"
    " SELECT DATE '1970-01-01' + t.day, t.product, t.upgrade_version, t.change"
    " FROM unnest($1::integer[], $2::smallint[], $3::integer[], $4::bigint[]) AS t(day, product, upgrade_version,"
    "                                                                          change)"
    " ON CONFLICT (day, product, upgrade_version)"
    " DO UPDATE SET installations = adoption_days.installations + excluded.installations";

// Additive, so servers that share the database need no lock for it.
constexpr const char* kCountOutcomes =
    "INSERT INTO upgrade_outcomes (product, upgrade_version, outcome, reports)"
    " SELECT * FROM unnest($1::smallint[], $2::integer[], $3::smallint[], $4::bigint[])"
    " ON CONFLICT (product, upgrade_version, outcome)"
    " DO UPDATE SET reports = upgrade_outcomes.reports + excluded.reports";

// A PostgreSQL array literal built item by item.
class ArrayText {
public:
    void Add(const std::string& item) {
        m_text += m_text.size() == 1 ? "" : ",";
        m_text += item;
    }
    const char* Close() {
        m_text += '}';
        return m_text.c_str();
    }

private:
    std::string m_text = "{";
};

// libpq's message; a statement that statement_timeout (or a cancel) ended says so plainly.
std::string ErrorOf(PGconn* connection, const PgResult& result) {
    const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
    if (state != nullptr && std::string(state) == "57014") {
        return "the database did not answer in time (" + PgError(connection) + ")";
    }
    return PgError(connection);
}

bool Run(PGconn* connection, const char* sql, ExecStatusType expected, std::string& error) {
    PgResult result(PQexec(connection, sql));
    if (result.Status() != expected) {
        error = ErrorOf(connection, result);
        return false;
    }
    return true;
}

// Runs `sql` with text parameters and calls `row` with the result and each row's number.
bool Query(PGconn* connection, const char* sql, const std::vector<const char*>& values,
           const std::function<void(PGresult*, int)>& row, std::string& error) {
    PgResult result(
        PQexecParams(connection, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0));
    if (result.Status() != PGRES_TUPLES_OK && result.Status() != PGRES_COMMAND_OK) {
        error = ErrorOf(connection, result);
        return false;
    }
    for (int i = 0; i < PQntuples(result.get()); ++i) row(result.get(), i);
    return true;
}

std::int64_t Number(PGresult* result, int row, int column) { return std::stoll(PQgetvalue(result, row, column)); }

ActiveCounts CountsAt(PGresult* result, int row, int first) {
    ActiveCounts counts;
    counts.day = static_cast<std::uint64_t>(Number(result, row, first));
    counts.week = static_cast<std::uint64_t>(Number(result, row, first + 1));
    counts.month = static_cast<std::uint64_t>(Number(result, row, first + 2));
    return counts;
}

}  // namespace

PgFiguresStore::~PgFiguresStore() { SetConnection(PgConnection()); }

void PgFiguresStore::SetConnection(PgConnection connection) {
    PGcancel* cancel = connection ? PQgetCancel(connection.get()) : nullptr;
    {
        std::lock_guard<std::mutex> lock(m_cancelMutex);
        if (m_cancel != nullptr) PQfreeCancel(m_cancel);
        m_cancel = cancel;
    }
    m_connection = std::move(connection);
}

void PgFiguresStore::CancelStatements() {
    std::lock_guard<std::mutex> lock(m_cancelMutex);
    m_cancelled = true;
    char ignored[256];
    if (m_cancel != nullptr) PQcancel(m_cancel, ignored, sizeof ignored);
}

bool PgFiguresStore::EnsureConnected(std::string& error) {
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
    if (m_statementTimeout.count() > 0) {
        const std::string set = "SET statement_timeout = " + std::to_string(m_statementTimeout.count());
        if (!Run(connection.get(), set.c_str(), PGRES_COMMAND_OK, error)) return false;
    }
    SetConnection(std::move(connection));
    return true;
}

void PgFiguresStore::Recover() {
    if (!m_connection) return;
    if (PQstatus(m_connection.get()) != CONNECTION_OK) {
        SetConnection(PgConnection());
        return;
    }
    std::string ignored;
    Run(m_connection.get(), "ROLLBACK", PGRES_COMMAND_OK, ignored);
}

bool PgFiguresStore::StoreSightings(const SightingBatch& batch, std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto next = batch.begin();
    while (next != batch.end()) {
        if (!EnsureConnected(error)) return false;
        PGconn* connection = m_connection.get();
        std::vector<std::pair<std::uint32_t, const Sighting*>> chunk;
        for (; chunk.size() < kSightingsPerCommit && next != batch.end(); ++next) {
            chunk.emplace_back(next->first, &next->second);
        }
        ArrayText identifiers, products, osCodes, versions, upgrades, firsts, lasts;
        for (const auto& [identifier, seen] : chunk) {
            char version[24];
            std::snprintf(version, sizeof version, "%u.%u.%u.%u", seen->clientVersion[0], seen->clientVersion[1],
                          seen->clientVersion[2], seen->clientVersion[3]);
            identifiers.Add(std::to_string(identifier));
            products.Add(std::to_string(seen->product));
            osCodes.Add(seen->hasOsCode ? std::to_string(seen->osCode) : "NULL");
            versions.Add(version);
            upgrades.Add(seen->hasUpgradeVersion ? std::to_string(seen->upgradeVersion) : "NULL");
            firsts.Add(std::to_string(seen->firstSeen));
            lasts.Add(std::to_string(seen->lastSeen));
        }
        const char* identifierArray = identifiers.Close();
        std::map<std::uint32_t, StoredSighting> before;
        std::vector<std::uint32_t> stored;
        const bool done = Run(connection, "BEGIN", PGRES_COMMAND_OK, error) &&
                          Run(connection, kLockFigures, PGRES_TUPLES_OK, error) &&
                          Query(
                              connection, kFindInstallations, {identifierArray},
                              [&](PGresult* result, int row) {
                                  StoredSighting& old = before[static_cast<std::uint32_t>(Number(result, row, 0))];
                                  old.lastSeen = Number(result, row, 1);
                                  old.product = static_cast<std::uint8_t>(Number(result, row, 2));
                                  old.hasUpgradeVersion = PQgetisnull(result, row, 3) == 0;
                                  if (old.hasUpgradeVersion)
                                      old.upgradeVersion = static_cast<std::uint16_t>(Number(result, row, 3));
                              },
                              error) &&
                          Query(
                              connection, kStoreInstallations,
                              {identifierArray, products.Close(), osCodes.Close(), versions.Close(), upgrades.Close(),
                               firsts.Close(), lasts.Close()},
                              [&](PGresult* result, int row) {
                                  stored.push_back(static_cast<std::uint32_t>(Number(result, row, 0)));
                              },
                              error);
        if (!done) {
            Recover();
            return false;
        }
        // Counted only for the rows stored: identifiers that were granted.
        DayCounts days;
        for (const std::uint32_t identifier : stored) {
            const auto old = before.find(identifier);
            CountDay(old == before.end() ? nullptr : &old->second, batch.at(identifier), days);
        }
        ArrayText dayNumbers, dayProducts, dayUpgrades, changes;
        for (const auto& [key, change] : days) {
            if (change == 0) continue;
            dayNumbers.Add(std::to_string(std::get<0>(key)));
            dayProducts.Add(std::to_string(std::get<1>(key)));
            dayUpgrades.Add(std::to_string(std::get<2>(key)));
            changes.Add(std::to_string(change));
        }
        const bool counted =
            Query(
                connection, kCountDays, {dayNumbers.Close(), dayProducts.Close(), dayUpgrades.Close(), changes.Close()},
                [](PGresult*, int) {}, error) &&
            Run(connection, "COMMIT", PGRES_COMMAND_OK, error);
        if (!counted) {
            Recover();
            return false;
        }
    }
    return true;
}

bool PgFiguresStore::StoreOutcomes(const OutcomeCounts& counts, std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!EnsureConnected(error)) return false;
    ArrayText products, versions, codes, reports;
    for (const auto& [key, count] : counts) {
        products.Add(std::to_string(std::get<0>(key)));
        versions.Add(std::to_string(std::get<1>(key)));
        codes.Add(std::to_string(std::get<2>(key)));
        reports.Add(std::to_string(count));
    }
    if (Query(
            m_connection.get(), kCountOutcomes, {products.Close(), versions.Close(), codes.Close(), reports.Close()},
            [](PGresult*, int) {}, error)) {
        return true;
    }
    Recover();
    return false;
}

bool PgFiguresStore::ReadFigures(std::int64_t now, const ReleaseTable& releases, FiguresReport& report,
                                 std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!EnsureConnected(error)) return false;
    PGconn* connection = m_connection.get();
    report = FiguresReport{};
    report.now = now;
    const std::string day = std::to_string(now - kSecondsPerDay);
    const std::string week = std::to_string(now - 7 * kSecondsPerDay);
    const std::string month = std::to_string(now - 30 * kSecondsPerDay);
    const std::string firstDay = std::to_string(now / kSecondsPerDay - 30);
    RolloutTally tally(releases, report);
    // One snapshot: every part of the report sees the same rows.
    const bool done =
        Run(connection, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", PGRES_COMMAND_OK, error) &&
        Query(
            connection,
            "SELECT product, upgrade_version, count(*) FILTER (WHERE last_seen >= to_timestamp($1)),"
            " count(*) FILTER (WHERE last_seen >= to_timestamp($2)), count(*)"
            " FROM installations WHERE last_seen >= to_timestamp($3)"
            " GROUP BY product, upgrade_version ORDER BY product, upgrade_version NULLS FIRST",
            {day.c_str(), week.c_str(), month.c_str()},
            [&](PGresult* result, int row) {
                VersionFigures v;
                v.product = static_cast<std::uint8_t>(Number(result, row, 0));
                v.hasUpgradeVersion = PQgetisnull(result, row, 1) == 0;
                if (v.hasUpgradeVersion) v.upgradeVersion = static_cast<std::uint16_t>(Number(result, row, 1));
                v.active = CountsAt(result, row, 2);
                report.AddVersion(v);
            },
            error) &&
        Query(
            connection,
            "SELECT os_code, count(*) FILTER (WHERE last_seen >= to_timestamp($1)),"
            " count(*) FILTER (WHERE last_seen >= to_timestamp($2)), count(*)"
            " FROM installations WHERE last_seen >= to_timestamp($3) GROUP BY os_code ORDER BY os_code",
            {day.c_str(), week.c_str(), month.c_str()},
            [&](PGresult* result, int row) {
                OsFigures os;
                os.osCode = static_cast<std::uint8_t>(Number(result, row, 0));
                os.active = CountsAt(result, row, 1);
                report.byOs.push_back(os);
            },
            error) &&
        (releases.empty() ||
         Query(
             connection,
             "SELECT product, identifier, upgrade_version FROM installations WHERE last_seen >= to_timestamp($1)",
             {month.c_str()},
             [&](PGresult* result, int row) {
                 const bool hasUpgrade = PQgetisnull(result, row, 2) == 0;
                 tally.Add(static_cast<std::uint8_t>(Number(result, row, 0)),
                           static_cast<std::uint32_t>(Number(result, row, 1)), hasUpgrade,
                           hasUpgrade ? static_cast<std::uint16_t>(Number(result, row, 2)) : 0);
             },
             error)) &&
        Query(
            connection,
            "SELECT product, upgrade_version, outcome, reports FROM upgrade_outcomes"
            " ORDER BY product, upgrade_version, outcome",
            {},
            [&](PGresult* result, int row) {
                OutcomeFigures o;
                o.product = static_cast<std::uint8_t>(Number(result, row, 0));
                o.upgradeVersion = static_cast<std::int32_t>(Number(result, row, 1));
                o.code = static_cast<std::uint8_t>(Number(result, row, 2));
                o.reports = static_cast<std::uint64_t>(Number(result, row, 3));
                report.outcomes.push_back(o);
            },
            error) &&
        Query(
            connection,
            "SELECT day - DATE '1970-01-01', product, upgrade_version, installations FROM adoption_days"
            " WHERE day > DATE '1970-01-01' + $1::integer AND installations > 0"
            " ORDER BY day, product, upgrade_version",
            {firstDay.c_str()},
            [&](PGresult* result, int row) {
                DayFigures d;
                d.day = Number(result, row, 0);
                d.product = static_cast<std::uint8_t>(Number(result, row, 1));
                d.upgradeVersion = static_cast<std::uint16_t>(Number(result, row, 2));
                d.installations = static_cast<std::uint64_t>(Number(result, row, 3));
                report.days.push_back(d);
            },
            error) &&
        Run(connection, "COMMIT", PGRES_COMMAND_OK, error);
    if (!done) Recover();
    return done;
}

bool PgFiguresStore::ReadRampTally(std::uint8_t product, std::uint16_t upgradeVersion, OutcomeTally& tally,
                                   std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!EnsureConnected(error)) return false;
    const std::string productText = std::to_string(product);
    const std::string version = std::to_string(upgradeVersion);
    tally.clear();
    if (Query(
            m_connection.get(),
            "SELECT o.outcome, o.reports - coalesce(b.reports, 0) FROM upgrade_outcomes o"
            " LEFT JOIN ramp_baselines b USING (product, upgrade_version, outcome)"
            " WHERE o.product = $1 AND o.upgrade_version = $2",
            {productText.c_str(), version.c_str()},
            [&](PGresult* result, int row) {
                const std::int64_t reports = Number(result, row, 1);
                if (reports > 0) {
                    tally[static_cast<std::uint8_t>(Number(result, row, 0))] = static_cast<std::uint64_t>(reports);
                }
            },
            error)) {
        return true;
    }
    Recover();
    return false;
}

bool PgFiguresStore::WriteHalt(std::uint8_t product, std::uint16_t upgradeVersion, std::size_t step,
                               const std::string& reason, bool& written, std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!EnsureConnected(error)) return false;
    const std::string productText = std::to_string(product);
    const std::string version = std::to_string(upgradeVersion);
    const std::string stepText = std::to_string(step);
    written = false;
    // Conditional, so that of the servers that see the guardrail passed at the same moment one halts it,
    // and a halt never lands on a release published since.
    if (Query(
            m_connection.get(),
            "WITH changed AS (UPDATE releases SET halted_step = $3, halt_reason = $4"
            "  WHERE product = $1 AND upgrade_version = $2 AND ramp_steps IS NOT NULL AND halted_step IS NULL"
            "  RETURNING product)"
            " SELECT count(*), pg_notify('mivora_releases', '') FROM changed",
            {productText.c_str(), version.c_str(), stepText.c_str(), reason.c_str()},
            [&](PGresult* result, int row) { written = Number(result, row, 0) > 0; }, error)) {
        return true;
    }
    Recover();
    return false;
}

}  // namespace mivora
