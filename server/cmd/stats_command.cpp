/*
 * Parses the arguments of `stats` and produces its text: the config is loaded, the database it
 * names is opened, and the figures read from it are rendered. If the database says to ask the
 * running server, that server's answer is used instead. Failures leave their reason in `output`
 * with status 1.
 */
#include "server/cmd/stats_command.h"

#include <ctime>

#include "server/cmd/admin_client.h"
#include "server/cmd/server_config.h"
#include "server/store/database.h"

namespace mivora {
namespace {

// A SQLite file is held by the running server alone; its admin listener answers for it.
bool FetchFromServer(const std::string& adminAddress, std::string& output) {
    // An answer with another status counts as a failure; RunStats then overwrites whatever
    // `output` holds.
    int status = 0;
    return AskTheServer(adminAddress, "GET", "/stats", status, output) && status == 200;
}

}  // namespace

const char* const kStatsUsage =
    "usage: mivora-updated stats [--config FILE] [--database FILE|URI]\n"
    "  --config FILE         the server's config (default /etc/mivora-updated.json): database, releases\n"
    "  --database FILE|URI   the database, overriding the config's\n"
    "Prints the installations heard from within 1, 7 and 30 days by upgrade version and by OS, and the\n"
    "rollout of each product's published release. A SQLite file in use by a running server is read\n"
    "through that server's admin listener (admin_listen).\n";

// Help returns at once, leaving later arguments unchecked, so look at `helpRequested` before
// running. A repeated option keeps its last value.
bool ParseStatsCommand(const std::vector<std::string>& arguments, StatsCommand& parsed, std::string& error) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option == "-h" || option == "--help") {
            parsed.helpRequested = true;
            return true;
        }
        if (option != "--config" && option != "--database") {
            error = "stats: unknown option " + option;
            return false;
        }
        // An empty value is refused because an empty `database` means "not overridden" in
        // RunStats.
        if (i + 1 >= arguments.size() || arguments[i + 1].empty()) {
            error = "stats: " + option + " needs a value";
            return false;
        }
        (option == "--config" ? parsed.configPath : parsed.database) = arguments[++i];
    }
    return true;
}

int RunStats(const StatsCommand& command, std::string& output) {
    std::string error;
    std::optional<ServerConfig> config = LoadServerConfig(command.configPath, error);
    if (!config) {
        output = "stats: " + error;
        return 1;
    }
    // The override comes after loading: the config is needed even with --database, for its
    // releases and admin listener.
    if (!command.database.empty()) config->databasePath = command.database;
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    FiguresReport report;
    std::unique_ptr<Database> database = OpenDatabase(config->databasePath, error);
    if (!database) {
        output = "stats: " + error;
        return 1;
    }
    switch (database->ReadFigures(now, config->releases, report, error)) {
        case FiguresRead::Read: break;
        case FiguresRead::Failed: output = "stats: " + error; return 1;
        case FiguresRead::AskTheServer:
            // Returns directly, as the server's answer needs no rendering; only a local read goes
            // on to RenderStatsText.
            if (FetchFromServer(config->adminListen, output)) return 0;
            output = "stats: " + error +
                     (config->adminListen.empty()
                          ? "; its admin listener is off (admin_listen)"
                          : "; and its admin listener at " + config->adminListen + " did not answer");
            return 1;
    }
    output = RenderStatsText(report);
    return 0;
}

}  // namespace mivora
