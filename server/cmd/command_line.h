// The server's command line. Values given here win over the config file, also after a reload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/cmd/server_config.h"

namespace mivora {

struct CommandLine {
    std::string configPath = "/etc/mivora-updated.json";
    std::optional<std::string> listenAddress;
    std::optional<std::uint16_t> listenPort;
    std::optional<std::string> databasePath;
    std::optional<std::string> adminListen;
    bool helpRequested = false;
};

// `arguments` excludes the program name. False with `error` set on an unknown option or a bad value.
bool ParseCommandLine(const std::vector<std::string>& arguments, CommandLine& parsed, std::string& error);
void ApplyCommandLine(const CommandLine& commandLine, ServerConfig& config);

extern const char* const kUsage;

}  // namespace mivora
