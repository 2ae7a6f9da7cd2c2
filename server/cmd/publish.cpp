#include "server/cmd/publish.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>

#include "server/store/pg_database.h"

namespace mivora {
namespace {

bool ParseNumber(const std::string& option, const std::string& value, unsigned long min, unsigned long max,
                 unsigned long& out, std::string& error) {
    char* end = nullptr;
    const unsigned long number = std::strtoul(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || value[0] == '-' || value[0] == '+' || number < min || number > max) {
        error = option + " " + value + ": expected a whole number from " + std::to_string(min) + " to " +
                std::to_string(max);
        return false;
    }
    out = number;
    return true;
}

// "1042,7,90000": installation identifiers; empty for none.
bool ParseTesters(const std::string& value, std::vector<std::uint32_t>& testers, std::string& error) {
    testers.clear();
    std::size_t at = 0;
    while (!value.empty() && at <= value.size()) {
        const std::size_t comma = std::min(value.find(',', at), value.size());
        unsigned long number = 0;
        if (!ParseNumber("--testers", value.substr(at, comma - at), 1, 4294967295UL, number, error)) return false;
        testers.push_back(static_cast<std::uint32_t>(number));
        at = comma + 1;
    }
    std::sort(testers.begin(), testers.end());
    const auto twice = std::adjacent_find(testers.begin(), testers.end());
    if (twice != testers.end()) {
        error = "--testers: " + std::to_string(*twice) + " is listed twice";
        return false;
    }
    return true;
}

std::string DottedAddress(const std::array<std::uint8_t, 4>& address) {
    return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) + "." +
           std::to_string(address[3]);
}

// Serialises the publishes of one product (the second key), so that a release replaces the one its
// fallback was worked out from. The schema's lock takes the one-key form, a space of its own.
constexpr const char* kLockProduct = "SELECT pg_advisory_xact_lock(5305301, $1::integer)";

bool Withdraw(PGconn* connection, const std::string& product, std::string& message) {
    const char* values[] = {product.c_str()};
    PgResult result(PQexecParams(connection,
                                 "WITH changed AS (DELETE FROM releases WHERE product = $1 RETURNING product)"
                                 " SELECT count(*), pg_notify('mivora_releases', '') FROM changed",
                                 1, nullptr, values, nullptr, nullptr, 0));
    if (result.Status() != PGRES_TUPLES_OK) {
        message = "publishing failed: " + PgError(connection);
        return false;
    }
    message = std::string(PQgetvalue(result.get(), 0, 0)) == "0"
                  ? "product " + product + " had no release; nothing withdrawn"
                  : "withdrew the release of product " + product;
    return true;
}

bool ChangeRollout(PGconn* connection, const PublishCommand& command, const std::string& product,
                   std::string& message) {
    const std::string percent = std::to_string(command.release.rolloutPercent);
    const std::string testers = FormatIdentifierArray(command.release.testers);
    // NULL keeps what the release has.
    const char* values[] = {product.c_str(), command.percentGiven ? percent.c_str() : nullptr,
                            command.testersGiven ? testers.c_str() : nullptr};
    PgResult result(PQexecParams(connection,
                                 "WITH changed AS (UPDATE releases SET"
                                 "   rollout_percent = coalesce($2::smallint, rollout_percent),"
                                 "   testers = coalesce($3::bigint[], testers)"
                                 "  WHERE product = $1"
                                 "  RETURNING upgrade_version, rollout_percent, cardinality(testers))"
                                 " SELECT *, pg_notify('mivora_releases', '') FROM changed",
                                 3, nullptr, values, nullptr, nullptr, 0));
    if (result.Status() != PGRES_TUPLES_OK) {
        message = "publishing failed: " + PgError(connection);
        return false;
    }
    if (PQntuples(result.get()) == 0) {
        message = "product " + product + " has no release to roll out; publish one first";
        return false;
    }
    message = "product " + product + ", upgrade " + PQgetvalue(result.get(), 0, 0) + ": rollout " +
              PQgetvalue(result.get(), 0, 1) + " %, " + PQgetvalue(result.get(), 0, 2) + " tester(s)";
    return true;
}

bool PublishRelease(PGconn* connection, const PublishCommand& command, const std::string& product,
                    std::string& message) {
    // A row the servers cannot read is no previous release to fall back to.
    ReleaseTable published;
    std::vector<std::string> unreadable;
    if (!ReadReleases(connection, published, unreadable, message)) {
        message = "publishing failed: " + message;
        return false;
    }
    const auto previous = published.find(command.product);
    const std::shared_ptr<const Release> fallback =
        FallbackAfter(previous == published.end() ? nullptr : &previous->second, command.release);

    const Release& r = command.release;
    const std::string upgrade = std::to_string(r.upgradeVersion);
    const std::string example = std::to_string(r.exampleVersion);
    const std::string mode = std::to_string(r.updateMode);
    const std::string address = DottedAddress(r.ftpAddress);
    const std::string port = std::to_string(r.ftpPort);
    const std::string percent = std::to_string(r.rolloutPercent);
    const std::string testers = FormatIdentifierArray(r.testers);
    std::string fallbackFields[5];
    const char* fallbackValues[5] = {};
    if (fallback) {
        fallbackFields[0] = std::to_string(fallback->upgradeVersion);
        fallbackFields[1] = std::to_string(fallback->exampleVersion);
        fallbackFields[2] = std::to_string(fallback->updateMode);
        fallbackFields[3] = DottedAddress(fallback->ftpAddress);
        fallbackFields[4] = std::to_string(fallback->ftpPort);
        for (int i = 0; i < 5; ++i) fallbackValues[i] = fallbackFields[i].c_str();
    }
    const char* values[] = {product.c_str(),   upgrade.c_str(),   example.c_str(),   mode.c_str(),
                            address.c_str(),   port.c_str(),      percent.c_str(),   testers.c_str(),
                            fallbackValues[0], fallbackValues[1], fallbackValues[2], fallbackValues[3],
                            fallbackValues[4]};
    PgResult result(PQexecParams(
        connection,
        "WITH changed AS (INSERT INTO releases (product, upgrade_version, example_version, update_mode,"
        "   ftp_address, ftp_port, rollout_percent, testers, fallback_upgrade_version, fallback_example_version,"
        "   fallback_update_mode, fallback_ftp_address, fallback_ftp_port, published_at)"
        "  VALUES ($1, $2, $3, $4, $5::inet, $6, $7, $8::bigint[], $9, $10, $11, $12::inet, $13, now())"
        "  ON CONFLICT (product) DO UPDATE SET upgrade_version = excluded.upgrade_version,"
        "   example_version = excluded.example_version, update_mode = excluded.update_mode,"
        "   ftp_address = excluded.ftp_address, ftp_port = excluded.ftp_port,"
        "   rollout_percent = excluded.rollout_percent, testers = excluded.testers,"
        "   fallback_upgrade_version = excluded.fallback_upgrade_version,"
        "   fallback_example_version = excluded.fallback_example_version,"
        "   fallback_update_mode = excluded.fallback_update_mode,"
        "   fallback_ftp_address = excluded.fallback_ftp_address,"
        "   fallback_ftp_port = excluded.fallback_ftp_port, published_at = now()"
        "  RETURNING product)"
        " SELECT count(*), pg_notify('mivora_releases', '') FROM changed",
        13, nullptr, values, nullptr, nullptr, 0));
    if (result.Status() != PGRES_TUPLES_OK) {
        message = "publishing failed: " + PgError(connection);
        return false;
    }
    message = "published product " + product + ": upgrade " + upgrade + ", example " + example + ", mode " + mode +
              ", ftp " + address + ":" + port + ", rollout " + percent + " %, " + std::to_string(r.testers.size()) +
              " tester(s)";
    if (r.rolloutPercent < 100) {
        message += fallback ? "; the others are offered upgrade " + fallbackFields[0] : "; the others hear nothing new";
    }
    return true;
}

bool Execute(PGconn* connection, const char* sql, std::string& message) {
    PgResult result(PQexec(connection, sql));
    if (result.Status() == PGRES_COMMAND_OK) return true;
    message = "publishing failed: " + PgError(connection);
    return false;
}

}  // namespace

