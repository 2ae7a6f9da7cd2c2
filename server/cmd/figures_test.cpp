/*
 * Covers the figures from storage to settings. The first test writes grants, sightings and
 * outcomes to a real SQLite file, reads the report, then reopens the file to see that the data
 * lasted. The others parse configs from text, lay command-line options over them and check which
 * admin addresses are taken, refused or warned of. The expected figures all follow from the few
 * installations set up at the start, so changing one of those shifts several checks.
 */
#include "server/core/figures.h"

#include <gtest/gtest.h>

#include <sstream>

#include "server/cmd/command_line.h"
#include "server/cmd/server_config.h"
#include "server/core/sighting_test_data.h"
#include "server/store/sqlite_database.h"
#include "server/store/sqlite_figures_store.h"
#include "server/store/sqlite_grant_store.h"

namespace mivora {
namespace {

// The SQLite store end to end: only granted identifiers get rows, figures come back per window.
TEST(SqliteFigures, StoresGrantedInstallationsAndReadsThemBack) {
    // The process id keeps test runs going on at the same time from sharing a file; a leftover
    // under the same name is removed next.
    const std::string path = ::testing::TempDir() + "/figures_test_" + std::to_string(::getpid()) + ".sqlite3";
    std::remove(path.c_str());
    std::string error;
    {
        // Declared inside the block, so that this handle is gone before the file is opened again
        // further down.
        std::shared_ptr<SqliteDatabase> database = SqliteDatabase::Open(path, error);
        ASSERT_TRUE(database) << error;
        std::unique_ptr<SqliteGrantStore> grants = SqliteGrantStore::Open(database, error);
        ASSERT_TRUE(grants) << error;
        SqliteFiguresStore store(database);
        std::vector<GrantRecord> granted;
        for (std::uint32_t id = 1; id <= 3; ++id) {
            GrantRecord g;
            g.identifier = id;
            g.product = 16;
            // Installations 1 and 2 get OS code 10 and installation 3 gets 16, which makes the two
            // rows expected in byOs.
            g.osCode = static_cast<std::uint8_t>(id == 3 ? 16 : 10);
            granted.push_back(g);
        }
        ASSERT_TRUE(grants->StoreBatch(granted, error)) << error;
        // Noon of day 19000. An hour earlier is still the same day, so the first sighting cannot
        // slip into day 18999.
        const std::int64_t now = 19000 * kSecondsPerDay + 43200;
        SightingBatch batch;
        // The ages are chosen to fall into different windows: one hour counts for day, week and
        // month, three days for week and month, twenty days for the month alone. That gives the
        // totals 1, 2 and 3.
        batch[1] = Poll(3, now - 3600);
        batch[2] = Poll(4, now - 3 * kSecondsPerDay);
        batch[3] = Register(16, now - 20 * kSecondsPerDay);  // OS from the register, no version yet
        batch[99] = Poll(4, now);                            // never granted: left out
        ASSERT_TRUE(store.StoreSightings(batch, error)) << error;

        ReleaseTable releases;
        // Version 4 is the release on offer, and only installation 2 has polled with it.
        releases[16].upgradeVersion = 4;
        FiguresReport report;
        ASSERT_TRUE(store.ReadFigures(now, releases, report, error)) << error;
        EXPECT_EQ(report.total.day, 1u);
        EXPECT_EQ(report.total.week, 2u);
        EXPECT_EQ(report.total.month, 3u);
        // One row each for no version (installation 3), version 3 (installation 1) and version 4
        // (installation 2), with the row without a version first.
        ASSERT_EQ(report.byVersion.size(), 3u);
        EXPECT_FALSE(report.byVersion[0].hasUpgradeVersion);
        EXPECT_EQ(report.byVersion[2].upgradeVersion, 4);
        // This is installation 2, seen three days ago.
        EXPECT_EQ(report.byVersion[2].active.week, 1u);
        ASSERT_EQ(report.byOs.size(), 2u);
        EXPECT_EQ(report.byOs[0].osCode, 10);
        EXPECT_EQ(report.byOs[0].active.month, 2u);
        EXPECT_EQ(report.byOs[1].osCode, 16);
        ASSERT_EQ(report.rollouts.size(), 1u);
        // All three granted installations count as offered, including the one whose version is
        // unknown; the never granted 99 does not.
        EXPECT_EQ(report.rollouts[0].offered, 3u);
        EXPECT_EQ(report.rollouts[0].updated, 1u);
        // Two installations with a version, on two days.
        ASSERT_EQ(report.days.size(), 2u);
        // The days come oldest first: 18997 from installation 2, then 19000 from installation 1
        // with version 3. Installation 3 has no version and adds no day.
        EXPECT_EQ(report.days[0].day, 19000 - 3);
        EXPECT_EQ(report.days[1].upgradeVersion, 3);
        EXPECT_TRUE(report.outcomes.empty());

        // Outcome counts add up across batches.
        ASSERT_TRUE(store.StoreOutcomes({{OutcomeKey{16, 4, 7}, 2}, {OutcomeKey{16, kOtherVersion, 1}, 1}}, error))
            << error;
        // The key for version 4 and code 7 was stored with 2 before and gets 3 more here, so the
        // report must show 5 and not the last value.
        ASSERT_TRUE(store.StoreOutcomes({{OutcomeKey{16, 4, 7}, 3}, {OutcomeKey{16, 4, kOtherOutcomeCode}, 1}}, error))
            << error;
    }
    // Opening an existing file again keeps the figures (the schema is created only where missing).
    std::shared_ptr<SqliteDatabase> again = SqliteDatabase::Open(path, error);
    ASSERT_TRUE(again) << error;
    FiguresReport report;
    // The release table is empty this time; totals and outcomes must come from the file alone.
    ASSERT_TRUE(SqliteFiguresStore(again).ReadFigures(19000 * kSecondsPerDay + 43200, {}, report, error)) << error;
    EXPECT_EQ(report.total.month, 3u);
    struct Expected {
        std::int32_t version;
        int code;
        std::uint64_t reports;
    };
    // Compared index by index below, so the order of the rows is part of what is expected.
    const Expected outcomes[] = {{kOtherVersion, 1, 1}, {4, 7, 5}, {4, kOtherOutcomeCode, 1}};
    ASSERT_EQ(report.outcomes.size(), std::size(outcomes));
    for (std::size_t i = 0; i < std::size(outcomes); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(report.outcomes[i].product, 16);
        EXPECT_EQ(report.outcomes[i].upgradeVersion, outcomes[i].version);
        EXPECT_EQ(report.outcomes[i].code, outcomes[i].code);
        EXPECT_EQ(report.outcomes[i].reports, outcomes[i].reports);
    }
    // Lets go of the database before its files are removed.
    again.reset();
    std::remove(path.c_str());
    std::remove((path + "-wal").c_str());
}

TEST(FiguresSettings, DefaultToLoopbackAndOnAndAreChecked) {
    std::string error;
    // An empty object is a valid config, in which every setting takes its default.
    const std::optional<ServerConfig> defaults = ParseServerConfig("{}", error);
    ASSERT_TRUE(defaults) << error;
    EXPECT_EQ(defaults->adminListen, "127.0.0.1:9530");
    EXPECT_TRUE(defaults->figures);
    EXPECT_EQ(defaults->figuresInterval, std::chrono::seconds(3600));

    const std::optional<ServerConfig> set =
        ParseServerConfig(R"({"admin_listen": "", "figures": false, "figures_interval_s": 5})", error);
    ASSERT_TRUE(set) << error;
    EXPECT_EQ(set->adminListen, "");
    EXPECT_FALSE(set->figures);
    EXPECT_EQ(set->figuresInterval, std::chrono::seconds(5));

    struct Case {
        const char* text;
        const char* errorMentions;
    };
    // A host name in place of an IP address, values of the wrong JSON type, and intervals of 0 and
    // 86401 seconds. The error has to name the setting at fault.
    const Case refused[] = {
        {R"({"admin_listen": "localhost:9530"})", "admin_listen"},
        {R"({"admin_listen": 9530})", "admin_listen"},
        {R"({"figures": "yes"})", "figures"},
        {R"({"admin_listen_public_plain_http": "yes"})", "admin_listen_public_plain_http"},
        {R"({"figures_interval_s": 0})", "figures_interval_s"},
        {R"({"figures_interval_s": 86401})", "figures_interval_s"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(ParseServerConfig(c.text, error));
        EXPECT_NE(error.find(c.errorMentions), std::string::npos) << error;
    }

    // The command line wins, also to turn the listener off.
    CommandLine line;
    ASSERT_TRUE(ParseCommandLine({"--admin-listen", ""}, line, error)) << error;
    ServerConfig config;
    ApplyCommandLine(line, config);
    EXPECT_EQ(config.adminListen, "");
    // The colon between the bracketed IPv6 address and the port is missing.
    EXPECT_FALSE(ParseCommandLine({"--admin-listen", "[::1]9530"}, line, error));
}

TEST(FiguresSettings, APublicAdminListenNeedsTheOperatorsWordAndAPrivateOneIsWarnedOf) {
    struct Case {
        const char* text;
        const char* commandLine;  // --admin-listen, or nullptr
        bool taken;
        const char* says;  // in the error when refused, in the warning when taken; "" for no warning
    };
    const Case cases[] = {
        {"{}", nullptr, true, ""},
        {R"({"admin_listen": ""})", nullptr, true, ""},
        {R"({"admin_listen": "[::1]:9530"})", nullptr, true, ""},
        {R"({"admin_listen": "127.0.0.2:9530"})", nullptr, true, ""},
        {R"({"admin_listen": "10.0.0.5:9530"})", nullptr, true, "private address 10.0.0.5:9530"},
        {R"({"admin_listen": "[fd00::5]:9530"})", nullptr, true, "private address [fd00::5]:9530"},
        {R"({"admin_listen": "0.0.0.0:9530"})", nullptr, false, "admin_listen_public_plain_http"},
        {R"({"admin_listen": "[::]:9530"})", nullptr, false, "admin_listen_public_plain_http"},
        {R"({"admin_listen": "203.0.113.7:9530"})", nullptr, false, "plain HTTP"},
        {R"({"admin_listen": "203.0.113.7:9530", "admin_listen_public_plain_http": true})", nullptr, true,
         "reachable by others"},
        {R"({"admin_listen": "203.0.113.7:9530", "admin_listen_public_plain_http": false})", nullptr, false,
         "admin_listen_public_plain_http"},
        // The command line's address is judged alike.
        {"{}", "0.0.0.0:9530", false, "admin_listen_public_plain_http"},
        {R"({"admin_listen_public_plain_http": true})", "0.0.0.0:9530", true, "reachable by others"},
        {R"({"admin_listen": "0.0.0.0:9530"})", "127.0.0.1:9530", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " " + (c.commandLine ? c.commandLine : ""));
        std::string error;
        std::optional<ServerConfig> config = ParseServerConfig(c.text, error);
        // Parsing must succeed even in the cases refused later: whether an address is acceptable
        // is decided by CheckAdminListen, once the command line has been applied.
        ASSERT_TRUE(config) << error;
        if (c.commandLine) {
            CommandLine line;
            ASSERT_TRUE(ParseCommandLine({"--admin-listen", c.commandLine}, line, error)) << error;
            ApplyCommandLine(line, *config);
        }
        std::string warning;
        EXPECT_EQ(CheckAdminListen(*config, error, warning), c.taken);
        const std::string& told = c.taken ? warning : error;
        if (*c.says == '\0') {
            // No warning text at all is allowed here, so a needless warning fails the test too.
            EXPECT_EQ(told, "");
        } else {
            EXPECT_NE(told.find(c.says), std::string::npos) << told;
        }
    }
}

}  // namespace
}  // namespace mivora
