/*
 * Sorts a `database` value into SQLite file, PostgreSQL URI or neither, and wraps the first two in
 * a Database. Creating the object only stores the string. For serving, OpenGrants comes first,
 * since it fills the members that the grant, release and watch calls dereference. The calls for
 * commands, ReadFigures and Publish, need no OpenGrants: on PostgreSQL they connect for
 * themselves, and on SQLite the figures are read through a short-lived handle while publishing is
 * refused.
 */
#include "server/store/database.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include "server/store/pg_database.h"
#include "server/store/pg_figures_store.h"
#include "server/store/pg_grant_store.h"
#include "server/store/pg_publish.h"
#include "server/store/pg_ramp_store.h"
#include "server/store/release_watcher.h"
#include "server/store/sqlite_database.h"
#include "server/store/sqlite_figures_store.h"
#include "server/store/sqlite_grant_store.h"
#include "server/store/sqlite_ramp_store.h"

namespace mivora {
namespace {

// compare clips the range to the text's length, so a text shorter than the prefix simply compares
// unequal.
bool StartsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// One server's file: the grants and the figures share its one connection, and the releases are the
// config file's.
class SqliteFileDatabase final : public Database {
public:
    explicit SqliteFileDatabase(std::string path) : m_path(std::move(path)) {}

    bool HoldsReleases() const override { return false; }

    // m_grants stays null if either step fails, so it alone tells whether the file is ready to
    // serve. The deadline and the log play no part for a file.
    bool OpenGrants(std::chrono::milliseconds, ExchangeLog&, std::string& error) override {
        m_database = SqliteDatabase::Open(m_path, error);
        if (m_database) m_grants = SqliteGrantStore::Open(m_database, error);
        return m_grants != nullptr;
    }
    GrantStorage& Grants() override { return *m_grants; }
    bool ReadReleases(ReleaseTable&, std::vector<std::string>&, std::string& error) override {
        error = "with a SQLite file, releases live in the config file";
        return false;
    }
    std::string Describe() const override {
        return m_path + " (highest identifier " + std::to_string(m_grants->HighestIdentifier()) + ")";
    }
    std::unique_ptr<FiguresStorage> FiguresStore(std::chrono::milliseconds) override {
        return std::make_unique<SqliteFiguresStore>(m_database);
    }
    std::unique_ptr<RampControl> RampStore(std::chrono::milliseconds) override {
        return std::make_unique<SqliteRampStore>(m_database);
    }
    // Null tells the caller that there is nothing to watch, so the result needs a test before use.
    std::unique_ptr<ReleaseWatch> WatchReleases(ReleaseTable, std::vector<std::string>,
                                                std::function<void(ReleaseTable)>) override {
        return nullptr;
    }

    FiguresRead ReadFigures(std::int64_t now, const ReleaseTable& configReleases, FiguresReport& report,
                            std::string& error) override {
        struct stat info {};
        // Checked before opening, because SqliteDatabase::Open creates a missing file: a mistyped
        // path would otherwise leave a new database behind instead of failing.
        if (::stat(m_path.c_str(), &info) != 0) {
            error = "no database at " + m_path;
            return FiguresRead::Failed;
        }
        // A handle local to this call, apart from m_database, so the file is let go again once the
        // figures are read.
        std::shared_ptr<SqliteDatabase> database = SqliteDatabase::Open(m_path, error);
        if (!database) return FiguresRead::AskTheServer;
        SqliteFiguresStore store(database);
        return store.ReadFigures(now, configReleases, report, error) ? FiguresRead::Read : FiguresRead::Failed;
    }

    PublishOutcome Publish(const ReleaseChange&, std::string& message) override {
        message = "with a SQLite file, releases live in the config file";
        return PublishOutcome::Failed;
    }

private:
    std::string m_path;
    std::shared_ptr<SqliteDatabase> m_database;
    std::unique_ptr<SqliteGrantStore> m_grants;
};

// A database that several servers share: each part of a server has a connection of its own, and the
// releases are published into it.
class PostgresDatabase final : public Database {
public:
    explicit PostgresDatabase(std::string uri) : m_uri(std::move(uri)) {}

    bool HoldsReleases() const override { return true; }

