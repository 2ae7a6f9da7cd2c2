/*
 * Hands JSON text to ParseServerConfig and checks either the ServerConfig it returns or, when it
 * returns none, the message left in `error`. The accepted texts are read back field by field,
 * along with the defaults of some keys they omit; the refused ones sit in a table, each paired
 * with a fragment that its message must contain. The last test goes through LoadServerConfig
 * instead, with a path that does not exist. The tests share no state: each parse gets a fresh
 * `error`, and `config` is dereferenced only after an assertion that it holds a value.
 */
#include "server/cmd/server_config.h"

#include <gtest/gtest.h>

namespace mivora {
namespace {

// The numbers and the listen address differ from the defaults that EmptyObjectGivesTheDefaults
// expects, so a setting that was read but never stored would show up here. Keep them different
// when a default changes.
TEST(ServerConfig, ReadsEverySetting) {
    // The text carries a `//` line inside the object. Standard JSON has no comments, so this also
    // requires the parser to skip them; a strict one would refuse the whole text.
    const char* text = R"({
    // listen on loopback only
    "listen_address": "127.0.0.1",
    "listen_port": 53001,
    "database": "/tmp/grants.sqlite3",
    "request_deadline_ms": 1500,
    "grant_deadline_ms": 1200,
    "max_waiting_registers": 300,
    "registers_per_network_burst": 40,
    "registers_per_network_per_hour": 7,
    "trusted_proxies": ["127.0.0.2", "::1"],
    "releases": [
      {"product": 16, "upgrade_version": 515, "example_version": 7, "update_mode": 16,
       "ftp_address": "192.0.2.10", "ftp_port": 2121},
      {"product": 17, "upgrade_version": 1, "ftp_address": "10.0.0.1"}
    ]
  })";
    std::string error;
    const std::optional<ServerConfig> config = ParseServerConfig(text, error);
    // ASSERT, not EXPECT: the lines below dereference `config`, which is undefined for an empty
    // optional, so the test has to stop here. Streaming `error` shows the parser's reason in the
    // failure.
    ASSERT_TRUE(config) << error;
    EXPECT_EQ(config->listenAddress, "127.0.0.1");
    EXPECT_EQ(config->listenPort, 53001);
    EXPECT_EQ(config->databasePath, "/tmp/grants.sqlite3");
    // The keys count milliseconds as plain integers; the fields are compared as durations, so a
    // value stored in another unit, such as 1500 seconds, would not be equal.
    EXPECT_EQ(config->requestDeadline, std::chrono::milliseconds(1500));
    EXPECT_EQ(config->grantDeadline, std::chrono::milliseconds(1200));
    EXPECT_EQ(config->maxWaitingRegisters, 300u);
    EXPECT_EQ(config->registerLimit.burst, 40u);
    EXPECT_EQ(config->registerLimit.perHour, 7u);
    // IPv4 and IPv6 addresses may stand in one list, and they come back as strings in the order
    // they were written.
    EXPECT_EQ(config->trustedProxies, (std::vector<std::string>{"127.0.0.2", "::1"}));
    // `releases` is looked up by product number, not by position: `at(16)` below finds the first
    // entry of a collection of two. The size is checked first, so a lost entry is reported as a
    // wrong count.
    ASSERT_EQ(config->releases.size(), 2u);
    const Release& full = config->releases.at(16);
    EXPECT_EQ(full.upgradeVersion, 515);
    EXPECT_EQ(full.exampleVersion, 7);
    EXPECT_EQ(full.updateMode, 16);
    EXPECT_EQ(full.ftpAddress, (std::array<std::uint8_t, 4>{192, 0, 2, 10}));
    EXPECT_EQ(full.ftpPort, 2121);
    // Product 17 gives just the three keys a one-server release needs: product, upgrade_version
    // and ftp_address. The versions and modes it leaves out read as 0, while the port becomes 21,
    // the standard FTP control port.
    const Release& minimal = config->releases.at(17);
    EXPECT_EQ(minimal.exampleVersion, 0);
    EXPECT_EQ(minimal.updateMode, 0);
    EXPECT_EQ(minimal.ftpPort, 21);
    // Without rollout keys a release goes to everyone, as before there were rollouts.
    for (const Release* release : {&full, &minimal}) {
        EXPECT_EQ(release->rolloutPercent, 100);
        EXPECT_TRUE(release->testers.empty());
        EXPECT_FALSE(release->fallback);
    }
}

