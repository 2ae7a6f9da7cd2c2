/*
 * Turns the text of the server's JSON config into a ServerConfig, or refuses it with one message
 * that says where the mistake is. LoadServerConfig reads the file and hands the text to
 * ParseServerConfig, which parses it, catches keys given twice and lets ReadConfig walk the tree
 * down to releases, their mirrors, ramps and fallbacks. The readers share one convention: they
 * return false with `error` set at the first mistake, and `where` carries the path of the object
 * being read. Their targets may be half filled by then, so ParseServerConfig drops the whole
 * config on a failure. CheckAdminListen is a separate step on a finished config.
 */
#include "server/cmd/server_config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/core/host_port.h"
#include "server/core/mirrors.h"
#include "server/core/ramp.h"

namespace mivora {
namespace {

using Json = nlohmann::json;

// Unknown keys are refused: a misspelt "upgrade_verison" must not silently publish version 0.
bool OnlyKnownKeys(const Json& object, const std::set<std::string>& known, const std::string& where,
                   std::string& error) {
    // `object` must be a JSON object, which the callers check first. nlohmann::json keeps an
    // object's keys sorted, so with several unknown keys the first by name is reported, not the
    // first in the file.
    for (const auto& item : object.items()) {
        if (known.count(item.key()) == 0) {
            error = where + ": unknown key \"" + item.key() + "\"";
            return false;
        }
    }
    return true;
}

// The key must be present, since `at` throws where it is not; callers test `contains` first. `out`
// is written only on success. The bounds also protect the callers' narrowing casts: a port of
// 65536, cast to 16 bits unchecked, would become 0.
bool ReadUnsigned(const Json& object, const char* key, std::uint64_t min, std::uint64_t max, const std::string& where,
                  std::uint64_t& out, std::string& error) {
    const Json& value = object.at(key);
    // This also refuses 5.0 and 1e3, which the parser holds as floating point, and whole numbers
    // too large for 64 bits, which it turns into floating point as well.
    if (!value.is_number_unsigned()) {  // negative numbers and fractions parse as other kinds
        error =
            where + "." + key + ": expected a whole number from " + std::to_string(min) + " to " + std::to_string(max);
        return false;
    }
    const auto number = value.get<std::uint64_t>();
    if (number < min || number > max) {
        error = where + "." + key + ": " + std::to_string(number) + " is outside " + std::to_string(min) + ".." +
                std::to_string(max);
        return false;
    }
    out = number;
    return true;
}

// Like ReadUnsigned, needs the key to be present and leaves `out` alone on failure. Empty strings
// are refused here, so a setting for which "" has a meaning, such as admin_listen or
// mirror_ftp_password, is read without this function.
bool ReadString(const Json& object, const char* key, const std::string& where, std::string& out, std::string& error) {
    const Json& value = object.at(key);
    if (!value.is_string() || value.get<std::string>().empty()) {
        error = where + "." + key + ": expected a non-empty string";
        return false;
    }
    // JSON allows \u0000, but addresses and paths are handed on as C strings, which would end at it and
    // quietly use what comes before.
    if (value.get<std::string>().find('\0') != std::string::npos) {
        error = where + "." + key + ": contains a NUL character";
        return false;
    }
    out = value.get<std::string>();
    return true;
}

// "ftp_address" (with "ftp_port") or "mirrors": [{"ftp_address", "ftp_port", "weight"}, ...].
bool ReadMirrors(const Json& entry, const std::string& where, Release& release, std::string& error) {
    const bool single = entry.contains("ftp_address");
    // Equal means both keys or neither, and `single` then tells the two apart: true means both
    // were given, false that neither was.
    if (single == entry.contains("mirrors")) {
        error = where + (single ? ": give \"ftp_address\" or \"mirrors\", not both" : ": missing \"ftp_address\"");
        return false;
    }
    // Beside "mirrors" this port would apply to no entry, so it is refused rather than ignored.
    if (!single && entry.contains("ftp_port")) {
        error = where + ".ftp_port: goes with \"ftp_address\"; each of \"mirrors\" names its own port";
        return false;
    }
    // The reply carries four address bytes, so only a dotted IPv4 address can be published; a host name
    // would have to be resolved here and would go stale without anyone noticing.
    const auto readOne = [&error](const Json& object, const std::string& at, Mirror& mirror) {
        // Port and weight are optional: without its key, each keeps the value that Mirror starts
        // with.
        std::uint64_t number = 0;
        if (object.contains("ftp_port")) {
            if (!ReadUnsigned(object, "ftp_port", 1, 65535, at, number, error)) return false;
            mirror.port = static_cast<std::uint16_t>(number);
        }
        // Only an entry of "mirrors" can get here with a weight. In the single form `object` is
        // the release or fallback itself, whose known keys do not include "weight".
        if (object.contains("weight")) {
            if (!ReadUnsigned(object, "weight", 1, kMaxMirrorWeight, at, number, error)) return false;
            mirror.weight = static_cast<std::uint32_t>(number);
        }
        std::string address;
        if (!ReadString(object, "ftp_address", at, address, error)) return false;
        in_addr parsed{};
        if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
            error = at + ".ftp_address: \"" + address + "\" is not a dotted IPv4 address";
            return false;
        }
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&parsed.s_addr);
        for (int i = 0; i < 4; ++i) mirror.address[i] = bytes[i];
        return true;
    };
    std::vector<Mirror> mirrors;
    if (single) {
        Mirror mirror;
        if (!readOne(entry, where, mirror)) return false;
        mirrors.push_back(mirror);
    } else {
        const Json& list = entry.at("mirrors");
        if (!list.is_array() || list.empty()) {
            error = where + ".mirrors: expected a list of at least one {\"ftp_address\": ...}";
            return false;
        }
        for (std::size_t i = 0; i < list.size(); ++i) {
            // The index counts from 0, so the second mirror of the first release is reported as
            // config.releases[0].mirrors[1].
            const std::string at = where + ".mirrors[" + std::to_string(i) + "]";
            if (!list[i].is_object()) {
                error = at + ": expected an object";
                return false;
            }
            if (!OnlyKnownKeys(list[i], {"ftp_address", "ftp_port", "weight"}, at, error)) return false;
            if (!list[i].contains("ftp_address")) {
                error = at + ": missing \"ftp_address\"";
                return false;
            }
            Mirror mirror;
            if (!readOne(list[i], at, mirror)) return false;
            mirrors.push_back(mirror);
        }
        // Checks the mirrors against each other once each has passed alone, so it has to wait for
        // the end of the loop. A single "ftp_address" skips it. The message from the core has no
        // place in it, so the key is put in front.
        if (!CheckMirrorSet(mirrors, error)) {
            error = where + ".mirrors: " + error;
            return false;
        }
    }
    // The release gets its mirrors only here, after the whole list has been read.
    SetMirrors(release, std::move(mirrors));
    return true;
}

