// The `database` value picks the store; the publish command's arguments become one release.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/pg_database.h"
#include "server/publish.h"

namespace mivora {
namespace {

// One `database` value and the store it must select; Invalid means the value is refused with a
// message.
struct DatabaseCase {
    const char* value;
    DatabaseKind kind;
};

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
        std::string error;
        EXPECT_EQ(ClassifyDatabase(c.value, error), c.kind) << c.value;
        // The message and the result must agree: an error text exactly when the value is Invalid.
        EXPECT_EQ(error.empty(), c.kind != DatabaseKind::Invalid) << c.value << ": " << error;
    }
}

TEST(DatabaseChoice, PasswordNeverReachesTheLog) {
    // A password can stand in two places, after the user name and in the query. Only its value is
    // replaced, so the rest of the address stays readable in the log, and a URI without a password
    // comes back unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"postgresql://mivora:s3cret@db:5432/mivora", "postgresql://mivora:***@db:5432/mivora"},
        {"postgresql://mivora@db/mivora?password=s3cret&sslmode=require",
         "postgresql://mivora@db/mivora?password=***&sslmode=require"},
        {"postgresql://mivora@db/mivora", "postgresql://mivora@db/mivora"},
        {"postgresql://db/mivora?application_name=x", "postgresql://db/mivora?application_name=x"},
    };
    for (const auto& [uri, redacted] : cases) EXPECT_EQ(RedactPassword(uri), redacted) << uri;
}

TEST(PublishCommand, FullRelease) {
    PublishCommand parsed;
    std::string error;
    // ASSERT stops the test here on failure, since the checks below would otherwise read a command
    // that was never filled in.
    ASSERT_TRUE(ParsePublishCommand(
        {"--database", "postgresql://db/m", "--product", "16", "--upgrade-version", "515", "--example-version", "261",
         "--update-mode", "16", "--ftp-address", "192.0.2.10", "--ftp-port", "2121"},
        parsed, error))
        << error;
    EXPECT_EQ(parsed.database, "postgresql://db/m");
    EXPECT_EQ(parsed.product, 16);
    EXPECT_FALSE(parsed.withdraw);
    // 515 and 261 do not fit in one byte; cut to eight bits they would come back as 3 and 5.
    EXPECT_EQ(parsed.release.upgradeVersion, 515);
    EXPECT_EQ(parsed.release.exampleVersion, 261);
    EXPECT_EQ(parsed.release.updateMode, 16);
    EXPECT_EQ(parsed.release.ftpAddress, (std::array<std::uint8_t, 4>{192, 0, 2, 10}));
    EXPECT_EQ(parsed.release.ftpPort, 2121);
}

// Also covers the ends of the ranges: products 0 and 255 and version 65535 are valid values, and
// product 0 must not be taken for a missing one.
TEST(PublishCommand, DefaultsAndWithdraw) {
    PublishCommand parsed;
    std::string error;
    ASSERT_TRUE(ParsePublishCommand(
        {"--database", "postgres://db/m", "--product", "0", "--upgrade-version", "65535", "--ftp-address", "10.0.0.1"},
        parsed, error))
        << error;
    EXPECT_EQ(parsed.release.exampleVersion, 0);
    EXPECT_EQ(parsed.release.updateMode, 0);
    EXPECT_EQ(parsed.release.ftpPort, 21);

    // A fresh command, so nothing from the release parsed above can carry over. Withdrawing needs
    // only the database and the product.
    PublishCommand withdraw;
    ASSERT_TRUE(
        ParsePublishCommand({"--database", "postgres://db/m", "--product", "255", "--withdraw"}, withdraw, error))
        << error;
    EXPECT_TRUE(withdraw.withdraw);
    EXPECT_EQ(withdraw.product, 255);
}

TEST(PublishCommand, RefusesBadArguments) {
    // Each list breaks one rule: a required option left out, a number just outside its range
    // (product 256 or -1, version 65536, mode 256, port 0), a host name where an IPv4 address is
    // needed, an option given twice, --withdraw together with release details, an unknown option,
    // or an option without its value. Keep the rest of a new list valid, or it may be refused for
    // another reason than the one meant.
    const std::vector<std::vector<std::string>> cases = {
        {"--product", "16", "--upgrade-version", "1", "--ftp-address", "10.0.0.1"},  // no database
        {"--database", "/tmp/grants.sqlite3", "--product", "16", "--upgrade-version", "1", "--ftp-address",
         "10.0.0.1"},  // releases of a SQLite server live in its config file
        {"--database", "postgresql://db/m", "--upgrade-version", "1", "--ftp-address", "10.0.0.1"},
        {"--database", "postgresql://db/m", "--product", "16", "--ftp-address", "10.0.0.1"},
        {"--database", "postgresql://db/m", "--product", "16", "--upgrade-version", "1"},
        {"--database", "postgresql://db/m", "--product", "256", "--upgrade-version", "1", "--ftp-address", "10.0.0.1"},
        {"--database", "postgresql://db/m", "--product", "-1", "--upgrade-version", "1", "--ftp-address", "10.0.0.1"},
        {"--database", "postgresql://db/m", "--product", "16", "--upgrade-version", "65536", "--ftp-address",
         "10.0.0.1"},
        {"--database", "postgresql://db/m", "--product", "16", "--upgrade-version", "1", "--ftp-address",
         "ftp.example.com"},
        {"--database", "postgresql://db/m", "--product", "16", "--upgrade-version", "1", "--ftp-address", "10.0.0.1",
         "--ftp-port", "0"},
        {"--database", "postgresql://db/m", "--product", "16", "--upgrade-version", "1", "--ftp-address", "10.0.0.1",
         "--update-mode", "256"},
        {"--database", "postgresql://db/m", "--product", "16", "--product", "17", "--upgrade-version", "1",
         "--ftp-address", "10.0.0.1"},
        {"--database", "postgresql://db/m", "--product", "16", "--withdraw", "--upgrade-version", "1"},
        {"--database", "postgresql://db/m", "--product", "16", "--upgrade-version", "1", "--ftp-address", "10.0.0.1",
         "--colour", "red"},
        {"--database", "postgresql://db/m", "--product"},
    };
    for (const auto& arguments : cases) {
        PublishCommand parsed;
        std::string error;
        std::string joined;
        // Joined only to show in a failure message which arguments were wrongly accepted.
        for (const std::string& a : arguments) joined += a + " ";
        EXPECT_FALSE(ParsePublishCommand(arguments, parsed, error)) << joined;
        // A refusal must also say why, so an empty message fails the test.
        EXPECT_FALSE(error.empty()) << joined;
    }
}

}  // namespace
}  // namespace mivora