// Release 16 has a partial rollout with testers and a complete fallback; release 17 has the
// smallest share that is allowed and an empty tester list.
TEST(ServerConfig, ReadsARolloutWithItsTestersAndFallback) {
    const char* text = R"({"releases": [
      {"product": 16, "upgrade_version": 516, "ftp_address": "192.0.2.10", "rollout_percent": 5,
       "testers": [4294967295, 1042, 1],
       "fallback": {"upgrade_version": 515, "example_version": 7, "update_mode": 16, "ftp_address": "192.0.2.9",
                    "ftp_port": 2121}},
      {"product": 17, "upgrade_version": 2, "ftp_address": "10.0.0.1", "rollout_percent": 0, "testers": []}
    ]})";
    std::string error;
    const std::optional<ServerConfig> config = ParseServerConfig(text, error);
    ASSERT_TRUE(config) << error;
    const Release& rolledOut = config->releases.at(16);
    EXPECT_EQ(rolledOut.rolloutPercent, 5);
    // The testers are given as 4294967295, 1042, 1 and expected in ascending order, so the parser
    // sorts them. The largest is the highest value of an unsigned 32-bit integer: reading it
    // through a signed 32-bit type would lose it.
    EXPECT_EQ(rolledOut.testers, (std::vector<std::uint32_t>{1, 1042, 4294967295}));
    ASSERT_TRUE(rolledOut.fallback);
    EXPECT_EQ(rolledOut.fallback->upgradeVersion, 515);
    EXPECT_EQ(rolledOut.fallback->exampleVersion, 7);
    EXPECT_EQ(rolledOut.fallback->updateMode, 16);
    EXPECT_EQ(rolledOut.fallback->ftpAddress, (std::array<std::uint8_t, 4>{192, 0, 2, 9}));
    EXPECT_EQ(rolledOut.fallback->ftpPort, 2121);
    // A fallback has no share of its own. Its object may not contain rollout_percent (the table of
    // mistakes refuses it as an unknown key), so the field keeps its default of 100 and does not
    // take over the 5 of the release around it.
    EXPECT_EQ(rolledOut.fallback->rolloutPercent, 100);
    // A share of 0 is a valid setting and must stay distinct from a missing key, which means 100.
    // Treating 0 as "not given" would offer a paused release to everyone. The empty tester list is
    // likewise accepted, unlike an empty mirror list.
    const Release& paused = config->releases.at(17);
    EXPECT_EQ(paused.rolloutPercent, 0);
    EXPECT_TRUE(paused.testers.empty());
    EXPECT_FALSE(paused.fallback);
}

