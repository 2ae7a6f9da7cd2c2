// The server's config file: where to listen, where the grants live, and the published releases.
//
// The maker edits this file by hand; every mistake is reported with the key that holds it, and a file
// with a mistake is refused as a whole so that a half-read release is never published.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "server/core/release.h"

namespace mivora {

struct ServerConfig {
    std::string listenAddress = "0.0.0.0";
    std::uint16_t listenPort = 53000;
    std::string databasePath = "/var/lib/mivora-updated/grants.sqlite3";
    // How long a client may take to send its whole request before it is dropped without a reply.
    std::chrono::milliseconds requestDeadline{5000};
    // How long a register may wait for its grant to be stored (the launcher waits 2000 ms for its
    // reply, so a later one helps nobody), and how many may wait at once; beyond either it is closed
    // without reply.
    std::chrono::milliseconds grantDeadline{2000};
    std::size_t maxWaitingRegisters = 1024;
    ReleaseTable releases;
    // The admin listener (metrics, status page) as host:port; empty: none.
    std::string adminListen = "127.0.0.1:9530";
    // Adoption figures: recorded unless turned off, written once per interval.
    bool figures = true;
    std::chrono::seconds figuresInterval{3600};
    // The mirrors of releases published with their folder's hashes are checked this often, logging in
    // as the launchers do.
    std::chrono::seconds mirrorCheckInterval{60};
    std::string mirrorFtpUser = "anonymous";
    std::string mirrorFtpPassword;
};

// nullopt with `error` set when the text is not a valid config.
std::optional<ServerConfig> ParseServerConfig(const std::string& text, std::string& error);
std::optional<ServerConfig> LoadServerConfig(const std::string& path, std::string& error);

}  // namespace mivora