// The SHA-256 of the signed folder's head files, as `publish --folder` prints them.
constexpr std::pair<const char*, std::string PublishedFolder::*> kFolderKeys[] = {
    {"manifest_sha256", &PublishedFolder::manifestSha256},
    {"signature_sha256", &PublishedFolder::signatureSha256},
    {"certificate_sha256", &PublishedFolder::certificateSha256},
    {"deltas_sha256", &PublishedFolder::deltasSha256},
    {"deltas_signature_sha256", &PublishedFolder::deltasSignatureSha256},
};

// Every hash is optional by itself; the rules on which of them go together are checked after the
// loop, when all that were given have been stored. A release without any of them passes.
bool ReadFolder(const Json& entry, const std::string& where, Release& release, std::string& error) {
    for (const auto& [key, field] : kFolderKeys) {
        if (!entry.contains(key)) continue;
        std::string hex;
        if (!ReadString(entry, key, where, hex, error)) return false;
        if (!IsSha256Hex(hex)) {
            error = where + "." + key + ": expected 64 lowercase hex digits (a SHA-256)";
            return false;
        }
        // `field` is a pointer to a member of PublishedFolder, so one loop fills all the hashes
        // and a new one needs only a row in kFolderKeys, the `any` test below and an entry in both
        // lists of known keys in ReadRelease.
        release.folder.*field = hex;
    }
    const PublishedFolder& folder = release.folder;
    const bool any = !folder.manifestSha256.empty() || !folder.signatureSha256.empty() ||
                     !folder.certificateSha256.empty() || !folder.deltasSha256.empty() ||
                     !folder.deltasSignatureSha256.empty();
    // Without the `any` test, a release that gives no hashes at all would be refused too.
    if (any && !folder.Known()) {
        error = where + ": \"manifest_sha256\" and \"signature_sha256\" go together, and the other hashes need them";
        return false;
    }
    // Both empty or both set is fine; one alone is not, as an index could then not be checked
    // together with its signature.
    if (folder.deltasSha256.empty() != folder.deltasSignatureSha256.empty()) {
        error = where + ": \"deltas_sha256\" and \"deltas_signature_sha256\" go together";
        return false;
    }
    return true;
}

