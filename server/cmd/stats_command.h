// `mivora-updated stats`: the adoption figures as aligned text, read from the server's database.
#pragma once

#include <string>
#include <vector>

namespace mivora {

struct StatsCommand {
    std::string configPath = "/etc/mivora-updated.json";
    std::string database;  // overrides the config's when set
    bool helpRequested = false;
};

// `arguments` are those after "stats". False with `error` set on a bad argument.
bool ParseStatsCommand(const std::vector<std::string>& arguments, StatsCommand& parsed, std::string& error);

// Exit status: 0 with the figures in `output`, 1 when they cannot be read (`output` says why).
int RunStats(const StatsCommand& command, std::string& output);

extern const char* const kStatsUsage;

}  // namespace mivora