// Ramp settings are written as strings with units ("24h", "2.5%") and stored as plain integers.
// Release 16 gives all of them; release 17 gives only `ramp` and `step`, which must come together,
// to show the defaults of the rest.
TEST(ServerConfig, ReadsARampNamedAsPublishsOptions) {
    const char* text = R"({"releases": [
      {"product": 16, "upgrade_version": 8, "ftp_address": "192.0.2.10", "ramp": "1,5,20,50,100", "step": "24h",
       "halt_above": "2.5%", "halt_min_reports": 40, "halt_network_cap": 3, "halt_min_networks": 12},
      {"product": 17, "upgrade_version": 2, "ftp_address": "10.0.0.1", "ramp": "50,100", "step": "30m"}
    ], "fleet_key_file": "/etc/mivora-updated/fleet-key", "previous_fleet_key_file": "/etc/mivora-updated/old-key"})";
    std::string error;
    const std::optional<ServerConfig> config = ParseServerConfig(text, error);
    ASSERT_TRUE(config) << error;
    const Release& ramped = config->releases.at(16);
    // ASSERT again, since `ramp` is optional in a release and is dereferenced below.
    ASSERT_TRUE(ramped.ramp);
    // The comma-separated string becomes a list of percentages. Each one has to be larger than the
    // one before: the table of mistakes refuses "5,1".
    EXPECT_EQ(ramped.ramp->steps, (std::vector<std::uint8_t>{1, 5, 20, 50, 100}));
    // 24 hours are 24 * 3600 = 86400 seconds.
    EXPECT_EQ(ramped.ramp->stepSeconds, 86400);
    // A basis point is a hundredth of a percent, so 2.5% is 2.5 * 100 = 250. This keeps the
    // decimal place without a floating-point field.
    EXPECT_EQ(ramped.ramp->haltAboveBasisPoints, 250u);
    EXPECT_EQ(ramped.ramp->haltMinReports, 40u);
    EXPECT_EQ(ramped.ramp->networkCap, 3u);
    EXPECT_EQ(ramped.ramp->minNetworks, 12u);
    // None of the keys in this text sets `halted`; a ramp just read from the config starts out
    // running.
    EXPECT_FALSE(ramped.ramp->halted);
    EXPECT_EQ(config->fleetKeyPath, "/etc/mivora-updated/fleet-key");
    EXPECT_EQ(config->previousFleetKeyPath, "/etc/mivora-updated/old-key");
    // Everything but the step length is a default here. A changed default has to be changed in the
    // expectations below as well.
    const Release& defaults = config->releases.at(17);
    ASSERT_TRUE(defaults.ramp);
    // 30 minutes are 30 * 60 = 1800 seconds.
    EXPECT_EQ(defaults.ramp->stepSeconds, 1800);
    // 10000 basis points are 100%, the largest share there is.
    EXPECT_EQ(defaults.ramp->haltAboveBasisPoints, 10000u);
    EXPECT_EQ(defaults.ramp->haltMinReports, 50u);
    EXPECT_EQ(defaults.ramp->networkCap, 5u);
    EXPECT_EQ(defaults.ramp->minNetworks, 5u);
}

// No top-level key is mandatory: an empty object is a complete config, with no releases. These
// values are what a server runs with when its file leaves the keys out, so changing one of them
// affects existing configs that rely on it.
TEST(ServerConfig, EmptyObjectGivesTheDefaults) {
    std::string error;
    const std::optional<ServerConfig> config = ParseServerConfig("{}", error);
    ASSERT_TRUE(config) << error;
    // The IPv4 wildcard address: by default the server listens on every interface, not just on
    // loopback.
    EXPECT_EQ(config->listenAddress, "0.0.0.0");
    EXPECT_EQ(config->listenPort, 53000);
    EXPECT_EQ(config->requestDeadline, std::chrono::milliseconds(5000));
    EXPECT_EQ(config->grantDeadline, std::chrono::milliseconds(2000));
    EXPECT_EQ(config->maxWaitingRegisters, 1024u);
    // A company of thousands behind one address gets 500 at once and 500 an hour: 12,500 within a day.
    EXPECT_EQ(config->registerLimit.burst, 500u);
    // The day's total is the burst plus 24 hours of refill: 500 + 24 * 500 = 12,500.
    EXPECT_EQ(config->registerLimit.perHour, 500u);
    EXPECT_TRUE(config->releases.empty());
}

