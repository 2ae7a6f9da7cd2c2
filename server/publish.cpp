/*
 * Turns the arguments of `publish` into a checked PublishCommand, then upserts or deletes one
 * product's release row in PostgreSQL and notifies the servers. Parsing connects to nothing: it
 * gathers option and value pairs, checks them as a set, and converts them last. Running relies on
 * those checks, makes sure the tables exist, and sends a single SQL statement. A caller has to
 * look at helpRequested between the two, since a request for help also parses successfully.
 */
#include "server/publish.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <map>

#include "server/pg_database.h"

namespace mivora {
namespace {

// `out` is written only on success. A number too large for unsigned long comes back from strtoul
// as ULONG_MAX, which the range test refuses, as no max passed here exceeds 65535.
bool ParseNumber(const std::string& option, const std::string& value, unsigned long min, unsigned long max,
                 unsigned long& out, std::string& error) {
    char* end = nullptr;
    const unsigned long number = std::strtoul(value.c_str(), &end, 10);
    // strtoul reads an empty string as 0 with nothing left over, which would pass where min is 0,
    // hence the first test. *end catches trailing text, as in 21x. A leading minus is refused
    // because strtoul negates in unsigned arithmetic: with 64 bits, -18446744073709551615 would
    // come out as 1.
    if (value.empty() || *end != '\0' || value[0] == '-' || value[0] == '+' || number < min || number > max) {
        error = option + " " + value + ": expected a whole number from " + std::to_string(min) + " to " +
                std::to_string(max);
        return false;
    }
    out = number;
    return true;
}

}  // namespace

// The ranges are written out by hand, so a bound changed in ParsePublishCommand has to be changed
// here too.
const char* const kPublishUsage =
    "usage: mivora-updated publish --database URI --product N --upgrade-version N --ftp-address A.B.C.D\n"
    "                              [--example-version N] [--update-mode N] [--ftp-port N]\n"
    "       mivora-updated publish --database URI --product N --withdraw\n"
    "  --database URI         postgresql://... the servers share\n"
    "  --product N            product number (0-255) the launcher sends; Mivora is 16\n"
    "  --upgrade-version N    upgrade version available (0-65535)\n"
    "  --example-version N    example version (0-65535, default 0)\n"
    "  --update-mode N        update mode (0-255, default 0); bit 0x10 asks the launcher to prompt\n"
    "  --ftp-address A.B.C.D  IPv4 address of the FTP server holding the upgrade\n"
    "  --ftp-port N           its port (1-65535, default 21)\n"
    "  --withdraw             stop offering anything for the product\n";

bool ParsePublishCommand(const std::vector<std::string>& arguments, PublishCommand& parsed, std::string& error) {
    std::map<std::string, std::string> given;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        // Help ends the parse before the required options are checked, so the rest of `parsed` may
        // be unset. A bad argument ahead of it is still reported.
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
            option != "--ftp-port") {
            error = "publish: unknown option " + option;
            return false;
        }
        if (i + 1 >= arguments.size() || arguments[i + 1].empty()) {
            error = "publish: " + option + " needs a value";
            return false;
        }
        // ++i steps over the value, so the loop does not read it as an option. emplace leaves an
        // existing entry alone and reports false, which exposes the repeat.
        if (!given.emplace(option, arguments[++i]).second) {
            error = "publish: " + option + " given twice";
            return false;
        }
    }
    const std::vector<std::string> required =
        parsed.withdraw ? std::vector<std::string>{"--database", "--product"}
                        : std::vector<std::string>{"--database", "--product", "--upgrade-version", "--ftp-address"};
    for (const std::string& option : required) {
        if (given.count(option) == 0) {
            error = "publish: " + option + " is required";
            return false;
        }
    }
    // Both required options are present by now and --withdraw itself is not in the map, so a third
    // entry is a setting that withdrawing cannot use: adding --ftp-port 21 makes the size 3.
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
    // The casts from here on cannot cut a value, because each range fits its type: at most 255 for
    // uint8_t, 65535 for uint16_t.
    if (!ParseNumber("--product", given["--product"], 0, 255, number, error)) return false;
    parsed.product = static_cast<std::uint8_t>(number);
    if (parsed.withdraw) return true;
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
    // s_addr is in network byte order, so its bytes in memory follow the written order on any
    // machine, and the first number lands in ftpAddress[0].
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
    // The parameters travel as text, and `values` below holds only pointers into these strings, so
    // they must live until PQexecParams returns.
    const std::string product = std::to_string(command.product);
    const Release& r = command.release;
    const std::string upgrade = std::to_string(r.upgradeVersion);
    const std::string example = std::to_string(r.exampleVersion);
    const std::string mode = std::to_string(r.updateMode);
    const std::string address = std::to_string(r.ftpAddress[0]) + "." + std::to_string(r.ftpAddress[1]) + "." +
                                std::to_string(r.ftpAddress[2]) + "." + std::to_string(r.ftpAddress[3]);
    const std::string port = std::to_string(r.ftpPort);
    // One transaction: the notification is delivered only when the change is committed, so a server that
    // hears it reads the new row.
    const char* sql =
        command.withdraw
            ? "WITH changed AS (DELETE FROM releases WHERE product = $1 RETURNING product)"
              " SELECT count(*), pg_notify('mivora_releases', '') FROM changed"
            : "WITH changed AS (INSERT INTO releases (product, upgrade_version, example_version, update_mode,"
              "   ftp_address, ftp_port, published_at) VALUES ($1, $2, $3, $4, $5::inet, $6, now())"
              "  ON CONFLICT (product) DO UPDATE SET upgrade_version = excluded.upgrade_version,"
              "   example_version = excluded.example_version, update_mode = excluded.update_mode,"
              "   ftp_address = excluded.ftp_address, ftp_port = excluded.ftp_port, published_at = now()"
              "  RETURNING product)"
              " SELECT count(*), pg_notify('mivora_releases', '') FROM changed";
    const char* values[] = {product.c_str(), upgrade.c_str(), example.c_str(),
                            mode.c_str(),    address.c_str(), port.c_str()};
    // The DELETE names only $1, and PostgreSQL refuses a parameter count that differs from the
    // statement's, so withdrawing passes just the first of the six values.
    PgResult result(
        PQexecParams(connection.get(), sql, command.withdraw ? 1 : 6, nullptr, values, nullptr, nullptr, 0));
    // Both statements end in a SELECT, so success is PGRES_TUPLES_OK rather than PGRES_COMMAND_OK.
    if (result.Status() != PGRES_TUPLES_OK) {
        message = "publishing failed: " + PgError(connection.get());
        return 1;
    }
    if (command.withdraw) {
        // count(*) without GROUP BY yields one row even when nothing was deleted, so row 0 exists.
        // It reads 0 or 1, the product being the table's primary key. The notification goes out in
        // both cases.
        message = std::string(PQgetvalue(result.get(), 0, 0)) == "0"
                      ? "product " + product + " had no release; nothing withdrawn"
                      : "withdrew the release of product " + product;
    } else {
        message = "published product " + product + ": upgrade " + upgrade + ", example " + example + ", mode " + mode +
                  ", ftp " + address + ":" + port;
    }
    return 0;
}

}  // namespace mivora