// The fields that go into a "Q" reply, alike in a release and in its fallback, and what its mirrors
// must hold.
bool ReadOffer(const Json& entry, const std::string& where, Release& release, std::string& error) {
    if (!entry.contains("upgrade_version")) {
        error = where + ": missing \"upgrade_version\"";
        return false;
    }
    std::uint64_t number = 0;
    // The range is that of the 16-bit field, so the cast below loses nothing. The other numbers
    // here are bounded by their fields in the same way.
    if (!ReadUnsigned(entry, "upgrade_version", 0, 65535, where, number, error)) return false;
    release.upgradeVersion = static_cast<std::uint16_t>(number);
    if (entry.contains("example_version")) {
        if (!ReadUnsigned(entry, "example_version", 0, 65535, where, number, error)) return false;
        release.exampleVersion = static_cast<std::uint16_t>(number);
    }
    if (entry.contains("update_mode")) {
        if (!ReadUnsigned(entry, "update_mode", 0, 255, where, number, error)) return false;
        release.updateMode = static_cast<std::uint8_t>(number);
    }
    // The folder is read only if the mirrors were read without a mistake, so `error` keeps the
    // message of the first one that failed.
    return ReadMirrors(entry, where, release, error) && ReadFolder(entry, where, release, error);
}

// Appends the identifiers to `release.testers` and leaves them sorted, whatever their order in the
// file. An empty list is accepted.
bool ReadTesters(const Json& entry, const std::string& where, Release& release, std::string& error) {
    const Json& testers = entry.at("testers");
    if (!testers.is_array()) {
        error = where + ".testers: expected a list of installation identifiers";
        return false;
    }
    for (std::size_t i = 0; i < testers.size(); ++i) {
        const Json& tester = testers[i];
        const std::string at = where + ".testers[" + std::to_string(i) + "]";
        // The order of the tests matters: the type is checked first, since `get` throws on a value
        // that is not a number, such as a string. The upper bound makes the cast to 32 bits below
        // exact.
        if (!tester.is_number_unsigned() || tester.get<std::uint64_t>() < 1 ||
            tester.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
            error = at + ": expected an installation identifier from 1 to 4294967295";
            return false;
        }
        release.testers.push_back(static_cast<std::uint32_t>(tester.get<std::uint64_t>()));
    }
    // Sorting brings equal identifiers side by side, which adjacent_find needs: 7, 3, 7 becomes 3,
    // 7, 7 and 7 is reported. The positions in the file are lost by then, so the message names the
    // identifier instead of an index.
    std::sort(release.testers.begin(), release.testers.end());
    const auto twice = std::adjacent_find(release.testers.begin(), release.testers.end());
    if (twice != release.testers.end()) {
        error = where + ".testers: " + std::to_string(*twice) + " is listed twice";
        return false;
    }
    return true;
}

