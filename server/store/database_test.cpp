// The `database` value picks the kind of database; what reaches the log or a PostgreSQL column.
#include "server/store/database.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "server/core/release_row.h"
#include "server/store/pg_database.h"
#include "server/store/sqlite_test_file.h"

namespace mivora {
namespace {

struct DatabaseCase {
    const char* value;
    DatabaseKind kind;
};

// The paths and URIs sit close to the borders between the kinds: :// after a dot and slash, a lone
// colon, a URI with nothing after its scheme, and a scheme one letter short.
TEST(DatabaseChoice, UriOrPath) {
    const DatabaseCase cases[] = {
        {"/var/lib/mivora-updated/grants.sqlite3", DatabaseKind::SqliteFile},
        {"grants.sqlite3", DatabaseKind::SqliteFile},
        {"./postgresql://x", DatabaseKind::SqliteFile},  // a relative path that merely contains the text
        {"/tmp/odd:name", DatabaseKind::SqliteFile},
        {"postgresql://mivora@db.example.com:5432/mivora", DatabaseKind::Postgres},
        {"postgres://mivora@db.example.com/mivora?sslmode=require", DatabaseKind::Postgres},
        {"postgresql:///mivora?host=/run/postgresql", DatabaseKind::Postgres},
        {"postgresql://", DatabaseKind::Postgres},  // libpq's defaults; it reports what is missing
        {"mysql://root@localhost/mivora", DatabaseKind::Invalid},
        {"postgresq://mivora@db/mivora", DatabaseKind::Invalid},  // a typo must not become a file name
        {"file:///var/lib/grants.sqlite3", DatabaseKind::Invalid},
        {"", DatabaseKind::Invalid},
    };
    for (const DatabaseCase& c : cases) {
        // Fresh for each case, so a message left by a refused value cannot leak into the next one.
        // The second check then holds the classifier to setting `error` for Invalid and leaving it
        // alone otherwise.
        std::string error;
        EXPECT_EQ(ClassifyDatabase(c.value, error), c.kind) << c.value;
        EXPECT_EQ(error.empty(), c.kind != DatabaseKind::Invalid) << c.value << ": " << error;
    }
}

// A password can stand in two places, after the user name and in the query, and each has a case.
// The last two URIs hold none and must come back unchanged, which guards against masking a user
// name or another parameter.
TEST(DatabaseChoice, PasswordNeverReachesTheLog) {
    const std::pair<const char*, const char*> cases[] = {
        {"postgresql://mivora:s3cret@db:5432/mivora", "postgresql://mivora:***@db:5432/mivora"},
        {"postgresql://mivora@db/mivora?password=s3cret&sslmode=require",
         "postgresql://mivora@db/mivora?password=***&sslmode=require"},
        {"postgresql://mivora@db/mivora", "postgresql://mivora@db/mivora"},
        {"postgresql://db/mivora?application_name=x", "postgresql://db/mivora?application_name=x"},
    };
    for (const auto& [uri, redacted] : cases) EXPECT_EQ(RedactPassword(uri), redacted) << uri;
}

// The first two cases cover the joining character, ? for a URI without a query and & for one with
// a query. In the last two the URI's own timeout must win, both as the first parameter and behind
// another.
TEST(DatabaseChoice, CommandsWaitLongerForAConnectionUnlessTheUriSays) {
    const std::pair<const char*, const char*> cases[] = {
        {"postgresql://mivora@db/mivora", "postgresql://mivora@db/mivora?connect_timeout=10"},
        {"postgresql://mivora@db/mivora?sslmode=require",
         "postgresql://mivora@db/mivora?sslmode=require&connect_timeout=10"},
        {"postgresql://mivora@db/mivora?connect_timeout=3", "postgresql://mivora@db/mivora?connect_timeout=3"},
        {"postgresql://db/mivora?sslmode=require&connect_timeout=1",
         "postgresql://db/mivora?sslmode=require&connect_timeout=1"},
    };
    for (const auto& [uri, expected] : cases) EXPECT_EQ(WithCommandConnectTimeout(uri), expected) << uri;
}

// 4294967295 is the largest 32-bit identifier, so a signed or narrower conversion on either side
// would show up here.
TEST(DatabaseChoice, TestersColumnWritesWhatIsReadBack) {
    EXPECT_EQ(FormatIdentifierArray({}), "{}");
    EXPECT_EQ(FormatIdentifierArray({7, 4294967295}), "{7,4294967295}");
    std::vector<std::uint32_t> read;
    ASSERT_TRUE(ParseIdentifierArray(FormatIdentifierArray({1, 7, 4294967295}), read));
    EXPECT_EQ(read, (std::vector<std::uint32_t>{1, 7, 4294967295}));
}

// No server or file is needed: OpenDatabase refuses on the text alone, and the message must be the
// classifier's. A refused URI also counts as not taking published releases, just like a file path.
TEST(DatabaseChoice, NeitherKindIsRefusedBeforeAnythingIsOpened) {
    std::string error;
    EXPECT_FALSE(OpenDatabase("mysql://root@localhost/mivora", error));
    EXPECT_NE(error.find("not supported"), std::string::npos) << error;
    EXPECT_TRUE(TakesPublishedReleases("postgresql://db/m"));
    EXPECT_FALSE(TakesPublishedReleases("/var/lib/mivora-updated/grants.sqlite3"));
    EXPECT_FALSE(TakesPublishedReleases("mysql://root@localhost/mivora"));
}

using SqliteFileDatabaseTest = SqliteFileTest;

// The file's releases are the config file's; `stats` reads a file no server holds, and is sent to the
// running server for one that is held.
TEST_F(SqliteFileDatabaseTest, KeepsNoReleasesAndIsReadByItsServerAlone) {
    std::string error;
    const std::unique_ptr<Database> database = OpenDatabase(m_path, error);
    ASSERT_TRUE(database) << error;
    EXPECT_FALSE(database->HoldsReleases());
    ReleaseChange change;
    // `error` serves as the message here; the next failing call overwrites it, so the text
    // compared below is that of ReadFigures.
    EXPECT_EQ(database->Publish(change, error), PublishOutcome::Failed);
    FiguresReport report;
    // Has to run before OpenGrants, which creates the file; afterwards this path could no longer
    // show the missing-file failure.
    EXPECT_EQ(database->ReadFigures(0, {}, report, error), FiguresRead::Failed);
    EXPECT_EQ(error, "no database at " + m_path);

    ExchangeLog log;
    ASSERT_TRUE(database->OpenGrants(std::chrono::milliseconds(2000), log, error)) << error;
    // 0 because nothing has been granted in the new file.
    EXPECT_EQ(database->Describe(), m_path + " (highest identifier 0)");
    EXPECT_FALSE(database->WatchReleases({}, {}, [](const ReleaseTable&) {}));
    // Succeeds although the first object holds the file, since creating a Database only stores the
    // path. The conflict appears at ReadFigures: the file now exists, so stat passes, and the
    // failed open turns into AskTheServer.
    const std::unique_ptr<Database> second = OpenDatabase(m_path, error);
    ASSERT_TRUE(second) << error;
    EXPECT_EQ(second->ReadFigures(0, {}, report, error), FiguresRead::AskTheServer);
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
}

}  // namespace
}  // namespace mivora