std::shared_ptr<const Release> FallbackAfter(const Release* previous, const Release& next) {
    if (previous == nullptr) return nullptr;
    std::shared_ptr<const Release> fallback = previous->fallback;
    if (previous->upgradeVersion != next.upgradeVersion && previous->rolloutPercent >= 100) {
        Release full = *previous;
        full.testers.clear();
        full.fallback = nullptr;
        fallback = std::make_shared<const Release>(std::move(full));
    }
    if (fallback && fallback->upgradeVersion >= next.upgradeVersion) return nullptr;
    return fallback;
}

const char* const kPublishUsage =
    "usage: mivora-updated publish --database URI --product N --upgrade-version N --ftp-address A.B.C.D\n"
    "                              [--example-version N] [--update-mode N] [--ftp-port N]\n"
    "                              [--rollout-percent P] [--testers ID,ID,...]\n"
    "       mivora-updated publish --database URI --product N [--rollout-percent P] [--testers ID,ID,...]\n"
    "       mivora-updated publish --database URI --product N --withdraw\n"
    "  --database URI         postgresql://... the servers share\n"
    "  --product N            product number (0-255) the launcher sends; Mivora is 16\n"
    "  --upgrade-version N    upgrade version available (0-65535)\n"
    "  --example-version N    example version (0-65535, default 0)\n"
    "  --update-mode N        update mode (0-255, default 0); bit 0x10 asks the launcher to prompt\n"
    "  --ftp-address A.B.C.D  IPv4 address of the FTP server holding the upgrade\n"
    "  --ftp-port N           its port (1-65535, default 21)\n"
    "  --rollout-percent P    share of installations offered the release (0-100, default 100); the\n"
    "                         others get the last release that was at 100 %, or nothing new\n"
    "  --testers ID,ID,...    installations offered the release whatever the share (default none)\n"
    "  --withdraw             stop offering anything for the product\n"
    "Without --upgrade-version, --rollout-percent and --testers change the published release's share\n"
    "and testers (\"\" for no testers) and nothing else.\n";