// The ramp's settings, named as publish's options: "ramp": "1,5,20,50,100", "step": "24h",
// "halt_above": "3%", "halt_min_reports": 50, "halt_network_cap": 5, "halt_min_networks": 5. Its published
// time and halt come from the server's file.
bool ReadRamp(const Json& entry, const std::string& where, Release& release, std::string& error) {
    // Without "ramp" its companions would have no effect, so a leftover "step" or "halt_above" is
    // refused. A release with none of these keys passes and `release.ramp` is not touched.
    if (!entry.contains("ramp")) {
        for (const char* key : {"step", "halt_above", "halt_min_reports", "halt_network_cap", "halt_min_networks"}) {
            if (entry.contains(key)) {
                error = where + "." + key + ": needs \"ramp\"";
                return false;
            }
        }
        return true;
    }
    if (entry.contains("rollout_percent")) {
        error = where + ": \"ramp\" and \"rollout_percent\" exclude each other: the ramp sets the share";
        return false;
    }
    if (!entry.contains("step")) {
        error = where + ": \"ramp\" needs \"step\", the length of each share";
        return false;
    }
    // The core's words name the option; here the key is named instead.
    const auto checked = [&](const char* key, bool read) {
        // Drops the core's words up to and including the first ": " and puts the key's path there
        // instead, so a message of the form "NAME: reason" becomes "config.releases[0].step:
        // reason".
        if (!read) error = where + "." + key + ": " + error.substr(error.find(": ") + 2);
        return read;
    };
    Ramp ramp;
    std::string text;
    // The parser runs as an argument of `checked`, so it has finished, and `error` is set if it
    // failed, before `checked` looks at either. `text` is reused for each setting, and the short
    // circuit keeps a parser from running on the previous one's text.
    if (!ReadString(entry, "ramp", where, text, error) || !checked("ramp", ParseRampSteps(text, ramp.steps, error))) {
        return false;
    }
    if (!ReadString(entry, "step", where, text, error) ||
        !checked("step", ParseStepLength(text, ramp.stepSeconds, error))) {
        return false;
    }
    // Optional: without this key haltAboveBasisPoints keeps the value Ramp starts with. The limit
    // is held in basis points, hundredths of a percent, so "3%" is 300.
    if (entry.contains("halt_above") &&
        (!ReadString(entry, "halt_above", where, text, error) ||
         !checked("halt_above", ParseShareLimit(text, ramp.haltAboveBasisPoints, error)))) {
        return false;
    }
    // The default of this reader, set before the key is looked at so that a given value replaces
    // it. The network cap and the least number of networks below keep Ramp's own defaults instead.
    ramp.haltMinReports = 50;
    std::uint64_t number = 0;
    if (entry.contains("halt_min_reports")) {
        if (!ReadUnsigned(entry, "halt_min_reports", 1, 1000000000, where, number, error)) return false;
        ramp.haltMinReports = number;
    }
    if (entry.contains("halt_network_cap")) {
        if (!ReadUnsigned(entry, "halt_network_cap", 1, kMaxNetworkCap, where, number, error)) return false;
        ramp.networkCap = static_cast<std::uint32_t>(number);
    }
    if (entry.contains("halt_min_networks")) {
        if (!ReadUnsigned(entry, "halt_min_networks", 1, kMaxMinNetworks, where, number, error)) return false;
        ramp.minNetworks = static_cast<std::uint32_t>(number);
    }
    // The release starts at the ramp's first share: "1,5,20,50,100" gives 1. This has to come
    // before the move on the next line, which empties `ramp`, and it needs at least one step, for
    // which it relies on ParseRampSteps.
    release.rolloutPercent = ramp.steps.front();
    release.ramp = std::move(ramp);
    return true;
}