// Runs each text of the table through ParseServerConfig and wants a refusal whose message leads to
// the mistake. A place is written as a path from `config`, with list positions counted from 0: a
// repeated key in the fallback of the second release is reported at `config.releases[1].fallback`.
// That case lists a valid product 15 first, so a parser that always named position 0 would fail
// it.
TEST(ServerConfig, RefusesMistakesAndNamesTheirPlace) {
    // A new case should hold a single mistake, with the rest of its text valid, or another check
    // may answer first. The manifest digest with capital letters, for instance, comes with a
    // well-formed signature digest, so that the rule that the two go together has nothing to
    // object to.
    struct Case {
        const char* text;
        // A part of the message, not all of it. A long fragment pins the path and the wording; a
        // short one such as "halt_min_reports" only requires that the key is named and leaves the
        // wording free.
        const char* errorMentions;
    };
    const Case cases[] = {
        {"", "not valid JSON"},
        {"{\"releases\": [}", "not valid JSON"},
        {"[]", "one JSON object"},
        {R"({"listen_prot": 1})", "unknown key \"listen_prot\""},
        {R"({"listen_port": 70000})", "listen_port"},
        {R"({"listen_port": -1})", "listen_port"},
        {R"({"listen_port": "53000"})", "listen_port"},
        {R"({"listen_address": ""})", "listen_address"},
        {R"({"listen_address": "127.0.0.1\u0000x"})", "config.listen_address: contains a NUL character"},
        {R"({"database": "/tmp/grants.sqlite3\u0000.old"})", "config.database: contains a NUL character"},
        {R"({"database": "\u0000"})", "config.database: contains a NUL character"},
        {R"({"request_deadline_ms": 0})", "request_deadline_ms"},
        {R"({"grant_deadline_ms": 99})", "grant_deadline_ms"},
        {R"({"grant_deadline_ms": 60001})", "grant_deadline_ms"},
        {R"({"max_waiting_registers": 0})", "max_waiting_registers"},
        {R"({"registers_per_network_burst": 0})", "registers_per_network_burst"},
        {R"({"trusted_proxies": "127.0.0.1"})", "config.trusted_proxies: expected a list"},
        {R"({"trusted_proxies": ["127.0.0.1", "10.0.0.0/8"]})", "config.trusted_proxies[1]: expected an IP address"},
        {R"({"trusted_proxies": ["haproxy.local"]})", "config.trusted_proxies[0]"},
        {R"({"trusted_proxies": [7]})", "config.trusted_proxies[0]"},
        {R"({"registers_per_network_per_hour": 1000001})", "registers_per_network_per_hour"},
        {R"({"releases": {}})", "releases: expected a list"},
        {R"({"releases": [7]})", "releases[0]: expected an object"},
        {R"({"releases": [{"upgrade_version": 1, "ftp_address": "10.0.0.1"}]})", "missing \"product\""},
        {R"({"releases": [{"product": 16, "ftp_address": "10.0.0.1"}]})", "missing \"upgrade_version\""},
        {R"({"releases": [{"product": 16, "upgrade_version": 1}]})", "missing \"ftp_address\""},
        {R"({"releases": [{"product": 256, "upgrade_version": 1, "ftp_address": "10.0.0.1"}]})", "product"},
        {R"({"releases": [{"product": 16, "upgrade_version": 65536, "ftp_address": "10.0.0.1"}]})", "upgrade_version"},
        {R"({"releases": [{"product": 16, "upgrade_version": 1.5, "ftp_address": "10.0.0.1"}]})", "upgrade_version"},
        {R"({"releases": [{"product": 16, "upgrade_version": 1, "update_mode": 300, "ftp_address": "10.0.0.1"}]})",
         "update_mode"},
        {R"({"releases": [{"product": 16, "upgrade_version": 1, "ftp_address": "ftp.example.com"}]})",
         "not a dotted IPv4 address"},
        {R"({"releases": [{"product": 16, "upgrade_version": 1, "ftp_address": "1.2.3.4\u0000anything"}]})",
         "releases[0].ftp_address: contains a NUL character"},
        {R"({"releases": [{"product": 16, "upgrade_version": 1, "ftp_address": "10.0.0.1", "ftp_port": 0}]})",
         "ftp_port"},
        {R"({"releases": [{"product": 16, "upgrade_version": 1, "ftp_address": "10.0.0.1", "upgrade_verison": 2}]})",
         "unknown key \"upgrade_verison\""},
        {R"({"releases": [{"product": 16, "upgrade_version": 1, "ftp_address": "10.0.0.1"},
                        {"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1"}]})",
         "releases[1]: product 16 is listed twice"},
        // Rollouts: the share, the testers and the fallback release.
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1", "rollout_percent": 101}]})",
         "releases[0].rollout_percent: 101 is outside 0..100"},
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1", "rollout_percent": -5}]})",
         "releases[0].rollout_percent: expected a whole number"},
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1", "rollout_percent": 2.5}]})",
         "releases[0].rollout_percent: expected a whole number"},
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1", "rollout_percent": "5"}]})",
         "releases[0].rollout_percent: expected a whole number"},
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1", "testers": 1042}]})",
         "releases[0].testers: expected a list"},
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1", "testers": [1, 0]}]})",
         "releases[0].testers[1]: expected an installation identifier from 1 to 4294967295"},
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1", "testers": [4294967296]}]})",
         "releases[0].testers[0]: expected an installation identifier"},
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1", "testers": [-3]}]})",
         "releases[0].testers[0]: expected an installation identifier"},
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1", "testers": ["1042"]}]})",
         "releases[0].testers[0]: expected an installation identifier"},
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1", "testers": [7, 3, 7]}]})",
         "releases[0].testers: 7 is listed twice"},
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1", "fallback": 1}]})",
         "releases[0].fallback: expected an object"},
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1",
                           "fallback": {"upgrade_version": 1}}]})",
         "releases[0].fallback: missing \"ftp_address\""},
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1",
                           "fallback": {"upgrade_version": 1, "ftp_address": "10.0.0.1", "rollout_percent": 50}}]})",
         "releases[0].fallback: unknown key \"rollout_percent\""},
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1",
                           "fallback": {"upgrade_version": 1, "ftp_address": "10.0.0.1", "ftp_port": 0}}]})",
         "releases[0].fallback.ftp_port"},
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1",
                           "fallback": {"upgrade_version": 1, "ftp_address": "ftp.example.com"}}]})",
         "releases[0].fallback.ftp_address: \"ftp.example.com\" is not a dotted IPv4 address"},
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1",
                           "fallback": {"upgrade_version": 2, "ftp_address": "10.0.0.1"}}]})",
         "releases[0].fallback.upgrade_version: 2 is not below the release's upgrade_version 2"},
        // A key given twice, at any level, is refused rather than taken from its last place.
        {R"({"listen_port": 1, "listen_port": 2})", "config: key \"listen_port\" is given twice"},
        {R"({"releases": [{"product": 16, "upgrade_version": 1, "ftp_address": "10.0.0.1"}], "releases": []})",
         "config: key \"releases\" is given twice"},
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1", "rollout_percent": 5,
                           "testers": [1], "rollout_percent": 100}]})",
         "config.releases[0]: key \"rollout_percent\" is given twice"},
        {R"({"releases": [{"product": 15, "upgrade_version": 1, "ftp_address": "10.0.0.1"},
                          {"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1",
                           "fallback": {"upgrade_version": 1, "ftp_address": "10.0.0.1", "ftp_address": "10.0.0.9"}}]})",
         "config.releases[1].fallback: key \"ftp_address\" is given twice"},
        // Ramps.
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1", "ramp": "1,5"}]})",
         "config.releases[0]: \"ramp\" needs \"step\""},
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1", "step": "1h"}]})",
         "config.releases[0].step: needs \"ramp\""},
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1", "ramp": "5,1",
                           "step": "1h"}]})",
         "config.releases[0].ramp: each step must offer more"},
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1", "ramp": "1,5",
                           "step": "1w"}]})",
         "config.releases[0].step: expected a whole number of s, m, h or d"},
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1", "ramp": "1,5",
                           "step": "1h", "halt_above": "3"}]})",
         "config.releases[0].halt_above: expected a share"},
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1", "ramp": "1,5",
                           "step": "1h", "halt_min_reports": 0}]})",
         "halt_min_reports"},
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1", "ramp": "1,5",
                           "step": "1h", "halt_network_cap": 0}]})",
         "halt_network_cap"},
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1", "ramp": "1,5",
                           "step": "1h", "halt_min_networks": 65537}]})",
         "halt_min_networks"},
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1",
                           "halt_min_networks": 3}]})",
         "config.releases[0].halt_min_networks: needs \"ramp\""},
        {R"({"fleet_key_file": ""})", "config.fleet_key_file: expected a non-empty string"},
        {R"({"previous_fleet_key_file": 7})", "config.previous_fleet_key_file"},
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1", "ramp": "1,5",
                           "step": "1h", "rollout_percent": 5}]})",
         "\"ramp\" and \"rollout_percent\" exclude each other"},
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1", "ramp": [1, 5],
                           "step": "1h"}]})",
         "config.releases[0].ramp"},
        // Mirrors and the published folder.
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1",
                           "mirrors": [{"ftp_address": "10.0.0.2"}]}]})",
         "config.releases[0]: give \"ftp_address\" or \"mirrors\", not both"},
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "ftp_port": 2121,
                           "mirrors": [{"ftp_address": "10.0.0.2"}]}]})",
         "config.releases[0].ftp_port: goes with \"ftp_address\""},
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "mirrors": []}]})",
         "config.releases[0].mirrors: expected a list of at least one"},
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "mirrors": {"ftp_address": "10.0.0.2"}}]})",
         "config.releases[0].mirrors: expected a list"},
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "mirrors": ["10.0.0.2"]}]})",
         "config.releases[0].mirrors[0]: expected an object"},
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "mirrors": [{"ftp_port": 21}]}]})",
         "config.releases[0].mirrors[0]: missing \"ftp_address\""},
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "mirrors": [{"ftp_address": "ftp.example.com"}]}]})",
         "config.releases[0].mirrors[0].ftp_address: \"ftp.example.com\" is not a dotted IPv4 address"},
        {R"({"releases": [{"product": 16, "upgrade_version": 2,
                           "mirrors": [{"ftp_address": "10.0.0.2", "weight": 0}]}]})",
         "config.releases[0].mirrors[0].weight: 0 is outside 1..1000"},
        {R"({"releases": [{"product": 16, "upgrade_version": 2,
                           "mirrors": [{"ftp_address": "10.0.0.2", "weight": 2.5}]}]})",
         "config.releases[0].mirrors[0].weight: expected a whole number"},
        {R"({"releases": [{"product": 16, "upgrade_version": 2,
                           "mirrors": [{"ftp_address": "10.0.0.2", "ftp_port": 70000}]}]})",
         "config.releases[0].mirrors[0].ftp_port: 70000 is outside 1..65535"},
        {R"({"releases": [{"product": 16, "upgrade_version": 2,
                           "mirrors": [{"ftp_address": "10.0.0.2", "wieght": 2}]}]})",
         "config.releases[0].mirrors[0]: unknown key \"wieght\""},
        {R"({"releases": [{"product": 16, "upgrade_version": 2,
                           "mirrors": [{"ftp_address": "10.0.0.2"}, {"ftp_address": "10.0.0.2", "ftp_port": 2121}]}]})",
         "config.releases[0].mirrors: two mirrors on 10.0.0.2"},
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1", "rollout_percent": 5,
                           "fallback": {"upgrade_version": 1, "mirrors": [{"ftp_address": "10.0.0.3"},
                                                                          {"ftp_address": "10.0.0.3"}]}}]})",
         "config.releases[0].fallback.mirrors: two mirrors on 10.0.0.3"},
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1",
                           "manifest_sha256": "ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef0123456789",
                           "signature_sha256": "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789"}]})",
         "config.releases[0].manifest_sha256: expected 64 lowercase hex digits"},
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1",
                           "manifest_sha256": "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789"}]})",
         "config.releases[0]: \"manifest_sha256\" and \"signature_sha256\" go together"},
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1",
                           "certificate_sha256": "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789"}]})",
         "config.releases[0]: \"manifest_sha256\" and \"signature_sha256\" go together"},
        {R"({"releases": [{"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1",
                           "manifest_sha256": "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789",
                           "signature_sha256": "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789",
                           "deltas_sha256": "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789"}]})",
         "config.releases[0]: \"deltas_sha256\" and \"deltas_signature_sha256\" go together"},
    };
    for (const Case& c : cases) {
        // All cases fail at the same two source lines, so the trace adds the config text to a
        // failure to tell which case it was.
        SCOPED_TRACE(c.text);
        // Declared inside the loop so that every case starts with an empty message. With one
        // string for the whole table, a refusal that set no message could pass on the text of the
        // case before it.
        std::string error;
        // EXPECT lets the loop go on after a failure, so one run reports every broken case.
        // Nothing here dereferences the result, so there is no need to stop.
        EXPECT_FALSE(ParseServerConfig(c.text, error));
        // No fragment in the table is empty, so a refusal that leaves `error` empty fails here
        // too. The actual message is printed, which shows whether the path or the wording has
        // changed.
        EXPECT_NE(error.find(c.errorMentions), std::string::npos) << error;
    }
}

