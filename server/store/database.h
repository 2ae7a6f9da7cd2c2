// The server's one database, whichever kind the `database` setting names: a SQLite file that one server
// holds alone (its releases live in the config file), or a PostgreSQL database that several servers
// share (releases are published into it). The commands ask for everything through this door, and the
// kind is told apart here alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/core/figures_report.h"
#include "server/core/figures_storage.h"
#include "server/core/grant_storage.h"
#include "server/core/ramp_control.h"
#include "server/core/release.h"
#include "server/log/exchange_log.h"

namespace mivora {

enum class DatabaseKind { SqliteFile, Postgres, Invalid };

// `database` (config key or --database) names a SQLite file unless it is a libpq URI (postgresql:// or
// postgres://). Anything else with "://" is refused rather than taken for a file of that odd name.
DatabaseKind ClassifyDatabase(const std::string& database, std::string& error);

// True when releases are published into the database named (PostgreSQL); with a SQLite file they live
// in the config file, and publishing is not supported.
bool TakesPublishedReleases(const std::string& database);

enum class PublishOutcome {
    Published,
    Failed,   // nothing changed: the database refused or could not be reached
    Unknown,  // the connection was lost during the commit: the change may or may not be live
};

enum class FiguresRead {
    Read,
    Failed,
    // The file could not be opened, most likely because its running server holds it: that server's admin
    // listener can answer instead.
    AskTheServer,
};

// Keeps a server's releases in step with those published into the database, until stopped or destroyed.
class ReleaseWatch {
public:
    virtual ~ReleaseWatch() = default;
    // Safe to call twice.
    virtual void Stop() = 0;
};

class Database {
public:
    virtual ~Database() = default;

    // True when the releases are kept in the database (and published with `publish`) rather than in
    // the config file.
    virtual bool HoldsReleases() const = 0;

    // For serving: opens the grant store (on PostgreSQL also the schema). False with `error` set, the
    // reason the server cannot start. The rest of the serving calls come after this one succeeded.
    virtual bool OpenGrants(std::chrono::milliseconds grantDeadline, ExchangeLog& log, std::string& error) = 0;
    virtual GrantStorage& Grants() = 0;
    // The releases kept in the database, with why rows were left out; see HoldsReleases. Before serving.
    virtual bool ReadReleases(ReleaseTable& releases, std::vector<std::string>& skipped, std::string& error) = 0;
    // The database as the start line names it.
    virtual std::string Describe() const = 0;
    // A figures store for one thread; on PostgreSQL with a connection of its own whose statements end
    // after `statementTimeout`.
    virtual std::unique_ptr<FiguresStorage> FiguresStore(std::chrono::milliseconds statementTimeout) = 0;
    // Where the ramps' halts and resumes are kept, for one thread; as FiguresStore.
    virtual std::unique_ptr<RampControl> RampStore(std::chrono::milliseconds statementTimeout) = 0;
    // Where the database holds the releases: calls `changed` (on a thread of its own) with each table
    // published from now on; nullptr where the config file holds them. `current` is the table read at
    // start and `skipped` the rows it left out, already logged.
    virtual std::unique_ptr<ReleaseWatch> WatchReleases(ReleaseTable current, std::vector<std::string> skipped,
                                                        std::function<void(ReleaseTable)> changed) = 0;

    // For `stats`: the figures as of `now`, with the rollouts of the releases held in the database or else
    // of `configReleases`. `error` is set unless Read.
    virtual FiguresRead ReadFigures(std::int64_t now, const ReleaseTable& configReleases, FiguresReport& report,
                                    std::string& error) = 0;

    // For `publish`: `message` says what was done, why not, or (Unknown) how to find out.
    virtual PublishOutcome Publish(const ReleaseChange& change, std::string& message) = 0;
};

// The database that `database` names; nothing is opened or connected yet, each use does what it needs.
// nullptr with `error` set when it names neither kind.
std::unique_ptr<Database> OpenDatabase(const std::string& database, std::string& error);

}  // namespace mivora
