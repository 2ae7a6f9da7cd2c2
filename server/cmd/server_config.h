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
#include <vector>

#include "server/core/register_limit.h"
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
    // Registers per source network (IPv4 /24, IPv6 /48): at most `burst` at once, earned back at
    // `perHour`; one over is closed without reply.
    RegisterLimitSettings registerLimit;
    // The balancers (HAProxy with send-proxy-v2) whose connections carry a PROXY header naming the
    // client, as IP addresses; only theirs may, and theirs must.
    std::vector<std::string> trustedProxies;
    ReleaseTable releases;
    // The admin listener (metrics, status page) as host:port; empty: none.
    std::string adminListen = "127.0.0.1:9530";
    // The admin listener speaks plain HTTP and carries the maker's bearer token: on an address others
    // can reach it is taken only when the operator says so by this setting.
    bool adminListenPublicPlainHttp = false;
    // Adoption figures: recorded unless turned off, written once per interval.
    bool figures = true;
    std::chrono::seconds figuresInterval{3600};
    // The fleet key's file (server/cmd/fleet_key_file.h); empty: a SQLite server keeps its own beside its
    // database, a PostgreSQL one has none (no secrets, no marks checked). The previous key is checked
    // too while the installations' secrets made under it are still in use; empty: none.
    std::string fleetKeyPath;
    std::string previousFleetKeyPath;
    // The mirrors of releases published with their folder's hashes are checked this often, logging in
    // as the launchers do.
    std::chrono::seconds mirrorCheckInterval{60};
    std::string mirrorFtpUser = "anonymous";
    std::string mirrorFtpPassword;
};

// nullopt with `error` set when the text is not a valid config.
std::optional<ServerConfig> ParseServerConfig(const std::string& text, std::string& error);
std::optional<ServerConfig> LoadServerConfig(const std::string& path, std::string& error);

// Whether the admin listener may listen where the config (with the command line applied) says: false
// with `error` for a public address without admin_listen_public_plain_http; `warning` set for an
// address others can reach that is taken (the server logs it).
bool CheckAdminListen(const ServerConfig& config, std::string& error, std::string& warning);

}  // namespace mivora
