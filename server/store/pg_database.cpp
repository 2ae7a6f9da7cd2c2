#include "server/store/pg_database.h"

#include <poll.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "server/core/release_row.h"

namespace mivora {
namespace {

// Taken while creating the schema: CREATE ... IF NOT EXISTS alone can still fail on a unique
// violation in the catalog when two servers create the same table at the same moment.
constexpr const char* kSchema =
    "SELECT pg_advisory_xact_lock(5305300);"
    "CREATE SEQUENCE IF NOT EXISTS grant_identifiers AS bigint MINVALUE 1 MAXVALUE 4294967295 NO CYCLE;"
    "CREATE TABLE IF NOT EXISTS grants ("
    " identifier bigint PRIMARY KEY CHECK (identifier BETWEEN 1 AND 4294967295),"
    " granted_at timestamptz NOT NULL,"
    " product smallint NOT NULL,"
    " client_version text NOT NULL,"
    " os_code smallint NOT NULL,"
    " volume_serial bigint NOT NULL);"
    "CREATE TABLE IF NOT EXISTS releases ("
    " product smallint PRIMARY KEY CHECK (product BETWEEN 0 AND 255),"
    " upgrade_version integer NOT NULL CHECK (upgrade_version BETWEEN 0 AND 65535),"
    " example_version integer NOT NULL DEFAULT 0 CHECK (example_version BETWEEN 0 AND 65535),"
    " update_mode smallint NOT NULL DEFAULT 0 CHECK (update_mode BETWEEN 0 AND 255),"
    " ftp_address inet NOT NULL CHECK (family(ftp_address) = 4 AND masklen(ftp_address) = 32),"
    " ftp_port integer NOT NULL DEFAULT 21 CHECK (ftp_port BETWEEN 1 AND 65535),"
    " published_at timestamptz NOT NULL DEFAULT now());"
    // Rollouts came later: a database made before them gains these columns here, and the defaults make
    // its releases what they were (everyone offered, no fallback). ALTER TABLE needs the table's owner
    // even when the columns exist, so it runs only when they are missing.
    "DO $$ BEGIN"
    " IF NOT EXISTS (SELECT FROM pg_attribute WHERE attrelid = 'releases'::regclass"
    "                AND attname = 'rollout_percent' AND NOT attisdropped) THEN"
    "  ALTER TABLE releases"
    "   ADD COLUMN rollout_percent smallint NOT NULL DEFAULT 100 CHECK (rollout_percent BETWEEN 0 AND 100),"
    "   ADD COLUMN testers bigint[] NOT NULL DEFAULT '{}'"
    "    CHECK (1 <= ALL (testers) AND 4294967295 >= ALL (testers) AND array_position(testers, NULL) IS NULL),"
    "   ADD COLUMN fallback_upgrade_version integer CHECK (fallback_upgrade_version BETWEEN 0 AND 65535),"
    "   ADD COLUMN fallback_example_version integer CHECK (fallback_example_version BETWEEN 0 AND 65535),"
    "   ADD COLUMN fallback_update_mode smallint CHECK (fallback_update_mode BETWEEN 0 AND 255),"
    "   ADD COLUMN fallback_ftp_address inet"
    "    CHECK (family(fallback_ftp_address) = 4 AND masklen(fallback_ftp_address) = 32),"
    "   ADD COLUMN fallback_ftp_port integer CHECK (fallback_ftp_port BETWEEN 1 AND 65535),"
    "   ADD CHECK ((fallback_upgrade_version IS NULL) = (fallback_example_version IS NULL)"
    "    AND (fallback_upgrade_version IS NULL) = (fallback_update_mode IS NULL)"
    "    AND (fallback_upgrade_version IS NULL) = (fallback_ftp_address IS NULL)"
    "    AND (fallback_upgrade_version IS NULL) = (fallback_ftp_port IS NULL));"
    " END IF;"
    " END $$;"
    // Ramps came later still, the same way: a release without one has NULL in all of them. The halt is
    // the step it stopped on; a resume starts the steps anew from resumed_at at resumed_step.
    "DO $$ BEGIN"
    " IF NOT EXISTS (SELECT FROM pg_attribute WHERE attrelid = 'releases'::regclass"
    "                AND attname = 'ramp_steps' AND NOT attisdropped) THEN"
    "  ALTER TABLE releases"
    "   ADD COLUMN ramp_steps smallint[] CHECK (1 <= ALL (ramp_steps) AND 100 >= ALL (ramp_steps)),"
    "   ADD COLUMN ramp_step_seconds bigint CHECK (ramp_step_seconds BETWEEN 1 AND 31622400),"
    "   ADD COLUMN halt_above_basis_points integer CHECK (halt_above_basis_points BETWEEN 0 AND 10000),"
    "   ADD COLUMN halt_min_reports bigint CHECK (halt_min_reports >= 0),"
    "   ADD COLUMN halted_step smallint,"
    "   ADD COLUMN halt_reason text,"
    "   ADD COLUMN resumed_at timestamptz,"
    "   ADD COLUMN resumed_step smallint;"
    " END IF;"
    " END $$;"
    // A release's FTP servers and what they must hold, per version: the fallback's stay while a newer
    // release is offered. A release without rows here has the one server of its ftp_address columns and
    // is offered unchecked.
    "CREATE TABLE IF NOT EXISTS release_mirrors ("
    " product smallint NOT NULL,"
    " upgrade_version integer NOT NULL,"
    " position smallint NOT NULL CHECK (position >= 0),"
    " ftp_address inet NOT NULL CHECK (family(ftp_address) = 4 AND masklen(ftp_address) = 32),"
    " ftp_port integer NOT NULL CHECK (ftp_port BETWEEN 1 AND 65535),"
    " weight integer NOT NULL CHECK (weight BETWEEN 1 AND 1000),"
    " PRIMARY KEY (product, upgrade_version, ftp_address));"
    "CREATE TABLE IF NOT EXISTS release_folders ("
    " product smallint NOT NULL,"
    " upgrade_version integer NOT NULL,"
    " manifest_sha256 text NOT NULL CHECK (manifest_sha256 ~ '^[0-9a-f]{64}$'),"
    " signature_sha256 text NOT NULL CHECK (signature_sha256 ~ '^[0-9a-f]{64}$'),"
    " certificate_sha256 text CHECK (certificate_sha256 ~ '^[0-9a-f]{64}$'),"
    " deltas_sha256 text CHECK (deltas_sha256 ~ '^[0-9a-f]{64}$'),"
    " deltas_signature_sha256 text CHECK (deltas_signature_sha256 ~ '^[0-9a-f]{64}$'),"
    " PRIMARY KEY (product, upgrade_version));"
    // The release's guardrail settings for networks came with votes; a release published before them
    // judges with the defaults.
    "DO $$ BEGIN"
    " IF NOT EXISTS (SELECT FROM pg_attribute WHERE attrelid = 'releases'::regclass"
    "                AND attname = 'halt_network_cap' AND NOT attisdropped) THEN"
    "  ALTER TABLE releases"
    "   ADD COLUMN halt_network_cap integer NOT NULL DEFAULT 5 CHECK (halt_network_cap BETWEEN 1 AND 1000000),"
    "   ADD COLUMN halt_min_networks integer NOT NULL DEFAULT 5 CHECK (halt_min_networks BETWEEN 1 AND 65536);"
    " END IF;"
    " END $$;"
    // What the guardrail judges: one vote per installation and release (per network for polls without a
    // mark, verified 0 and voter the network), its latest report unless a final one came first. A maker's
    // resume sets the votes so far aside; the primary key leads with the release, so the judge's round
    // reads one range.
    "CREATE TABLE IF NOT EXISTS ramp_votes ("
    " product smallint NOT NULL,"
    " upgrade_version integer NOT NULL,"
    " verified smallint NOT NULL,"
    " voter bigint NOT NULL,"
    " network bigint NOT NULL,"
    " outcome smallint NOT NULL,"
    " final smallint NOT NULL,"
    " set_aside smallint NOT NULL DEFAULT 0,"
    " reported_at bigint NOT NULL,"
    " PRIMARY KEY (product, upgrade_version, verified, voter));"
    // The adoption figures (server/store/pg_figures_store.cpp).
    "CREATE TABLE IF NOT EXISTS installations ("
    " identifier bigint PRIMARY KEY CHECK (identifier BETWEEN 1 AND 4294967295),"
    " product smallint NOT NULL,"
    " os_code smallint NOT NULL,"
    " client_version text NOT NULL,"
    " upgrade_version integer,"
    " first_seen timestamptz NOT NULL,"
    " last_seen timestamptz NOT NULL);"
    "CREATE INDEX IF NOT EXISTS installations_last_seen ON installations (last_seen);"
    "CREATE TABLE IF NOT EXISTS adoption_days ("
    " day date NOT NULL,"
    " product smallint NOT NULL,"
    " upgrade_version integer NOT NULL,"
    " installations bigint NOT NULL,"
    " PRIMARY KEY (day, product, upgrade_version));"
    // Outcome reports since the figures began: upgrade_version -1 for versions never offered, outcome
    // the code (wire/outcome.h), 255 for one the writing server did not know.
    "CREATE TABLE IF NOT EXISTS upgrade_outcomes ("
    " product smallint NOT NULL,"
    " upgrade_version integer NOT NULL,"
    " outcome smallint NOT NULL,"
    " reports bigint NOT NULL,"
    " PRIMARY KEY (product, upgrade_version, outcome));";

// Defaults the URI may override. A database that stops answering (a partition, a host that died) must be
// noticed within seconds, not after the kernel's 15 minutes of retransmissions: keepalives find an idle
// connection dead after about 11 s, tcp_user_timeout a connection with unacknowledged data after 5 s,
// and connect_timeout (libpq's smallest, per host of a multi-host URI) bounds each new attempt, so that
// a reconnect never waits out a retransmission back-off.
constexpr std::pair<const char*, const char*> kConnectionDefaults[] = {
    {"connect_timeout", "2"},
    {"keepalives", "1"},
    {"keepalives_idle", "5"},
    {"keepalives_interval", "2"},
    {"keepalives_count", "3"},
    {"tcp_user_timeout", "5000"},
    {"application_name", "mivora-updated"},
};

bool HasKeyword(const std::string& uri, std::string_view keyword) {
    const std::size_t query = uri.find('?');
    if (query == std::string::npos) return false;
    std::size_t at = query + 1;
    while (at < uri.size()) {
        if (uri.compare(at, keyword.size(), keyword) == 0 && at + keyword.size() < uri.size() &&
            uri[at + keyword.size()] == '=') {
            return true;
        }
        const std::size_t next = uri.find('&', at);
        if (next == std::string::npos) break;
        at = next + 1;
    }
    return false;
}

// libpq prints notices and the messages of a connection closing under it to stderr by default, one
// per event; the store and the watcher report what matters themselves, once per outage.
void IgnoreNotice(void*, const char*) {}

bool Execute(PGconn* connection, const char* sql, std::string& error) {
    PgResult result(PQexec(connection, sql));
    if (result.Status() != PGRES_COMMAND_OK && result.Status() != PGRES_TUPLES_OK) {
        error = PgError(connection);
        return false;
    }
    return true;
}

}  // namespace

std::string RedactPassword(const std::string& uri) {
    const std::size_t scheme = uri.find("://");
    if (scheme == std::string::npos) return uri;
    const std::size_t authorityStart = scheme + 3;
    const std::size_t authorityEnd = std::min(uri.find('/', authorityStart), uri.find('?', authorityStart));
    const std::size_t at = uri.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd);
    std::string redacted = uri;
    if (at != std::string::npos && at > authorityStart) {
        const std::size_t colon = uri.find(':', authorityStart);
        if (colon != std::string::npos && colon < at) redacted.replace(colon + 1, at - colon - 1, "***");
    }
    const std::size_t query = redacted.find('?');
    if (query != std::string::npos) {
        const std::size_t password = redacted.find("password=", query);
        if (password != std::string::npos && (redacted[password - 1] == '?' || redacted[password - 1] == '&')) {
            const std::size_t end = redacted.find('&', password);
            redacted.replace(password + 9, (end == std::string::npos ? redacted.size() : end) - password - 9, "***");
        }
    }
    return redacted;
}

