#include "server/store/sqlite_figures_store.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "server/store/sqlite_grant_store.h"
#include "server/store/sqlite_test_file.h"

namespace mivora {
namespace {

constexpr std::int64_t kNow = 19000 * kSecondsPerDay;
constexpr std::uint32_t kInstallations = 200000;

// A file with kInstallations installations of product 16, all heard from an hour ago.
class SqliteFiguresTest : public SqliteFileTest {
protected:
    void SetUp() override {
        SqliteFileTest::SetUp();
        if (HasFatalFailure()) return;
        std::string error;
        ASSERT_TRUE(SqliteDatabase::Open(m_path, error)) << error;  // the schema; closed again at once
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(m_path.c_str(), &db), SQLITE_OK);
        const std::string fill = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                 std::to_string(kInstallations) +
                                 ") INSERT INTO installations SELECT i, 16, 10 + i % 2, '1.0.0.1', 3 + i % 2, 0, " +
                                 std::to_string(kNow - 3600) + " FROM n";
        char* message = nullptr;
        EXPECT_EQ(sqlite3_exec(db, fill.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
        sqlite3_free(message);
        sqlite3_close(db);
    }
};

// The status page's read and the grant writer share the connection: grant batches get in between the
// read's steps instead of waiting for the whole read, and the read still counts every installation.
TEST_F(SqliteFiguresTest, GrantBatchesGoBetweenTheStepsOfAPageRead) {
    std::string error;
    std::shared_ptr<SqliteDatabase> database = SqliteDatabase::Open(m_path, error);
    ASSERT_TRUE(database) << error;
    std::unique_ptr<SqliteGrantStore> grants = SqliteGrantStore::Open(database, error);
    ASSERT_TRUE(grants) << error;
    SqliteFiguresStore figures(database);

    std::atomic<bool> reading{false};
    std::atomic<bool> read{false};
    std::atomic<int> storedDuringRead{0};
    std::atomic<bool> storeFailed{false};
    std::thread writer([&] {
        std::string writeError;
        for (std::uint32_t id = 1; !read.load(); ++id) {
            GrantRecord grant;
            grant.identifier = id;
            grant.product = 16;
            const bool started = reading.load();
            if (!grants->StoreBatch({grant}, writeError)) {
                storeFailed = true;
                return;
            }
            if (started && !read.load()) ++storedDuringRead;
        }
    });
    ReleaseTable releases;
    releases[16].upgradeVersion = 4;
    releases[16].rolloutPercent = 100;
    FiguresReport report;
    reading = true;
    const bool done = figures.ReadFigures(kNow, releases, report, error);
    read = true;
    writer.join();
    ASSERT_TRUE(done) << error;
    EXPECT_FALSE(storeFailed);

    // 40 steps of 5000 rows; a read holding the connection throughout lets one batch in at most.
    EXPECT_GE(storedDuringRead.load(), 10);
    EXPECT_EQ(report.total.day, kInstallations);
    EXPECT_EQ(report.total.month, kInstallations);
    ASSERT_EQ(report.byVersion.size(), 2u);
    EXPECT_EQ(report.byVersion[0].upgradeVersion, 3);
    EXPECT_EQ(report.byVersion[0].active.week, kInstallations / 2);
    ASSERT_EQ(report.byOs.size(), 2u);
    EXPECT_EQ(report.byOs[1].osCode, 11);
    EXPECT_EQ(report.byOs[1].active.month, kInstallations / 2);
    ASSERT_EQ(report.rollouts.size(), 1u);
    EXPECT_EQ(report.rollouts[0].offered, kInstallations);
    EXPECT_EQ(report.rollouts[0].updated, kInstallations / 2);
}

}  // namespace
}  // namespace mivora
