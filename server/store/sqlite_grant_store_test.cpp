/*
 * Runs the grant store against a real database file to check its numbering, its all-or-nothing
 * batches and what survives a restart. A restart is played by letting one store go out of scope
 * and opening another on the same path. Since an open store holds the file exclusively, tests that
 * change the file by hand do so only between two stores.
 */
#include "server/store/sqlite_grant_store.h"

#include <cstdio>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/store/sqlite_test_file.h"

namespace mivora {
namespace {

// Each test works on the file at m_path, through a store or, with Sql, through a plain SQLite
// connection.
class SqliteGrantStoreTest : public SqliteFileTest {
protected:
    // The returned store holds the only reference to its database, so destroying the store also
    // closes the file and frees its lock. Failures are recorded with EXPECT, as ASSERT cannot be
    // used in a function that returns a value; callers therefore assert the result themselves.
    std::unique_ptr<SqliteGrantStore> OpenOrFail() {
        std::string error;
        std::shared_ptr<SqliteDatabase> database = SqliteDatabase::Open(m_path, error);
        EXPECT_TRUE(database) << error;
        if (!database) return nullptr;
        std::unique_ptr<SqliteGrantStore> store = SqliteGrantStore::Open(database, error);
        EXPECT_TRUE(store) << error;
        return store;
    }

    // Grants that already carry their identifiers, for StoreBatch, which stores numbers as given.
    // This lets a test choose gaps, duplicates or the top of the range.
    static std::vector<GrantRecord> Grants(std::initializer_list<std::uint32_t> identifiers) {
        std::vector<GrantRecord> grants;
        for (std::uint32_t id : identifiers) {
            GrantRecord grant;
            grant.identifier = id;
            grant.product = 16;
            grant.clientVersion = {1, 0, 0, 1};
            grant.volumeSerial = 0xDEADBEEF;
            grants.push_back(grant);
        }
        return grants;
    }

    // Grants for Store, which assigns the identifiers itself.
    static std::vector<GrantRecord> Unnumbered(std::size_t count) {
        std::vector<GrantRecord> grants(count);
        for (GrantRecord& grant : grants) grant.product = 16;
        return grants;
    }

    static std::vector<std::uint32_t> Identifiers(const std::vector<GrantRecord>& grants) {
        std::vector<std::uint32_t> identifiers;
        identifiers.reserve(grants.size());
        for (const GrantRecord& grant : grants) identifiers.push_back(grant.identifier);
        return identifiers;
    }

    void Sql(const std::string& statement) { Sql(statement.c_str()); }
    // Opens a connection of its own, so no store may be open at the time or the statement fails on
    // the lock.
    void Sql(const char* statement) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(m_path.c_str(), &db), SQLITE_OK);
        char* message = nullptr;
        EXPECT_EQ(sqlite3_exec(db, statement, nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
        sqlite3_free(message);
        sqlite3_close(db);
    }
};

// 0 stands for nothing granted yet, so the first identifier will be 1.
TEST_F(SqliteGrantStoreTest, NewDatabaseStartsAtZero) {
    auto store = OpenOrFail();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->HighestIdentifier(), 0u);
}

// The store numbers each batch at its commit, on from the highest identifier ever stored: distinct, never
// 0, and none left once the top of the 32-bit range is reached (0: used up, nothing stored for it).
TEST_F(SqliteGrantStoreTest, NumbersEachBatchOnFromTheHighestStoredAndStopsAtTheTop) {
    constexpr std::uint32_t kTop = std::numeric_limits<std::uint32_t>::max();
    struct RangeCase {
        std::uint32_t highest;
        std::uint32_t highestAfter;
        std::vector<std::uint32_t> expected;  // the batch's identifiers; 0: used up
    };
    // The third case starts two below the top with four grants: two get the last numbers and two
    // get 0. In the fourth nothing is left, yet Store still returns true, since running out is no
    // storage error.
    const RangeCase cases[] = {
        {0, 3, {1, 2, 3}},
        {41, 43, {42, 43}},
        {kTop - 2, kTop, {kTop - 1, kTop, 0, 0}},
        {kTop, kTop, {0}},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.highest);
        // Each case needs a new database. The log goes too, as SQLite could otherwise take a
        // leftover one for part of the new file. Removing a file that does not exist is no error.
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(m_path + suffix);
        // The store is a temporary, closed again at the end of this statement, which frees the
        // file for Sql.
        ASSERT_TRUE(OpenOrFail());  // creates the schema
        // The grants table is empty, so this recorded value alone decides where numbering starts.
        // The store reads it only in Open, hence the second opening below.
        Sql("UPDATE highest_granted SET identifier = " + std::to_string(c.highest));
        auto store = OpenOrFail();
        ASSERT_TRUE(store);
        std::vector<GrantRecord> batch = Unnumbered(c.expected.size());
        std::string error;
        ASSERT_TRUE(store->Store(batch, error)) << error;
        EXPECT_EQ(Identifiers(batch), c.expected);
        EXPECT_EQ(store->HighestIdentifier(), c.highestAfter);
    }
}

