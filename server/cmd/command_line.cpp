/*
 * Turns the argument list into a CommandLine and lays that over a ServerConfig. Parsing only
 * records which options were given, in optional fields, and touches no configuration; applying
 * copies just those fields. Keeping the two apart lets the same parsed options be laid over a
 * config that has been read again.
 */
#include "server/cmd/command_line.h"

#include <cstdlib>

#include "server/core/host_port.h"
#include "server/net/admin_http.h"

namespace mivora {

// The default path named in this text repeats the initial value of CommandLine::configPath; change
// both together.
const char* const kUsage =
    "usage: mivora-updated [--config FILE] [--listen ADDRESS] [--port PORT] [--database FILE|URI]\n"
    "                      [--admin-listen ADDRESS:PORT]\n"
    "       mivora-updated publish --database URI ... (see mivora-updated publish --help)\n"
    "       mivora-updated stats [--config FILE] [--database FILE|URI] (adoption figures)\n"
    "  --config FILE     releases and settings (default /etc/mivora-updated.json); SIGHUP re-reads it\n"
    "  --listen ADDRESS  IP address to listen on (overrides listen_address)\n"
    "  --port PORT       TCP port, 0 for any free one (overrides listen_port)\n"
    "  --database FILE|URI  SQLite file, or postgresql:// URI shared by several servers (overrides database)\n"
    "  --admin-listen ADDRESS:PORT  metrics and status page (overrides admin_listen; \"\" for none)\n";

// Stops at the first error, leaving what was parsed until then in `parsed`. An option given twice
// keeps its last value.
bool ParseCommandLine(const std::vector<std::string>& arguments, CommandLine& parsed, std::string& error) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option == "-h" || option == "--help") {
            // Parsing goes on after a help option, so a bad option behind it still makes the call
            // fail.
            parsed.helpRequested = true;
            continue;
        }
        // A new option must be added here and given its own branch below, where the last else
        // takes whatever remains as --port.
        if (option != "--config" && option != "--listen" && option != "--port" && option != "--database" &&
            option != "--admin-listen") {
            error = "unknown option " + option;
            return false;
        }
        // Handled ahead of the general check because that one refuses empty values. Without any
        // following argument it falls through and gets the usual "needs a value" error.
        if (option == "--admin-listen" && i + 1 < arguments.size()) {
            // Empty turns the listener off.
            const std::string& value = arguments[++i];
            std::string host;
            std::uint16_t port = 0;
            if (!value.empty() && !SplitHostPort(value, host, port, error)) {
                error.insert(0, "--admin-listen: ");
                return false;
            }
            parsed.adminListen = value;
            continue;
        }
        if (i + 1 >= arguments.size() || arguments[i + 1].empty()) {
            error = option + " needs a value";
            return false;
        }
        const std::string& value = arguments[++i];
        if (option == "--config") {
            parsed.configPath = value;
        } else if (option == "--listen") {
            parsed.listenAddress = value;
        } else if (option == "--database") {
            parsed.databasePath = value;
        } else {
            char* end = nullptr;
            const unsigned long port = std::strtoul(value.c_str(), &end, 10);
            // strtoul stops at the first character that is no digit, so "80x" leaves `end` on the
            // x. It also accepts a minus sign and wraps the number round, hence the separate test;
            // a number too large for it comes back as the maximum and fails the range test.
            if (*end != '\0' || value[0] == '-' || port > 65535) {
                error = "--port " + value + " is not a port number";
                return false;
            }
            parsed.listenPort = static_cast<std::uint16_t>(port);
        }
    }
    return true;
}

void ApplyCommandLine(const CommandLine& commandLine, ServerConfig& config) {
    // The tests ask whether an option was given, not what it holds, so port 0 and an empty admin
    // address override the config too.
    if (commandLine.listenAddress) config.listenAddress = *commandLine.listenAddress;
    if (commandLine.listenPort) config.listenPort = *commandLine.listenPort;
    if (commandLine.databasePath) config.databasePath = *commandLine.databasePath;
    if (commandLine.adminListen) config.adminListen = *commandLine.adminListen;
}

}  // namespace mivora
