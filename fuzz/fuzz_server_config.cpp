// The server's JSON config (server/cmd/server_config.h), any text at all.
//
// - No crash and no leak on any input (ASan's leak check runs at the end of each run).
// - A refused config says why.
// - An accepted config holds only values the server can use (non-empty address and database path,
//   a deadline of 100 ms to an hour, FTP ports from 1), and exactly the values the file spells:
//   each key read on its own from the same JSON, defaults where a key is left out, one release per
//   product, each address being the dotted IPv4 text of its four bytes.
// - An accepted config written back as JSON reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "server/cmd/server_config.h"

namespace mivora {
namespace {

using Json = nlohmann::json;

std::string Dotted(const std::array<std::uint8_t, 4>& address) {
    return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) + "." +
           std::to_string(address[3]);
}

bool SameConfig(const ServerConfig& a, const ServerConfig& b) {
    return a.listenAddress == b.listenAddress && a.listenPort == b.listenPort && a.databasePath == b.databasePath &&
           a.requestDeadline == b.requestDeadline && a.releases == b.releases;
}

Json Written(const ServerConfig& config) {
    Json releases = Json::array();
    for (const auto& [product, release] : config.releases) {
        releases.push_back({{"product", product},
                            {"upgrade_version", release.upgradeVersion},
                            {"example_version", release.exampleVersion},
                            {"update_mode", release.updateMode},
                            {"ftp_address", Dotted(release.ftpAddress)},
                            {"ftp_port", release.ftpPort}});
    }
    return {{"listen_address", config.listenAddress},
            {"listen_port", config.listenPort},
            {"database", config.databasePath},
            {"request_deadline_ms", config.requestDeadline.count()},
            {"releases", releases}};
}

std::uint64_t Number(const Json& object, const char* key, std::uint64_t absent) {
    return object.contains(key) ? object.at(key).get<std::uint64_t>() : absent;
}

void CheckAccepted(const std::string& text, const ServerConfig& config) {
    const ServerConfig defaults;
    FUZZ_CHECK(!config.listenAddress.empty() && !config.databasePath.empty());
    FUZZ_CHECK(config.requestDeadline.count() >= 100 && config.requestDeadline.count() <= 3600000);

    // The same text read on its own: every value the config holds is the one the file spells.
    const Json root = Json::parse(text, nullptr, false, true);
    FUZZ_CHECK(!root.is_discarded() && root.is_object());
    FUZZ_CHECK(config.listenAddress == root.value("listen_address", defaults.listenAddress));
    FUZZ_CHECK(config.listenPort == Number(root, "listen_port", defaults.listenPort));
    FUZZ_CHECK(config.databasePath == root.value("database", defaults.databasePath));
    FUZZ_CHECK(static_cast<std::uint64_t>(config.requestDeadline.count()) ==
               Number(root, "request_deadline_ms", static_cast<std::uint64_t>(defaults.requestDeadline.count())));
    const Json releases = root.value("releases", Json::array());
    FUZZ_CHECK(releases.size() == config.releases.size());
    for (const Json& entry : releases) {
        const auto found = config.releases.find(static_cast<std::uint8_t>(entry.at("product").get<std::uint64_t>()));
        FUZZ_CHECK(found != config.releases.end());
        FUZZ_CHECK(entry.at("product").get<std::uint64_t>() == found->first);
        const Release& release = found->second;
        FUZZ_CHECK(release.upgradeVersion == entry.at("upgrade_version").get<std::uint64_t>());
        FUZZ_CHECK(release.exampleVersion == Number(entry, "example_version", 0));
        FUZZ_CHECK(release.updateMode == Number(entry, "update_mode", 0));
        FUZZ_CHECK(release.ftpPort == Number(entry, "ftp_port", 21) && release.ftpPort != 0);
        FUZZ_CHECK(Dotted(release.ftpAddress) == entry.at("ftp_address").get<std::string>());
    }

    std::string error;
    const std::optional<ServerConfig> again = ParseServerConfig(Written(config).dump(), error);
    FUZZ_CHECK(again && SameConfig(*again, config));
}

}  // namespace
}  // namespace mivora

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const std::optional<mivora::ServerConfig> config = mivora::ParseServerConfig(text, error);
    if (config) {
        mivora::CheckAccepted(text, *config);
    } else {
        FUZZ_CHECK(!error.empty());
    }
    return 0;
}