// Release 16 and its fallback use the `mirrors` form with digests of the published folder; release
// 17 uses the single-address form without digests. Between them, the mirrors leave out the port,
// the weight, both or neither, which covers each combination of defaults.
TEST(ServerConfig, ReadsSeveralMirrorsAndThePublishedFolderForReleaseAndFallback) {
    const char* text = R"({"releases": [
      {"product": 16, "upgrade_version": 7, "rollout_percent": 20,
       "mirrors": [{"ftp_address": "192.0.2.10"}, {"ftp_address": "192.0.2.11", "ftp_port": 2121, "weight": 3},
                   {"ftp_address": "198.51.100.7", "weight": 2}],
       "manifest_sha256": "1111111111111111111111111111111111111111111111111111111111111111",
       "signature_sha256": "2222222222222222222222222222222222222222222222222222222222222222",
       "certificate_sha256": "3333333333333333333333333333333333333333333333333333333333333333",
       "fallback": {"upgrade_version": 6, "mirrors": [{"ftp_address": "192.0.2.20", "ftp_port": 2121}],
                    "manifest_sha256": "4444444444444444444444444444444444444444444444444444444444444444",
                    "signature_sha256": "5555555555555555555555555555555555555555555555555555555555555555",
                    "deltas_sha256": "6666666666666666666666666666666666666666666666666666666666666666",
                    "deltas_signature_sha256": "7777777777777777777777777777777777777777777777777777777777777777"}},
      {"product": 17, "upgrade_version": 1, "ftp_address": "10.0.0.1", "ftp_port": 2121}
    ]})";
    std::string error;
    const std::optional<ServerConfig> config = ParseServerConfig(text, error);
    ASSERT_TRUE(config) << error;
    const Release& release = config->releases.at(16);
    // Each mirror is address, port and weight, in the order of the list. The first gives only an
    // address and gets port 21 and weight 1; the second sets both, 2121 and 3; the third sets
    // weight 2 and keeps port 21.
    EXPECT_EQ(release.mirrors,
              (std::vector<Mirror>{{{192, 0, 2, 10}, 21, 1}, {{192, 0, 2, 11}, 2121, 3}, {{198, 51, 100, 7}, 21, 2}}));
    // Launchers are sent to the first when nothing chooses among them.
    EXPECT_EQ(release.ftpAddress, (std::array<std::uint8_t, 4>{192, 0, 2, 10}));
    // The release's own address and port are copied from its first mirror, including a port that
    // was filled in by default: 21 here, not the 2121 of the second mirror. Reordering the list
    // therefore changes where launchers go by default.
    EXPECT_EQ(release.ftpPort, 21);
    // Known() tells a release with folder digests from one without: it holds here, where manifest
    // and signature digests are given, and not for product 17 below.
    EXPECT_TRUE(release.folder.Known());
    // Each digest key in the text repeats a digit of its own, 64 times to make a valid length, so
    // two fields filled from each other's keys would be noticed.
    EXPECT_EQ(release.folder.manifestSha256, std::string(64, '1'));
    EXPECT_EQ(release.folder.signatureSha256, std::string(64, '2'));
    EXPECT_EQ(release.folder.certificateSha256, std::string(64, '3'));
    // The two deltas digests are optional as a pair, and this release leaves both out. Its
    // fallback does the reverse: it gives both deltas digests and no certificate digest.
    EXPECT_EQ(release.folder.deltasSha256, "");
    ASSERT_TRUE(release.fallback);
    // A fallback takes mirrors and digests just as a release does. Its values differ from those of
    // the release around it, so anything inherited by mistake would show.
    EXPECT_EQ(release.fallback->mirrors, (std::vector<Mirror>{{{192, 0, 2, 20}, 2121, 1}}));
    // The copy from the first mirror is made for a fallback as well: its only mirror is on port
    // 2121.
    EXPECT_EQ(release.fallback->ftpPort, 2121);
    EXPECT_EQ(release.fallback->folder.manifestSha256, std::string(64, '4'));
    EXPECT_EQ(release.fallback->folder.deltasSignatureSha256, std::string(64, '7'));
    // The one-server form is one mirror of weight 1, and unchecked.
    const Release& single = config->releases.at(17);
    EXPECT_EQ(single.mirrors, (std::vector<Mirror>{{{10, 0, 0, 1}, 2121, 1}}));
    EXPECT_FALSE(single.folder.Known());
}