    // The log is kept by address for the watcher, so it has to outlive this object. The health
    // object is made first because the grant store is handed it.
    bool OpenGrants(std::chrono::milliseconds grantDeadline, ExchangeLog& log, std::string& error) override {
        m_log = &log;
        m_health = std::make_unique<DatabaseHealth>(log);
        m_grants = PgGrantStore::Open(m_uri, grantDeadline, *m_health, log, error);
        return m_grants != nullptr;
    }
    GrantStorage& Grants() override { return *m_grants; }
    bool ReadReleases(ReleaseTable& releases, std::vector<std::string>& skipped, std::string& error) override {
        return m_grants->ReadReleases(releases, skipped, error);
    }
    std::string Describe() const override { return RedactPassword(m_uri); }
    std::unique_ptr<FiguresStorage> FiguresStore(std::chrono::milliseconds statementTimeout) override {
        return std::make_unique<PgFiguresStore>(m_uri, statementTimeout);
    }
    std::unique_ptr<RampControl> RampStore(std::chrono::milliseconds statementTimeout) override {
        return std::make_unique<PgRampStore>(m_uri, statementTimeout);
    }
    std::unique_ptr<ReleaseWatch> WatchReleases(ReleaseTable current, std::vector<std::string> skipped,
                                                std::function<void(ReleaseTable)> changed) override {
        // Grant store and watcher share one DatabaseHealth, so whichever notices an outage first
        // logs it and the other's report is dropped. The watcher uses what this object owns and
        // must be destroyed before it.
        auto watcher =
            std::make_unique<ReleaseWatcher>(m_uri, std::move(current), *m_health, *m_log, std::move(changed));
        // Handed over before Start, so that the watcher knows the rows already logged when it
        // begins its work.
        watcher->AlreadySkipped(std::move(skipped));
        watcher->Start();
        return watcher;
    }

    FiguresRead ReadFigures(std::int64_t now, const ReleaseTable&, FiguresReport& report, std::string& error) override {
        // Raises the connection timeout from the default 2 seconds to 10, unless the URI sets its
        // own.
        const std::string uri = WithCommandConnectTimeout(m_uri);
        PgConnection connection = ConnectToPostgres(uri, error);
        // A release row the servers skip has no rollout to report either.
        ReleaseTable releases;
        std::vector<std::string> unreadable;
        // The order matters: EnsureSchema needs a live connection, and the query of ReadReleases
        // names tables and columns that an empty or older database gains only there. The mivora::
        // prefix is needed because the member of the same name hides the free function.
        if (!connection || !EnsureSchema(connection.get(), error) ||
            !mivora::ReadReleases(connection.get(), releases, unreadable, error)) {
            error = RedactPassword(m_uri) + ": " + error;
            return FiguresRead::Failed;
        }
        PgFiguresStore store(uri);
        return store.ReadFigures(now, releases, report, error) ? FiguresRead::Read : FiguresRead::Failed;
    }

    PublishOutcome Publish(const ReleaseChange& change, std::string& message) override {
        return PublishToPostgres(WithCommandConnectTimeout(m_uri), change, message);
    }

private:
    std::string m_uri;
    ExchangeLog* m_log = nullptr;
    // Declared before m_grants so that it is destroyed after the store that was given a reference
    // to it.
    std::unique_ptr<DatabaseHealth> m_health;
    std::unique_ptr<PgGrantStore> m_grants;
};

}  // namespace

DatabaseKind ClassifyDatabase(const std::string& database, std::string& error) {
    if (database.empty()) {
        error = "database: empty";
        return DatabaseKind::Invalid;
    }
    if (StartsWith(database, "postgresql://") || StartsWith(database, "postgres://")) {
        return DatabaseKind::Postgres;
    }
    const std::size_t scheme = database.find("://");
    if (scheme != std::string::npos) {
        const bool looksLikeScheme =
            scheme > 0 && std::all_of(database.begin(), database.begin() + static_cast<std::ptrdiff_t>(scheme),
                                      [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+'; });
        if (looksLikeScheme) {
            error = "database: \"" + database.substr(0, scheme) +
                    "://\" is not supported; use a SQLite file path or a postgresql:// URI";
            return DatabaseKind::Invalid;
        }
    }
    return DatabaseKind::SqliteFile;
}

bool TakesPublishedReleases(const std::string& database) {
    // The reason is dropped, so an unsupported URI and a SQLite path both answer false here.
    std::string ignored;
    return ClassifyDatabase(database, ignored) == DatabaseKind::Postgres;
}

std::unique_ptr<Database> OpenDatabase(const std::string& database, std::string& error) {
    switch (ClassifyDatabase(database, error)) {
        case DatabaseKind::SqliteFile: return std::make_unique<SqliteFileDatabase>(database);
        case DatabaseKind::Postgres: return std::make_unique<PostgresDatabase>(database);
        case DatabaseKind::Invalid: break;
    }
    // Reached for Invalid, with `error` already set by ClassifyDatabase.
    return nullptr;
}

}  // namespace mivora