bool ParsePublishCommand(const std::vector<std::string>& arguments, PublishCommand& parsed, std::string& error) {
    std::map<std::string, std::string> given;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option == "-h" || option == "--help") {
            parsed.helpRequested = true;
            return true;
        }
        if (option == "--withdraw") {
            parsed.withdraw = true;
            continue;
        }
        if (option != "--database" && option != "--product" && option != "--upgrade-version" &&
            option != "--example-version" && option != "--update-mode" && option != "--ftp-address" &&
            option != "--ftp-port" && option != "--rollout-percent" && option != "--testers") {
            error = "publish: unknown option " + option;
            return false;
        }
        // An empty list of testers is a value: it clears them.
        if (i + 1 >= arguments.size() || (arguments[i + 1].empty() && option != "--testers")) {
            error = "publish: " + option + " needs a value";
            return false;
        }
        if (!given.emplace(option, arguments[++i]).second) {
            error = "publish: " + option + " given twice";
            return false;
        }
    }
    // Only the share or the testers: a change to the release already published.
    const bool rolloutFieldsOnly = std::all_of(given.begin(), given.end(), [](const auto& option) {
        return option.first == "--database" || option.first == "--product" || option.first == "--rollout-percent" ||
               option.first == "--testers";
    });
    parsed.rolloutOnly =
        !parsed.withdraw && rolloutFieldsOnly && given.count("--rollout-percent") + given.count("--testers") != 0;
    const std::vector<std::string> required =
        parsed.withdraw || parsed.rolloutOnly
            ? std::vector<std::string>{"--database", "--product"}
            : std::vector<std::string>{"--database", "--product", "--upgrade-version", "--ftp-address"};
    for (const std::string& option : required) {
        if (given.count(option) == 0) {
            error = "publish: " + option + " is required";
            return false;
        }
    }
    if (parsed.withdraw && given.size() > 2) {
        error = "publish: --withdraw takes only --database and --product";
        return false;
    }
    parsed.database = given["--database"];
    std::string kindError;
    if (ClassifyDatabase(parsed.database, kindError) != DatabaseKind::Postgres) {
        error =
            "publish: --database must be a postgresql:// URI (with a SQLite file, releases live in the config file)";
        return false;
    }
    unsigned long number = 0;
    if (!ParseNumber("--product", given["--product"], 0, 255, number, error)) return false;
    parsed.product = static_cast<std::uint8_t>(number);
    if (parsed.withdraw) return true;
    parsed.percentGiven = given.count("--rollout-percent") != 0;
    if (parsed.percentGiven) {
        if (!ParseNumber("--rollout-percent", given["--rollout-percent"], 0, 100, number, error)) return false;
        parsed.release.rolloutPercent = static_cast<std::uint8_t>(number);
    }
    parsed.testersGiven = given.count("--testers") != 0;
    if (parsed.testersGiven && !ParseTesters(given["--testers"], parsed.release.testers, error)) return false;
    if (parsed.rolloutOnly) return true;
    if (!ParseNumber("--upgrade-version", given["--upgrade-version"], 0, 65535, number, error)) return false;
    parsed.release.upgradeVersion = static_cast<std::uint16_t>(number);
    if (given.count("--example-version") != 0) {
        if (!ParseNumber("--example-version", given["--example-version"], 0, 65535, number, error)) return false;
        parsed.release.exampleVersion = static_cast<std::uint16_t>(number);
    }
    if (given.count("--update-mode") != 0) {
        if (!ParseNumber("--update-mode", given["--update-mode"], 0, 255, number, error)) return false;
        parsed.release.updateMode = static_cast<std::uint8_t>(number);
    }
    if (given.count("--ftp-port") != 0) {
        if (!ParseNumber("--ftp-port", given["--ftp-port"], 1, 65535, number, error)) return false;
        parsed.release.ftpPort = static_cast<std::uint16_t>(number);
    }
    // The reply has room for four address bytes only, so no host names.
    in_addr address{};
    if (inet_pton(AF_INET, given["--ftp-address"].c_str(), &address) != 1) {
        error = "publish: --ftp-address " + given["--ftp-address"] + " is not a dotted IPv4 address";
        return false;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address.s_addr);
    for (int i = 0; i < 4; ++i) parsed.release.ftpAddress[i] = bytes[i];
    return true;
}