std::string PgError(PGconn* connection) {
    std::string message = connection != nullptr ? PQerrorMessage(connection) : "out of memory";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    std::replace(message.begin(), message.end(), '\n', ' ');
    return message;
}

std::string WithCommandConnectTimeout(const std::string& uri) {
    if (HasKeyword(uri, "connect_timeout")) return uri;
    return uri + (uri.find('?') == std::string::npos ? "?" : "&") +
           "connect_timeout=" + std::to_string(kCommandConnectTimeoutSeconds);
}

PgConnection ConnectToPostgres(const std::string& uri, std::string& error) {
    // Keywords before dbname are defaults that the URI overrides; expand_dbname makes libpq read the URI.
    std::vector<const char*> keywords;
    std::vector<const char*> values;
    for (const auto& [keyword, value] : kConnectionDefaults) {
        if (HasKeyword(uri, keyword)) continue;
        keywords.push_back(keyword);
        values.push_back(value);
    }
    keywords.push_back("dbname");
    values.push_back(uri.c_str());
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    PgConnection connection(PQconnectdbParams(keywords.data(), values.data(), 1));
    if (!connection || PQstatus(connection.get()) != CONNECTION_OK) {
        error = PgError(connection.get());
        if (error.empty()) error = "connection failed";
        return PgConnection();
    }
    PQsetNoticeProcessor(connection.get(), IgnoreNotice, nullptr);
    // The promise that a granted identifier is durable before its reply leaves rests on the first.
    if (!Execute(connection.get(), "SET synchronous_commit = on; SET client_min_messages = warning", error)) {
        return PgConnection();
    }
    return connection;
}