// Fills `product` and `release` from one entry of "releases". The unknown keys are looked for
// first, so a misspelt "product" is reported as an unknown key and not as a missing one.
bool ReadRelease(const Json& entry, const std::string& where, std::uint8_t& product, Release& release,
                 std::string& error) {
    if (!entry.is_object()) {
        error = where + ": expected an object";
        return false;
    }
    if (!OnlyKnownKeys(entry,
                       {"product",
                        "upgrade_version",
                        "example_version",
                        "update_mode",
                        "ftp_address",
                        "ftp_port",
                        "mirrors",
                        "manifest_sha256",
                        "signature_sha256",
                        "certificate_sha256",
                        "deltas_sha256",
                        "deltas_signature_sha256",
                        "rollout_percent",
                        "testers",
                        "fallback",
                        "ramp",
                        "step",
                        "halt_above",
                        "halt_min_reports",
                        "halt_network_cap",
                        "halt_min_networks"},
                       where, error)) {
        return false;
    }
    if (!entry.contains("product")) {
        error = where + ": missing \"product\"";
        return false;
    }
    std::uint64_t number = 0;
    if (!ReadUnsigned(entry, "product", 0, 255, where, number, error)) return false;
    product = static_cast<std::uint8_t>(number);
    // Has to run before the fallback is read, which is compared with the upgrade version set here.
    if (!ReadOffer(entry, where, release, error)) return false;
    // 0 is allowed. A release that also has a "ramp" is refused in ReadRamp, so the ramp's first
    // share never overwrites a percentage given here.
    if (entry.contains("rollout_percent")) {
        if (!ReadUnsigned(entry, "rollout_percent", 0, 100, where, number, error)) return false;
        release.rolloutPercent = static_cast<std::uint8_t>(number);
    }
    if (entry.contains("testers") && !ReadTesters(entry, where, release, error)) return false;
    if (!ReadRamp(entry, where, release, error)) return false;
    if (entry.contains("fallback")) {
        // The release that every installation was offered before this one; only the reply's fields,
        // since it is offered to all that are not offered this one.
        const Json& previous = entry.at("fallback");
        const std::string at = where + ".fallback";
        if (!previous.is_object()) {
            error = at + ": expected an object";
            return false;
        }
        // A narrower list than the release's own: a fallback has no product, share, testers, ramp
        // or fallback of its own, so fallbacks cannot be nested.
        if (!OnlyKnownKeys(previous,
                           {"upgrade_version", "example_version", "update_mode", "ftp_address", "ftp_port", "mirrors",
                            "manifest_sha256", "signature_sha256", "certificate_sha256", "deltas_sha256",
                            "deltas_signature_sha256"},
                           at, error)) {
            return false;
        }
        // Read by the same ReadOffer as the release, so it needs its own version and mirrors;
        // nothing is taken over from the release around it.
        Release fallback;
        if (!ReadOffer(previous, at, fallback, error)) return false;
        // The launcher takes only a newer upgrade; an equal or newer fallback is a slip that would either
        // hand the release to everyone or to no one outside the rollout.
        if (fallback.upgradeVersion >= release.upgradeVersion) {
            // With a release of version 12, a fallback of 11 passes and one of 12 is refused. A
            // release of version 0 can have no fallback, since no version is below it.
            error = at + ".upgrade_version: " + std::to_string(fallback.upgradeVersion) +
                    " is not below the release's upgrade_version " + std::to_string(release.upgradeVersion);
            return false;
        }
        // Held by shared pointer to a const Release, so copies of the release share one fallback
        // that cannot be changed through any of them.
        release.fallback = std::make_shared<const Release>(std::move(fallback));
    }
    return true;
}

// admin_listen, admin_listen_public_plain_http, figures and figures_interval_s.
bool ReadFiguresSettings(const Json& root, ServerConfig& config, std::string& error) {
    if (root.contains("admin_listen")) {
        const Json& value = root.at("admin_listen");
        std::string host;
        std::uint16_t port = 0;
        if (!value.is_string()) {
            error = "config.admin_listen: expected \"ADDRESS:PORT\", or \"\" for none";
            return false;
        }
        // Stored before it is checked; a bad value goes no further, because the whole config is
        // dropped on failure.
        config.adminListen = value.get<std::string>();
        // Only the form is checked here: `host` and `port` are thrown away and the text is kept.
        // Whether the address may be used is left to CheckAdminListen, as it also depends on
        // admin_listen_public_plain_http.
        if (!config.adminListen.empty() && !SplitHostPort(config.adminListen, host, port, error)) {
            error = "config.admin_listen: " + error;
            return false;
        }
    }
    if (root.contains("admin_listen_public_plain_http")) {
        if (!root.at("admin_listen_public_plain_http").is_boolean()) {
            error = "config.admin_listen_public_plain_http: expected true or false";
            return false;
        }
        config.adminListenPublicPlainHttp = root.at("admin_listen_public_plain_http").get<bool>();
    }
    if (root.contains("figures")) {
        if (!root.at("figures").is_boolean()) {
            error = "config.figures: expected true or false";
            return false;
        }
        config.figures = root.at("figures").get<bool>();
    }
    if (root.contains("figures_interval_s")) {
        std::uint64_t number = 0;
        // From one second to one day.
        if (!ReadUnsigned(root, "figures_interval_s", 1, 86400, "config", number, error)) return false;
        config.figuresInterval = std::chrono::seconds(number);
    }
    return true;
}