int RunPublish(const PublishCommand& command, std::string& message) {
    std::string error;
    PgConnection connection = ConnectToPostgres(command.database, error);
    if (!connection) {
        message = "cannot connect to " + RedactPassword(command.database) + ": " + error;
        return 1;
    }
    if (!EnsureSchema(connection.get(), error)) {
        message = "cannot create the schema: " + error;
        return 1;
    }
    PGconn* db = connection.get();
    const std::string product = std::to_string(command.product);
    // One transaction: the notification is delivered only when the change is committed, so a server that
    // hears it reads the new row.
    if (!Execute(db, "BEGIN", message)) return 1;
    const char* lockValues[] = {product.c_str()};
    PgResult locked(PQexecParams(db, kLockProduct, 1, nullptr, lockValues, nullptr, nullptr, 0));
    if (locked.Status() != PGRES_TUPLES_OK) {
        message = "publishing failed: " + PgError(db);
        return 1;
    }
    const bool changed = command.withdraw      ? Withdraw(db, product, message)
                         : command.rolloutOnly ? ChangeRollout(db, command, product, message)
                                               : PublishRelease(db, command, product, message);
    if (!changed) {
        std::string ignored;
        Execute(db, "ROLLBACK", ignored);
        return 1;
    }
    const std::string outcome = message;
    PgResult committed(PQexec(db, "COMMIT"));
    if (committed.Status() == PGRES_COMMAND_OK) {
        message = outcome;
        return 0;
    }
    if (PQstatus(db) != CONNECTION_OK) {
        // The commit may have happened before the connection went, and the servers may be serving it.
        message = "publishing product " + product +
                  ": the outcome is UNKNOWN: the connection to the database was lost during COMMIT (" + PgError(db) +
                  "), so the change may or may not be live. See what is published, with psql on the same database:\n"
                  "  SELECT product, upgrade_version, ftp_address, rollout_percent, published_at FROM releases"
                  " WHERE product = " +
                  product +
                  ";\nand run the same publish again if it is not what you asked for (publishing the same release"
                  " twice changes nothing).";
        return kPublishOutcomeUnknown;
    }
    message = "publishing failed: " + PgError(db);
    return 1;
}

}  // namespace mivora