// The same key in different objects is no duplicate, nor is a key that names a list's elements.
TEST(ServerConfig, SameKeyInDifferentObjectsIsAccepted) {
    // `upgrade_version` and `ftp_address` each occur three times, but once per object, so the
    // check for repeated keys has to keep a separate record for each object; one record for the
    // whole text would refuse this config. `listen_port` comes after the nested objects, where the
    // outer object's keys are being read again. Its value 0 is accepted, whereas an ftp_port of 0
    // is refused.
    const char* text = R"({"releases": [
      {"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1",
       "fallback": {"upgrade_version": 1, "ftp_address": "10.0.0.2"}},
      {"product": 17, "upgrade_version": 2, "ftp_address": "10.0.0.1"}
    ], "listen_port": 0})";
    std::string error;
    const std::optional<ServerConfig> config = ParseServerConfig(text, error);
    ASSERT_TRUE(config) << error;
    EXPECT_EQ(config->releases.size(), 2u);
    EXPECT_EQ(config->releases.at(16).fallback->ftpAddress, (std::array<std::uint8_t, 4>{10, 0, 0, 2}));
}

// A file that cannot be read gives no config at all rather than the defaults: starting with
// defaults after a mistyped path would go unnoticed. The message has to contain the path, so that
// the operator sees which file was meant.
TEST(ServerConfig, MissingFileIsAnError) {
    std::string error;
    EXPECT_FALSE(LoadServerConfig("/nonexistent/mivora-updated.json", error));
    EXPECT_NE(error.find("/nonexistent/mivora-updated.json"), std::string::npos) << error;
}

}  // namespace
}  // namespace mivora