// Keeps each address as the text it was written in. An empty list is accepted and leaves no
// trusted proxies.
bool ReadTrustedProxies(const Json& list, ServerConfig& config, std::string& error) {
    if (!list.is_array()) {
        error = "config.trusted_proxies: expected a list of IP addresses";
        return false;
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string where = "config.trusted_proxies[" + std::to_string(i) + "]";
        // Large enough for either family: an IPv4 address fills only its first 4 bytes. The parsed
        // value is not used, only whether parsing succeeded.
        in6_addr parsed{};
        const bool address = list[i].is_string() && list[i].get<std::string>().find('\0') == std::string::npos &&
                             (inet_pton(AF_INET, list[i].get<std::string>().c_str(), &parsed) == 1 ||
                              inet_pton(AF_INET6, list[i].get<std::string>().c_str(), &parsed) == 1);
        if (!address) {
            error = where + ": expected an IP address (a balancer's own, not a network)";
            return false;
        }
        config.trustedProxies.push_back(list[i].get<std::string>());
    }
    return true;
}

// Every key is optional: one that is not in the file leaves the default from ServerConfig, so an
// empty object {} is a valid config without releases.
bool ReadConfig(const Json& root, ServerConfig& config, std::string& error) {
    if (!root.is_object()) {
        error = "the file must hold one JSON object";
        return false;
    }
    if (!OnlyKnownKeys(root,
                       {"listen_address", "listen_port", "database", "request_deadline_ms", "grant_deadline_ms",
                        "max_waiting_registers", "registers_per_network_burst", "registers_per_network_per_hour",
                        "trusted_proxies", "releases", "admin_listen", "admin_listen_public_plain_http", "figures",
                        "figures_interval_s", "fleet_key_file", "previous_fleet_key_file", "mirror_check_interval_s",
                        "mirror_ftp_user", "mirror_ftp_password"},
                       "config", error)) {
        return false;
    }
    if (!ReadFiguresSettings(root, config, error)) return false;
    // Shared by the numeric settings below; each use follows a successful ReadUnsigned, so a value
    // from an earlier key cannot slip into a later one.
    std::uint64_t number = 0;
    if (root.contains("mirror_check_interval_s")) {
        if (!ReadUnsigned(root, "mirror_check_interval_s", 5, 3600, "config", number, error)) return false;
        config.mirrorCheckInterval = std::chrono::seconds(number);
    }
    if (root.contains("mirror_ftp_user") &&
        !ReadString(root, "mirror_ftp_user", "config", config.mirrorFtpUser, error)) {
        return false;
    }
    if (root.contains("mirror_ftp_password")) {
        // Empty is the launcher's default (anonymous); the value is never shown, not even in an error.
        const Json& value = root.at("mirror_ftp_password");
        // ReadString does not fit here, as it refuses the empty string. The message also leaves
        // the value out.
        if (!value.is_string() || value.get<std::string>().find('\0') != std::string::npos) {
            error = "config.mirror_ftp_password: expected a string";
            return false;
        }
        config.mirrorFtpPassword = value.get<std::string>();
    }
    if (root.contains("listen_address")) {
        if (!ReadString(root, "listen_address", "config", config.listenAddress, error)) return false;
    }
    if (root.contains("listen_port")) {
        // 0 asks the system for a free port (the chosen one is logged); tests use that.
        if (!ReadUnsigned(root, "listen_port", 0, 65535, "config", number, error)) return false;
        config.listenPort = static_cast<std::uint16_t>(number);
    }
    if (root.contains("database")) {
        if (!ReadString(root, "database", "config", config.databasePath, error)) return false;
    }
    if (root.contains("fleet_key_file")) {
        if (!ReadString(root, "fleet_key_file", "config", config.fleetKeyPath, error)) return false;
    }
    if (root.contains("previous_fleet_key_file")) {
        if (!ReadString(root, "previous_fleet_key_file", "config", config.previousFleetKeyPath, error)) return false;
    }
    if (root.contains("request_deadline_ms")) {
        // From a tenth of a second to one hour; the grant deadline below stops at one minute.
        if (!ReadUnsigned(root, "request_deadline_ms", 100, 3600000, "config", number, error)) return false;
        config.requestDeadline = std::chrono::milliseconds(number);
    }
    if (root.contains("grant_deadline_ms")) {
        if (!ReadUnsigned(root, "grant_deadline_ms", 100, 60000, "config", number, error)) return false;
        config.grantDeadline = std::chrono::milliseconds(number);
    }
    if (root.contains("max_waiting_registers")) {
        if (!ReadUnsigned(root, "max_waiting_registers", 1, 1000000, "config", number, error)) return false;
        config.maxWaitingRegisters = static_cast<std::size_t>(number);
    }
    if (root.contains("registers_per_network_burst")) {
        if (!ReadUnsigned(root, "registers_per_network_burst", 1, 1000000, "config", number, error)) return false;
        config.registerLimit.burst = static_cast<std::uint32_t>(number);
    }
    if (root.contains("registers_per_network_per_hour")) {
        if (!ReadUnsigned(root, "registers_per_network_per_hour", 1, 1000000, "config", number, error)) return false;
        config.registerLimit.perHour = static_cast<std::uint32_t>(number);
    }
    if (root.contains("trusted_proxies") && !ReadTrustedProxies(root.at("trusted_proxies"), config, error)) {
        return false;
    }
    if (root.contains("releases")) {
        const Json& releases = root.at("releases");
        if (!releases.is_array()) {
            error = "config.releases: expected a list";
            return false;
        }
        for (std::size_t i = 0; i < releases.size(); ++i) {
            const std::string where = "config.releases[" + std::to_string(i) + "]";
            std::uint8_t product = 0;
            Release release;
            // `release` is new for each entry, so nothing carries over from the one before.
            if (!ReadRelease(releases[i], where, product, release, error)) return false;
            // `emplace` does not replace an entry that is already there and reports that in
            // `second`. Without this test the later of two releases for one product would be
            // dropped in silence.
            if (!config.releases.emplace(product, release).second) {
                error = where + ": product " + std::to_string(product) + " is listed twice";
                return false;
            }
        }
    }
    return true;
}

}  // namespace

