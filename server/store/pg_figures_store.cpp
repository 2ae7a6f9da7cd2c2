/*
 * Moves usage figures between the server and PostgreSQL: batches of sightings, upgrade outcomes
 * and votes go in, and one report comes out. Every method holds the session's mutex from start to
 * end and connects before it sends anything; when a statement fails it passes the session through
 * Recover and returns false. Writes turn a batch into one array literal per column, which the SQL
 * unnests back into rows. Sightings need several statements in a fixed order under a database-wide
 * lock, because the daily counts depend on what was stored before; outcomes and votes are one
 * statement each. The report is read within a single read-only transaction.
 */
#include "server/store/pg_figures_store.h"

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <map>
#include <vector>

namespace mivora {
namespace {

// Bounds the size of one transaction and how long it keeps the lock below: a batch of 12000
// sightings commits as 5000, 5000 and 2000.
constexpr std::size_t kSightingsPerCommit = 5000;
// Held by a figures batch's transaction: servers that share the database write their batches in turn.
constexpr const char* kLockFigures = "SELECT pg_advisory_xact_lock(5305301)";

// Has to run before kStoreInstallations in the same transaction, since the upsert overwrites the
// values read here. The column order is the one StoreSightings reads by index.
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

// The day arrives as a number of days since 1970-01-01, so 19000 becomes 2022-01-08. The change is
// added to the stored count, not put in its place. The arrays may name a day, product and version
// only once: PostgreSQL refuses an upsert that touches the same row twice.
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

// Each vote replaces the voter's stored one unless that one is final or later, so servers that share the
// database need no lock for it either; a replaced vote counts again after a resume set it aside.
constexpr const char* kStoreVotes =
    "INSERT INTO ramp_votes (product, upgrade_version, verified, voter, network, outcome, final, reported_at)"
    " SELECT * FROM unnest($1::smallint[], $2::integer[], $3::smallint[], $4::bigint[], $5::bigint[],"
    "                      $6::smallint[], $7::smallint[], $8::bigint[])"
    " ON CONFLICT (product, upgrade_version, verified, voter) DO UPDATE SET"
    " network = excluded.network, outcome = excluded.outcome, final = excluded.final,"
    " reported_at = excluded.reported_at, set_aside = 0"
    " WHERE ramp_votes.final = 0 AND ramp_votes.reported_at <= excluded.reported_at";

// A PostgreSQL array literal built item by item.
class ArrayText {
public:
    // A size of 1 means that only the opening brace is there, so the first item gets no comma: 7
    // and NULL become {7,NULL}. Items go in without quoting or escaping, which suits numbers,
    // dotted versions and a bare NULL, but not free text.
    void Add(const std::string& item) {
        m_text += m_text.size() == 1 ? "" : ",";
        m_text += item;
    }
    // To be called once, after the last Add: a second call would append another brace. The pointer
    // refers to this object's own string, so the object must outlive the query that uses it. With
    // no items the text is {}, which unnest turns into no rows.
    const char* Close() {
        m_text += '}';
        return m_text.c_str();
    }

private:
    std::string m_text = "{";
};

// Expects the day, week and month counts in three adjacent columns beginning at `first`: 2 after
// product and version, 1 after the OS code.
ActiveCounts CountsAt(PGresult* result, int row, int first) {
    ActiveCounts counts;
    counts.day = static_cast<std::uint64_t>(NumberAt(result, row, first));
    counts.week = static_cast<std::uint64_t>(NumberAt(result, row, first + 1));
    counts.month = static_cast<std::uint64_t>(NumberAt(result, row, first + 2));
    return counts;
}

}  // namespace

// Each chunk is a transaction of its own, so false means that the current chunk failed while
// earlier ones may already be committed. An empty batch returns true without connecting.
bool PgFiguresStore::StoreSightings(const SightingBatch& batch, std::string& error) {
    std::lock_guard<std::mutex> lock(m_session.Mutex());
    auto next = batch.begin();
    while (next != batch.end()) {
        if (!m_session.EnsureConnected(error)) return false;
        PGconn* connection = m_session.Connection();
        // Points into the caller's batch instead of copying the sightings. `next` lives outside
        // the outer loop, so each chunk starts where the last one ended.
        std::vector<std::pair<std::uint32_t, const Sighting*>> chunk;
        for (; chunk.size() < kSightingsPerCommit && next != batch.end(); ++next) {
            chunk.emplace_back(next->first, &next->second);
        }
        // Item n of every array describes the same row, so each pass below must add exactly one
        // item to each of them. unnest pads a shorter array with NULL rather than failing.
        ArrayText identifiers, products, osCodes, versions, upgrades, firsts, lasts;
        for (const auto& [identifier, seen] : chunk) {
            // Room for four parts of five digits: 65535.65535.65535.65535 takes 23 characters and
            // the terminator. snprintf would cut anything longer.
            char version[24];
            std::snprintf(version, sizeof version, "%u.%u.%u.%u", seen->clientVersion[0], seen->clientVersion[1],
                          seen->clientVersion[2], seen->clientVersion[3]);
            identifiers.Add(std::to_string(identifier));
            products.Add(std::to_string(seen->product));
            osCodes.Add(seen->hasOsCode ? std::to_string(seen->osCode) : "NULL");
            versions.Add(version);
            // NULL makes the upsert keep the version already stored, so a sighting that doesn't
            // know its version never erases a known one.
            upgrades.Add(seen->hasUpgradeVersion ? std::to_string(seen->upgradeVersion) : "NULL");
            firsts.Add(std::to_string(seen->firstSeen));
            lasts.Add(std::to_string(seen->lastSeen));
        }
        // Closed here once because two queries below use the same text.
        const char* identifierArray = identifiers.Close();
        std::map<std::uint32_t, StoredSighting> before;
        std::vector<std::uint32_t> stored;
        // The order matters, and the first failure skips the rest. The lock comes before the read
        // so that no other server's batch can change these rows between reading and overwriting
        // them; PostgreSQL holds it until the transaction ends.
        const bool done = RunStatement(connection, "BEGIN", PGRES_COMMAND_OK, error) &&
                          RunStatement(connection, kLockFigures, PGRES_TUPLES_OK, error) &&
                          QueryRows(
                              connection, kFindInstallations, {identifierArray},
                              [&](PGresult* result, int row) {
                                  // An identifier that gets no entry here had no row before this
                                  // batch, which the counting below relies on.
                                  StoredSighting& old = before[static_cast<std::uint32_t>(NumberAt(result, row, 0))];
                                  old.lastSeen = NumberAt(result, row, 1);
                                  old.product = static_cast<std::uint8_t>(NumberAt(result, row, 2));
                                  old.hasUpgradeVersion = PQgetisnull(result, row, 3) == 0;
                                  if (old.hasUpgradeVersion)
                                      old.upgradeVersion = static_cast<std::uint16_t>(NumberAt(result, row, 3));
                              },
                              error) &&
                          QueryRows(
                              connection, kStoreInstallations,
                              {identifierArray, products.Close(), osCodes.Close(), versions.Close(), upgrades.Close(),
                               firsts.Close(), lasts.Close()},
                              [&](PGresult* result, int row) {
                                  // RETURNING reports updated rows as well as inserted ones, and
                                  // leaves out those the join with grants dropped.
                                  stored.push_back(static_cast<std::uint32_t>(NumberAt(result, row, 0)));
                              },
                              error);
        if (!done) {
            m_session.Recover();
            return false;
        }
        // Counted only for the rows stored: identifiers that were granted.
        DayCounts days;
        // The lookup in the batch cannot miss, since the stored identifiers come from it. A null
        // old sighting tells CountDay that the installation is new; otherwise it compares with the
        // values from before the upsert.
        for (const std::uint32_t identifier : stored) {
            const auto old = before.find(identifier);
            CountDay(old == before.end() ? nullptr : &old->second, batch.at(identifier), days);
        }
        ArrayText dayNumbers, dayProducts, dayUpgrades, changes;
        for (const auto& [key, change] : days) {
            // Changes that cancel out would only rewrite a row with the same count. If nothing is
            // left, the arrays are {} and the statement adds nothing, but the commit below still
            // has to run for the installations.
            if (change == 0) continue;
            dayNumbers.Add(std::to_string(std::get<0>(key)));
            dayProducts.Add(std::to_string(std::get<1>(key)));
            dayUpgrades.Add(std::to_string(std::get<2>(key)));
            changes.Add(std::to_string(change));
        }
        // Same transaction as the installations, so rows and daily counts are committed together
        // or not at all. COMMIT is sent only after the counting worked, because PostgreSQL answers
        // COMMIT in a failed transaction with a rollback that still has the status of a successful
        // command.
        const bool counted =
            QueryRows(
                connection, kCountDays, {dayNumbers.Close(), dayProducts.Close(), dayUpgrades.Close(), changes.Close()},
                [](PGresult*, int) {}, error) &&
            RunStatement(connection, "COMMIT", PGRES_COMMAND_OK, error);
        if (!counted) {
            m_session.Recover();
            return false;
        }
    }
    return true;
}

// One statement outside a transaction block commits by itself, so the batch is stored whole or not
// at all. Counts are added: 2 reports on top of a stored 3 give 5, so a batch that was stored must
// not be sent again.
bool PgFiguresStore::StoreOutcomes(const OutcomeCounts& counts, std::string& error) {
    std::lock_guard<std::mutex> lock(m_session.Mutex());
    if (!m_session.EnsureConnected(error)) return false;
    ArrayText products, versions, codes, reports;
    for (const auto& [key, count] : counts) {
        products.Add(std::to_string(std::get<0>(key)));
        versions.Add(std::to_string(std::get<1>(key)));
        codes.Add(std::to_string(std::get<2>(key)));
        reports.Add(std::to_string(count));
    }
    if (QueryRows(
            m_session.Connection(), kCountOutcomes,
            {products.Close(), versions.Close(), codes.Close(), reports.Close()}, [](PGresult*, int) {}, error)) {
        return true;
    }
    m_session.Recover();
    return false;
}

// True means the statement ran, not that every vote replaced its predecessor. Over a stored vote
// reported at 100 that is not final, one from 90 is ignored, while one from 100 or 120 takes its
// place; a final vote stays whatever arrives.
bool PgFiguresStore::StoreVotes(const VoteBatch& votes, std::string& error) {
    std::lock_guard<std::mutex> lock(m_session.Mutex());
    if (!m_session.EnsureConnected(error)) return false;
    ArrayText products, versions, verified, voters, networks, codes, finals, times;
    for (const auto& [key, vote] : votes) {
        products.Add(std::to_string(key.product));
        versions.Add(std::to_string(key.upgradeVersion));
        // The parameter is a smallint array, which takes 1 and 0 but not true and false.
        verified.Add(key.verified ? "1" : "0");
        voters.Add(std::to_string(key.voter));
        networks.Add(std::to_string(vote.network));
        codes.Add(std::to_string(vote.code));
        finals.Add(vote.final ? "1" : "0");
        times.Add(std::to_string(vote.reportedAt));
    }
    if (QueryRows(
            m_session.Connection(), kStoreVotes,
            {products.Close(), versions.Close(), verified.Close(), voters.Close(), networks.Close(), codes.Close(),
             finals.Close(), times.Close()},
            [](PGresult*, int) {}, error)) {
        return true;
    }
    m_session.Recover();
    return false;
}

// The report is cleared before the first query and filled as rows arrive, so after a failure it
// may be partly filled; use it only when this returns true.
bool PgFiguresStore::ReadFigures(std::int64_t now, const ReleaseTable& releases, FiguresReport& report,
                                 std::string& error) {
    std::lock_guard<std::mutex> lock(m_session.Mutex());
    if (!m_session.EnsureConnected(error)) return false;
    PGconn* connection = m_session.Connection();
    report = FiguresReport{};
    report.now = now;
    // Rolling windows that end at `now`, not calendar days. Each lies within the next longer one,
    // so the queries filter on the month and take the month's figure from a plain count(*). The
    // strings are named so that their c_str pointers stay valid throughout the chain.
    const std::string day = std::to_string(now - kSecondsPerDay);
    const std::string week = std::to_string(now - 7 * kSecondsPerDay);
    const std::string month = std::to_string(now - 30 * kSecondsPerDay);
    // The query compares with >, so this day itself is left out: on day 20000 the bound is 19970
    // and the report starts at 19971, which makes 30 days including today.
    const std::string firstDay = std::to_string(now / kSecondsPerDay - 30);
    // Created after the report is reset, since it works on that same object.
    RolloutTally tally(releases, report);
    // One snapshot: every part of the report sees the same rows.
    const bool done =
        RunStatement(connection, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", PGRES_COMMAND_OK, error) &&
        QueryRows(
            connection,
            "SELECT product, upgrade_version, count(*) FILTER (WHERE last_seen >= to_timestamp($1)),"
            " count(*) FILTER (WHERE last_seen >= to_timestamp($2)), count(*)"
            " FROM installations WHERE last_seen >= to_timestamp($3)"
            " GROUP BY product, upgrade_version ORDER BY product, upgrade_version NULLS FIRST",
            {day.c_str(), week.c_str(), month.c_str()},
            [&](PGresult* result, int row) {
                VersionFigures v;
                v.product = static_cast<std::uint8_t>(NumberAt(result, row, 0));
                // Installations with no known version form a group of their own, sorted first, and
                // the flag keeps them apart from a real version number.
                v.hasUpgradeVersion = PQgetisnull(result, row, 1) == 0;
                if (v.hasUpgradeVersion) v.upgradeVersion = static_cast<std::uint16_t>(NumberAt(result, row, 1));
                v.active = CountsAt(result, row, 2);
                report.AddVersion(v);
            },
            error) &&
        QueryRows(
            connection,
            "SELECT os_code, count(*) FILTER (WHERE last_seen >= to_timestamp($1)),"
            " count(*) FILTER (WHERE last_seen >= to_timestamp($2)), count(*)"
            " FROM installations WHERE last_seen >= to_timestamp($3) GROUP BY os_code ORDER BY os_code",
            {day.c_str(), week.c_str(), month.c_str()},
            [&](PGresult* result, int row) {
                OsFigures os;
                os.osCode = static_cast<std::uint8_t>(NumberAt(result, row, 0));
                os.active = CountsAt(result, row, 1);
                report.byOs.push_back(os);
            },
            error) &&
        (releases.empty() ||
         QueryRows(
             connection,
             "SELECT product, identifier, upgrade_version FROM installations WHERE last_seen >= to_timestamp($1)",
             {month.c_str()},
             [&](PGresult* result, int row) {
                 // One row per installation rather than a grouped count, because the tally needs
                 // the identifier. The 0 passed without a version is only a filler; hasUpgrade
                 // says whether to read it.
                 const bool hasUpgrade = PQgetisnull(result, row, 2) == 0;
                 tally.Add(static_cast<std::uint8_t>(NumberAt(result, row, 0)),
                           static_cast<std::uint32_t>(NumberAt(result, row, 1)), hasUpgrade,
                           hasUpgrade ? static_cast<std::uint16_t>(NumberAt(result, row, 2)) : 0);
             },
             error)) &&
        QueryRows(
            connection,
            "SELECT product, upgrade_version, outcome, reports FROM upgrade_outcomes"
            " ORDER BY product, upgrade_version, outcome",
            {},
            [&](PGresult* result, int row) {
                // These are totals with no time window, unlike the installation figures above.
                OutcomeFigures o;
                o.product = static_cast<std::uint8_t>(NumberAt(result, row, 0));
                o.upgradeVersion = static_cast<std::int32_t>(NumberAt(result, row, 1));
                o.code = static_cast<std::uint8_t>(NumberAt(result, row, 2));
                o.reports = static_cast<std::uint64_t>(NumberAt(result, row, 3));
                report.outcomes.push_back(o);
            },
            error) &&
        QueryRows(
            connection,
            "SELECT day - DATE '1970-01-01', product, upgrade_version, installations FROM adoption_days"
            " WHERE day > DATE '1970-01-01' + $1::integer AND installations > 0"
            " ORDER BY day, product, upgrade_version",
            {firstDay.c_str()},
            [&](PGresult* result, int row) {
                // Subtracting two dates gives whole days since 1970-01-01, the same numbering
                // StoreSightings writes. Counts of zero or less are filtered out, so a day without
                // a row had nothing to show.
                DayFigures d;
                d.day = NumberAt(result, row, 0);
                d.product = static_cast<std::uint8_t>(NumberAt(result, row, 1));
                d.upgradeVersion = static_cast<std::uint16_t>(NumberAt(result, row, 2));
                d.installations = static_cast<std::uint64_t>(NumberAt(result, row, 3));
                report.days.push_back(d);
            },
            error) &&
        RunStatement(connection, "COMMIT", PGRES_COMMAND_OK, error);
    // Needed after a failed read too, since the transaction opened above may still be open or
    // aborted and the next method uses the same connection.
    if (!done) m_session.Recover();
    return done;
}

}  // namespace mivora