bool EnsureSchema(PGconn* connection, std::string& error) {
    if (!Execute(connection, "BEGIN", error)) return false;
    if (!Execute(connection, kSchema, error)) {
        std::string ignored;
        Execute(connection, "ROLLBACK", ignored);
        return false;
    }
    return Execute(connection, "COMMIT", error);
}

bool ReadReleases(PGconn* connection, ReleaseTable& releases, std::vector<std::string>& skipped, std::string& error) {
    // One statement, so that a release and its mirrors are read from one snapshot.
    PgResult result(PQexec(
        connection,
        "SELECT r.product, r.upgrade_version, r.example_version, r.update_mode, host(r.ftp_address), r.ftp_port,"
        " r.rollout_percent, r.testers, r.fallback_upgrade_version, r.fallback_example_version,"
        " r.fallback_update_mode, host(r.fallback_ftp_address), r.fallback_ftp_port,"
        " floor(extract(epoch FROM r.published_at))::bigint, r.ramp_steps, r.ramp_step_seconds,"
        " r.halt_above_basis_points, r.halt_min_reports, r.halted_step, r.halt_reason,"
        " floor(extract(epoch FROM r.resumed_at))::bigint, r.resumed_step, r.halt_network_cap,"
        " r.halt_min_networks,"
        " (SELECT string_agg(host(m.ftp_address) || ':' || m.ftp_port || '=' || m.weight, ',' ORDER BY m.position)"
        "   FROM release_mirrors m WHERE m.product = r.product AND m.upgrade_version = r.upgrade_version),"
        " f.manifest_sha256, f.signature_sha256, f.certificate_sha256, f.deltas_sha256, f.deltas_signature_sha256,"
        " (SELECT string_agg(host(m.ftp_address) || ':' || m.ftp_port || '=' || m.weight, ',' ORDER BY m.position)"
        "   FROM release_mirrors m WHERE m.product = r.product AND m.upgrade_version = r.fallback_upgrade_version),"
        " g.manifest_sha256, g.signature_sha256, g.certificate_sha256, g.deltas_sha256, g.deltas_signature_sha256"
        " FROM releases r"
        " LEFT JOIN release_folders f ON f.product = r.product AND f.upgrade_version = r.upgrade_version"
        " LEFT JOIN release_folders g ON g.product = r.product AND g.upgrade_version = r.fallback_upgrade_version"
        " ORDER BY r.product"));
    if (result.Status() != PGRES_TUPLES_OK) {
        error = PgError(connection);
        return false;
    }
    if (PQnfields(result.get()) != static_cast<int>(kReleaseColumns.size())) {
        error = "releases: unexpected columns";
        return false;
    }
    ReleaseTable read;
    skipped.clear();
    for (int row = 0; row < PQntuples(result.get()); ++row) {
        ReleaseRowText text{};
        for (std::size_t column = 0; column < text.size(); ++column) {
            const int field = static_cast<int>(column);
            text[column] = PQgetisnull(result.get(), row, field) ? nullptr : PQgetvalue(result.get(), row, field);
        }
        std::uint8_t product = 0;
        Release release;
        std::string why;
        if (ReadReleaseRow(text, product, release, why)) {
            read[product] = std::move(release);
        } else {
            skipped.push_back(std::move(why));
        }
    }
    releases = std::move(read);
    return true;
}

std::string FormatIdentifierArray(const std::vector<std::uint32_t>& identifiers) {
    std::string text = "{";
    for (const std::uint32_t identifier : identifiers) {
        if (text.size() > 1) text += ',';
        text += std::to_string(identifier);
    }
    return text + "}";
}

bool ConnectionLost(PGconn* connection) {
    if (connection == nullptr || PQstatus(connection) != CONNECTION_OK) return true;
    pollfd readable{PQsocket(connection), POLLIN, 0};
    if (readable.fd < 0) return true;
    if (::poll(&readable, 1, 0) > 0) {
        if (PQconsumeInput(connection) == 0) return true;
        // Notifications are the release watcher's business; an idle grant connection gets none.
    }
    return PQstatus(connection) != CONNECTION_OK;
}

void DatabaseHealth::ReportDown(const std::string& why) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_down.exchange(true)) return;
    m_log.WriteNow("database unreachable: " + why +
                   "; registers are closed without reply and polls answered from the releases last read until it "
                   "is back");
}

void DatabaseHealth::ReportUp() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_down.exchange(false)) return;
    ++m_recoveries;
    m_log.WriteNow("database reachable again");
}

}  // namespace mivora