// Works in two passes: the parse, during which the callback looks for repeated keys, and
// ReadConfig on the finished tree. The second pass cannot see repeats, because the tree holds each
// key once. `error` is set whenever nullopt is returned.
std::optional<ServerConfig> ParseServerConfig(const std::string& text, std::string& error) {
    // A key given twice would otherwise be taken from its last place: a second "rollout_percent" quietly
    // widening a rollout, a second "releases" withdrawing every release. The parser's callback sees each
    // key as it comes; the open objects and lists around it name where it is.
    struct Open {
        bool list = false;
        std::set<std::string> keys;  // of an object
        std::string key;             // the latest of them
        std::size_t items = 0;       // of a list
    };
    // The objects and lists open at this point of the parse, outermost first; the last one is the
    // one being read.
    std::vector<Open> open;
    // Holds the message for the first repeated key. Once it is set, the callback stops looking at
    // keys.
    std::string duplicate;
    const auto noteKeys = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
        using Event = Json::parse_event_t;
        const bool item = event == Event::object_start || event == Event::array_start || event == Event::value;
        // Counted before the new object or list is pushed, so that it counts in the list around it
        // and not in itself. The root has nothing around it, hence the test for empty.
        if (item && !open.empty() && open.back().list) ++open.back().items;
        if (event == Event::object_start || event == Event::array_start) {
            open.emplace_back();
            open.back().list = event == Event::array_start;
        } else if ((event == Event::object_end || event == Event::array_end) && !open.empty()) {
            // What is now last is the enclosing object or list, whose `key` or `items` still point
            // at the value that just ended.
            open.pop_back();
        } else if (event == Event::key && !open.empty() && duplicate.empty()) {
            Open& object = open.back();
            object.key = parsed.get<std::string>();
            if (!object.keys.insert(object.key).second) {
                std::string where = "config";
                // Builds the path from all that is open except the innermost object, which holds
                // the repeated key. With "product" twice in the second release, the root gives
                // ".releases" and the list, with 2 items counted, gives "[1]": config.releases[1]:
                // key "product" is given twice.
                for (std::size_t i = 0; i + 1 < open.size(); ++i) {
                    where += open[i].list ? "[" + std::to_string(open[i].items - 1) + "]" : "." + open[i].key;
                }
                duplicate = where + ": key \"" + object.key + "\" is given twice";
            }
        }
        // Returning false would make the parser leave this value out of the result; the callback
        // only watches, so everything is kept.
        return true;
    };
    // Parsed without exceptions: a broken file is an expected event (the maker is editing it).
    const Json root = Json::parse(text, noteKeys, /*allow_exceptions=*/false, /*ignore_comments=*/true);
    // Tested before `duplicate`, so a file with both a syntax error and a repeated key is reported
    // as not valid JSON.
    if (root.is_discarded()) {
        error = "not valid JSON";
        return std::nullopt;
    }
    if (!duplicate.empty()) {
        error = duplicate;
        return std::nullopt;
    }
    ServerConfig config;
    if (!ReadConfig(root, config, error)) return std::nullopt;
    return config;
}