TEST_F(SqliteGrantStoreTest, LaterBatchesAndARestartCountOnWithoutRepeating) {
    std::set<std::uint32_t> seen;
    std::string error;
    {
        auto store = OpenOrFail();
        ASSERT_TRUE(store);
        // Three batches of 1, 40 and 9 take identifiers 1 to 50; the 50 after the restart must
        // take 51 to 100.
        for (const std::size_t size : {std::size_t{1}, std::size_t{40}, std::size_t{9}}) {
            std::vector<GrantRecord> batch = Unnumbered(size);
            ASSERT_TRUE(store->Store(batch, error)) << error;
            for (const std::uint32_t id : Identifiers(batch)) EXPECT_TRUE(seen.insert(id).second) << id;
        }
    }
    auto reopened = OpenOrFail();
    ASSERT_TRUE(reopened);
    std::vector<GrantRecord> batch = Unnumbered(50);
    ASSERT_TRUE(reopened->Store(batch, error)) << error;
    for (const std::uint32_t id : Identifiers(batch)) EXPECT_TRUE(seen.insert(id).second) << id;
    // Consecutive from 1, as a client has always seen them.
    EXPECT_EQ(seen.size(), 100u);
    // A hundred distinct numbers with 1 lowest and 100 highest leave no room for a gap.
    EXPECT_EQ(*seen.begin(), 1u);
    EXPECT_EQ(*seen.rbegin(), 100u);
}

TEST_F(SqliteGrantStoreTest, StoredIdentifiersSurviveReopening) {
    {
        auto store = OpenOrFail();
        ASSERT_TRUE(store);
        std::string error;
        ASSERT_TRUE(store->StoreBatch(Grants({1, 2, 3}), error)) << error;
        // The top of the unsigned 32-bit range, which a signed 32-bit binding or read would turn
        // into -1. The jump from 3 is accepted, as StoreBatch does not ask for consecutive
        // numbers.
        ASSERT_TRUE(store->StoreBatch(Grants({4294967295u}), error)) << error;
        EXPECT_EQ(store->HighestIdentifier(), 4294967295u);
    }
    auto reopened = OpenOrFail();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->HighestIdentifier(), 4294967295u);
}

TEST_F(SqliteGrantStoreTest, BatchWithADuplicateStoresNothing) {
    {
        auto store = OpenOrFail();
        ASSERT_TRUE(store);
        std::string error;
        ASSERT_TRUE(store->StoreBatch(Grants({1, 2}), error)) << error;
        // 5 goes in before the duplicate 2 is refused, so the transaction already holds a row that
        // the rollback must take out again.
        EXPECT_FALSE(store->StoreBatch(Grants({5, 2}), error));
        EXPECT_NE(error.find("identifier 2"), std::string::npos) << error;
        EXPECT_EQ(store->HighestIdentifier(), 2u);
        // Succeeds only if the refused batch left no transaction open on the connection.
        ASSERT_TRUE(store->StoreBatch(Grants({3}), error)) << error;
    }
    auto reopened = OpenOrFail();
    ASSERT_TRUE(reopened);
    // Read from the file this time: had the 5 been kept, the highest would be 5 and not 3.
    EXPECT_EQ(reopened->HighestIdentifier(), 3u) << "identifier 5 of the refused batch was kept";
}

// After a failure the server abandons the store: it stores nothing more, and closing leaves the
// write-ahead log for the next start to recover rather than copying it into the database.
TEST_F(SqliteGrantStoreTest, AbandonedStoreStoresNothingAndLeavesItsLogForRecovery) {
    {
        auto store = OpenOrFail();
        ASSERT_TRUE(store);
        std::string error;
        ASSERT_TRUE(store->StoreBatch(Grants({1, 2, 3}), error)) << error;
        // Called by the test itself, with no real failure before it, so the three stored grants
        // are known to be committed.
        store->Abandon();
        EXPECT_FALSE(store->StoreBatch(Grants({4}), error));
        EXPECT_NE(error.find("abandoned"), std::string::npos) << error;
    }
    ASSERT_TRUE(std::filesystem::exists(m_path + "-wal")) << "the log was checkpointed and deleted at close";
    EXPECT_GT(std::filesystem::file_size(m_path + "-wal"), 0u);
    auto reopened = OpenOrFail();
    ASSERT_TRUE(reopened);
    // Shows that the log left behind was read on opening: the committed 1 to 3 are there and the
    // refused 4 is not.
    EXPECT_EQ(reopened->HighestIdentifier(), 3u);
}

TEST_F(SqliteGrantStoreTest, DeletedRowsDoNotLowerTheHighestIdentifier) {
    {
        auto store = OpenOrFail();
        ASSERT_TRUE(store);
        std::string error;
        ASSERT_TRUE(store->StoreBatch(Grants({10, 11, 12}), error)) << error;
    }
    // Empties the table but leaves the recorded highest alone, so the 12 below can only come from
    // that record.
    Sql("DELETE FROM grants");
    auto reopened = OpenOrFail();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->HighestIdentifier(), 12u);
}

// `first` must stay alive through the second Open, since its open connection is what holds the
// lock.
TEST_F(SqliteGrantStoreTest, SecondServerOnTheSameFileIsRefused) {
    auto first = OpenOrFail();
    ASSERT_TRUE(first);
    std::string error;
    EXPECT_FALSE(SqliteDatabase::Open(m_path, error));
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
}

TEST_F(SqliteGrantStoreTest, UnreadableFileIsRefused) {
    {
        FILE* junk = fopen(m_path.c_str(), "wb");
        ASSERT_NE(junk, nullptr);
        fputs("this is not a database, just some text long enough to fill a header........................", junk);
        // Closing writes out the buffered text, so that Open finds it in the file.
        fclose(junk);
    }
    std::string error;
    EXPECT_FALSE(SqliteDatabase::Open(m_path, error));
    // The message must name the file, so that whoever starts the server can tell which one was
    // refused.
    EXPECT_NE(error.find(m_path), std::string::npos) << error;
}

}  // namespace
}  // namespace mivora