// `warning` is cleared on every call, while `error` is not, so the caller should go by the
// returned value and not by whether `error` is empty.
bool CheckAdminListen(const ServerConfig& config, std::string& error, std::string& warning) {
    warning.clear();
    std::string host;
    std::uint16_t port = 0;
    // An empty setting means there is no admin listener, so there is nothing to judge.
    if (config.adminListen.empty() || !SplitHostPort(config.adminListen, host, port, error)) return true;
    // Starts with a space because it is put after ", and" or ":" in the messages below.
    const std::string plain =
        " the admin listener speaks plain HTTP, and the maker's bearer token for publish's "
        "halt and resume travels in the clear";
    switch (ReachOf(host)) {
        case AddressReach::Loopback: return true;
        case AddressReach::Private:
            warning = "admin listener on the private address " + config.adminListen +
                      ": anyone on that network can "
                      "read its pages, and" +
                      plain + "; keep it on loopback unless that network is yours alone";
            return true;
        case AddressReach::Public:
            // The setting only turns the refusal into a warning; it plays no part for loopback and
            // private addresses.
            if (!config.adminListenPublicPlainHttp) {
                error = "admin_listen " + config.adminListen + " is an address others can reach, and" + plain +
                        "; listen on loopback (or a private address), or set \"admin_listen_public_plain_http\": "
                        "true to take it anyway";
                return false;
            }
            warning = "admin listener on " + config.adminListen +
                      ", reachable by others (admin_listen_public_plain_http is set):" + plain;
            return true;
    }
    // Reached only if ReachOf returns a value that has no case above.
    return true;
}

// Adds reading the file to ParseServerConfig and puts the path in front of every message, as in
// "PATH: config.listen_port: ...".
std::optional<ServerConfig> LoadServerConfig(const std::string& path, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot open " + path;
        return std::nullopt;
    }
    std::ostringstream text;
    // An empty file puts nothing into `text`, and the empty string is then refused by the parser
    // as not valid JSON.
    text << file.rdbuf();
    if (file.bad()) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    auto config = ParseServerConfig(text.str(), error);
    if (!config) error = path + ": " + error;
    return config;
}

}  // namespace mivora
