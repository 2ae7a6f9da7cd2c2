// mivora-updated: answers the launcher's register and poll requests on TCP (53000 by default).
//
// Up to eight threads. This one runs the event loop: the exchanges, and every change of the releases and
// ramps it serves. Four workers wait on the database so that the loop never does: the grant writer, the
// figures' recorder (unless "figures" is off) and the ramp judge (work/), and on PostgreSQL the release
// watcher (store/). The log's writer writes the log; the admin listener (unless admin_listen is "") has
// a thread for its connections and one for the pages that read the database. SIGHUP re-reads
// the config file, SIGTERM and SIGINT stop the server, closing the registers still waiting for their
// commit without reply. A grant that cannot be stored in the SQLite file stops it too, with exit
// status 1.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>

#include "server/cmd/admin_token.h"
#include "server/cmd/command_line.h"
#include "server/cmd/fleet_key_file.h"
#include "server/cmd/publish.h"
#include "server/cmd/server_config.h"
#include "server/cmd/stats_command.h"
#include "server/core/request_handling.h"
#include "server/log/exchange_log.h"
#include "server/net/admin_http.h"
#include "server/net/admin_pages.h"
#include "server/net/update_server.h"
#include "server/store/database.h"
#include "server/work/figures_recorder.h"
#include "server/work/grant_writer.h"
#include "server/work/mirror_checker.h"
#include "server/work/ramp_judge.h"

namespace mivora {
namespace {

// Every held connection is a descriptor; the soft limit (often 1024) would cap the idle clients the
// server can hold far below what it can serve.
// The descriptor limit after raising it as far as allowed; 0 when unknown.
rlim_t RaiseDescriptorLimit(ExchangeLog& log) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        const rlim_t before = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            log.Write("cannot raise the descriptor limit above " + std::to_string(before));
            return before;
        }
    }
    log.Write("descriptor limit " + std::to_string(limit.rlim_cur));
    return limit.rlim_cur;
}

// Registers waiting for the store never take more than half the descriptors: the other half stays for
// polls, which need no database, and for the server's own files and connections.
std::size_t WaitingRegistersBound(std::size_t configured, rlim_t descriptors) {
    if (descriptors == 0 || descriptors == RLIM_INFINITY) return configured;
    return std::max<std::size_t>(1, std::min<std::size_t>(configured, static_cast<std::size_t>(descriptors / 2)));
}

class SignalWatcher {
public:
    SignalWatcher(asio::io_context& loop, ExchangeLog& log, UpdateServer& server, const CommandLine& commandLine,
                  const ServerConfig& running, bool releasesFromDatabase, RampControl& rampStates)
        : m_releasesFromDatabase(releasesFromDatabase),
          m_rampStates(rampStates),
          m_signals(loop, SIGHUP, SIGTERM, SIGINT),
          m_log(log),
          m_server(server),
          m_commandLine(commandLine),
          m_running(running) {}

    void Watch() {
        m_signals.async_wait([this](const asio::error_code& error, int signal) {
            if (error) return;
            if (signal == SIGHUP) {
                Reload();
                Watch();
                return;
            }
            m_log.WriteNow(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
            m_server.Stop();
        });
    }

    // Lets run() return; signals arriving from now on end the process as usual.
    void Ignore() {
        asio::error_code ignored;
        m_signals.clear(ignored);
        m_signals.cancel(ignored);
    }

private:
    void Reload() {
        std::string error;
        std::optional<ServerConfig> fresh = LoadServerConfig(m_commandLine.configPath, error);
        if (!fresh) {
            m_log.WriteNow("reload refused, keeping the previous config: " + error);
            return;
        }
        ApplyCommandLine(m_commandLine, *fresh);
        if (fresh->listenAddress != m_running.listenAddress || fresh->listenPort != m_running.listenPort ||
            fresh->databasePath != m_running.databasePath || fresh->adminListen != m_running.adminListen ||
            fresh->figures != m_running.figures || fresh->figuresInterval != m_running.figuresInterval ||
            fresh->trustedProxies != m_running.trustedProxies ||
            fresh->registerLimit.burst != m_running.registerLimit.burst ||
            fresh->registerLimit.perHour != m_running.registerLimit.perHour) {
            m_log.Write(
                "reload: the listen address, port, database, admin listener, figures, trusted proxies and register "
                "limit settings change only at a restart");
        }
        if (m_releasesFromDatabase) {
            m_server.ReplaceDeadline(fresh->requestDeadline);
            m_log.WriteNow("reloaded " + m_commandLine.configPath +
                           ": request deadline only; the releases come from the database");
            return;
        }
        if (!m_rampStates.KeepRampStates(fresh->releases, static_cast<std::int64_t>(std::time(nullptr)), error)) {
            m_log.WriteNow("reload refused, keeping the previous config: the ramps' state cannot be read: " + error);
            return;
        }
        const std::size_t releaseCount = fresh->releases.size();
        m_server.Replace(std::move(fresh->releases), fresh->requestDeadline);
        m_log.WriteNow("reloaded " + m_commandLine.configPath + ": " + std::to_string(releaseCount) + " release(s)");
    }

    bool m_releasesFromDatabase;
    RampControl& m_rampStates;  // where the config file's ramps keep their published time and halt
    asio::signal_set m_signals;
    ExchangeLog& m_log;
    UpdateServer& m_server;
    const CommandLine& m_commandLine;
    const ServerConfig& m_running;
};

// The fleet key and the previous one. A SQLite server is a fleet of one and makes its key at its first
// start; the servers of a PostgreSQL fleet must share theirs, so a missing file is an operator's mistake
// there, and none named means no secrets (every poll counts as one without a mark).
bool LoadFleetKeys(const ServerConfig& config, bool ownDatabase, ExchangeLog& log, FleetKeys& keys,
                   std::string& error) {
    std::string path = config.fleetKeyPath;
    if (path.empty() && ownDatabase) path = DefaultFleetKeyPath(config.databasePath);
    if (path.empty()) {
        log.Write(
            "no fleet_key_file: installations get no secret and reports cannot be verified; each network's"
            " reports count as one vote at most");
        return true;
    }
    FleetKey current;
    if (!LoadFleetKey(path, ownDatabase, current, error)) return false;
    std::optional<FleetKey> previous;
    if (!config.previousFleetKeyPath.empty()) {
        previous.emplace();
        if (!LoadFleetKey(config.previousFleetKeyPath, false, *previous, error)) return false;
        if (previous->epoch == current.epoch) {
            error = "the previous fleet key has the current one's epoch " + std::to_string(current.epoch) +
                    ": give the new key a new epoch";
            return false;
        }
    }
    log.Write("fleet key of epoch " + std::to_string(current.epoch) + " from " + path +
              (previous ? ", and the previous one of epoch " + std::to_string(previous->epoch) : std::string()));
    keys = FleetKeys(std::move(current), std::move(previous));
    return true;
}

int Publish(const std::vector<std::string>& arguments, ExchangeLog& log) {
    PublishCommand command;
    std::string message;
    if (!ParsePublishCommand(arguments, command, message)) {
        log.WriteNow(message + "\n" + kPublishUsage);
        return 2;
    }
    if (command.helpRequested) {
        std::fputs(kPublishUsage, stdout);
        return 0;
    }
    const int status = RunPublish(command, message);
    if (status == 0) {
        std::puts(message.c_str());
    } else {
        log.WriteNow(message);
    }
    return status;
}

int Stats(const std::vector<std::string>& arguments, ExchangeLog& log) {
    StatsCommand command;
    std::string output;
    if (!ParseStatsCommand(arguments, command, output)) {
        log.WriteNow(output + "\n" + kStatsUsage);
        return 2;
    }
    if (command.helpRequested) {
        std::fputs(kStatsUsage, stdout);
        return 0;
    }
    const int status = RunStats(command, output);
    if (status == 0) {
        std::fputs(output.c_str(), stdout);
    } else {
        log.WriteNow(output);
    }
    return status;
}

int Run(int argc, char** argv, ExchangeLog& log) {
    if (argc >= 2 && std::string(argv[1]) == "publish") {
        return Publish(std::vector<std::string>(argv + 2, argv + argc), log);
    }
    if (argc >= 2 && std::string(argv[1]) == "stats") {
        return Stats(std::vector<std::string>(argv + 2, argv + argc), log);
    }
    CommandLine commandLine;
    std::string error;
    if (!ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), commandLine, error)) {
        log.WriteNow(error + "\n" + kUsage);
        return 2;
    }
    if (commandLine.helpRequested) {
        log.WriteNow(kUsage);
        return 0;
    }
    std::optional<ServerConfig> config = LoadServerConfig(commandLine.configPath, error);
    if (!config) {
        log.WriteNow("cannot start: " + error);
        return 1;
    }
    ApplyCommandLine(commandLine, *config);
    std::string adminWarning;
    if (!CheckAdminListen(*config, error, adminWarning)) {
        log.WriteNow("cannot start: " + error);
        return 1;
    }
    if (!adminWarning.empty()) log.WriteNow("warning: " + adminWarning);
    const rlim_t descriptors = RaiseDescriptorLimit(log);

    std::unique_ptr<Database> database = OpenDatabase(config->databasePath, error);
    if (!database || !database->OpenGrants(config->grantDeadline, log, error)) {
        log.WriteNow("cannot start: " + error);
        return 1;
    }
    std::vector<std::string> skippedReleases;
    if (database->HoldsReleases()) {
        ReleaseTable releases;
        if (!database->ReadReleases(releases, skippedReleases, error)) {
            log.WriteNow("cannot start: " + error);
            return 1;
        }
        for (const std::string& why : skippedReleases) log.Write("release skipped: " + why);
        if (!config->releases.empty()) {
            log.Write("the config file's " + std::to_string(config->releases.size()) +
                      " release(s) are ignored: with PostgreSQL, releases are published with mivora-updated publish");
        }
        config->releases = std::move(releases);
    }
    // The config file's ramps: their published time, halt and resume are kept in the server's file (the
    // database's release rows carry their own).
    std::unique_ptr<RampControl> rampStates = database->RampStore(std::chrono::seconds(5));
    if (!rampStates->KeepRampStates(config->releases, static_cast<std::int64_t>(std::time(nullptr)), error)) {
        log.WriteNow("cannot start: the ramps' state cannot be read: " + error);
        return 1;
    }
    FleetKeys keys;
    if (!LoadFleetKeys(*config, !database->HoldsReleases(), log, keys, error)) {
        log.WriteNow("cannot start: " + error);
        return 1;
    }
    GrantStorage* store = &database->Grants();
    const std::string databaseText = database->Describe();

    asio::io_context loop(1);
    GrantWriter writer(*store, loop, log, config->grantDeadline);
    UpdateServer server(loop, log, writer, config->releases, config->requestDeadline, config->grantDeadline,
                        WaitingRegistersBound(config->maxWaitingRegisters, descriptors));
    server.LimitRegisters(config->registerLimit);
    std::vector<asio::ip::address> proxies;
    for (const std::string& proxy : config->trustedProxies) proxies.push_back(asio::ip::make_address(proxy));
    server.TrustProxies(std::move(proxies));
    if (!server.Listen(config->listenAddress, config->listenPort, error)) {
        log.WriteNow("cannot start: " + error);
        return 1;
    }
    writer.MeasureWith(&server.Metrics());
    server.UseFleetKeys(std::move(keys));
    // Adoption figures and the admin listener: each with a PostgreSQL connection of its own, or sharing
    // the one SQLite connection under its mutex. On PostgreSQL each statement has a bound, so that a
    // table someone else holds locked costs a page an error and a batch of figures a retry, and a stop
    // never waits on it for long; a page's bound is below the 5 s its request may take.
    std::unique_ptr<FiguresStorage> recorderStore = database->FiguresStore(std::chrono::seconds(5));
    std::unique_ptr<FiguresRecorder> recorder;
    if (config->figures) {
        recorder = std::make_unique<FiguresRecorder>(loop, *recorderStore, log, config->figuresInterval);
        server.RecordFigures(recorder.get());
        recorder->Start();
    }
    // A halt or resume stored by this server (its judge, or the maker through its admin listener) is served
    // at once: the event loop takes each change between two requests.
    AdminPages::RampChanges served;
    served.halted = [&loop, &server](std::uint8_t product, std::uint16_t version, std::size_t step,
                                     const std::string& reason) {
        asio::post(loop,
                   [&server, product, version, step, reason] { server.HaltRamp(product, version, step, reason); });
    };
    served.resumed = [&loop, &server](std::uint8_t product, std::uint16_t version, std::size_t step, std::int64_t at) {
        asio::post(loop, [&server, product, version, step, at] { server.ResumeRamp(product, version, step, at); });
    };
    // The ramps' guardrail, with a store of its own.
    std::unique_ptr<RampControl> judgeStore = database->RampStore(std::chrono::seconds(5));
    RampJudge judge(server.Metrics(), *judgeStore, log, served.halted);
    std::unique_ptr<FiguresStorage> adminStore = database->FiguresStore(std::chrono::seconds(3));
    std::unique_ptr<RampControl> adminRamps = database->RampStore(std::chrono::seconds(3));
    AdminPages pages(server.Metrics(), log, recorder.get(), *adminStore, *adminRamps);
    pages.JudgedBy(&judge);
    if (adminRamps->ChangedThroughTheServer() && !config->adminListen.empty() &&
        !MakeAdminToken(config->databasePath, served.token, error)) {
        log.WriteNow("cannot start: " + error);
        return 1;
    }
    pages.ServesRampChanges(std::move(served));
    AdminListener admin(
        log, [&pages](const std::string& path) { return pages.Handle(path); }, AdminPages::ReadsDatabase,
        [&adminStore, &adminRamps] {
            adminStore->CancelStatements();
            adminRamps->CancelStatements();
        });
    admin.AcceptPosts([&pages](const std::string& path, const std::string& authorization) {
        return pages.HandlePost(path, authorization);
    });
    if (!config->adminListen.empty()) {
        if (!admin.Listen(config->adminListen, error)) {
            log.WriteNow("cannot start: " + error);
            return 1;
        }
        admin.Start();
        const auto adminEndpoint = admin.LocalEndpoint();
        log.WriteNow("admin listener on " + adminEndpoint.address().to_string() + ":" +
                     std::to_string(adminEndpoint.port()) + " (/metrics, status page at /)");
    }
    SignalWatcher signals(loop, log, server, commandLine, *config, database->HoldsReleases(), *rampStates);
    signals.Watch();
    // The supervisor restarts a server that exits with a failure, and the restart recovers what is on disk.
    writer.OnFailure([&server, &signals] {
        signals.Ignore();
        server.Stop();
    });
    // The event loop takes the new table between two requests; the watcher's thread never touches it.
    std::unique_ptr<ReleaseWatch> watcher =
        database->WatchReleases(config->releases, std::move(skippedReleases), [&loop, &server](ReleaseTable releases) {
            asio::post(loop, [&server, releases = std::move(releases)]() mutable {
                server.ReplaceReleases(std::move(releases));
            });
        });
    // The mirrors' checks: each outcome reaches the event loop between two requests.
    MirrorCheckSettings checkSettings;
    checkSettings.interval = config->mirrorCheckInterval;
    checkSettings.user = config->mirrorFtpUser;
    checkSettings.password = config->mirrorFtpPassword;
    MirrorChecker checker(server.Metrics(), log, checkSettings, [&loop, &server](const MirrorStates& states) {
        asio::post(loop, [&server, states] { server.ReplaceMirrorStates(states); });
    });
    pages.CheckedBy(&checker);
    server.CountMirrorFailuresIn(&checker);
    server.Start();
    judge.Start();
    checker.Start();
    const auto endpoint = server.LocalEndpoint();
    log.WriteNow("listening on " + endpoint.address().to_string() + ":" + std::to_string(endpoint.port()) +
                 ", database " + databaseText + ", " + std::to_string(config->releases.size()) + " release(s)");
    loop.run();
    admin.Stop();
    judgeStore->CancelStatements();
    judge.Stop();
    checker.Stop();
    if (recorder) recorder->Finish();
    if (watcher) watcher->Stop();
    writer.Stop();
    if (writer.Failed()) {
        log.WriteNow("stopped: the grant store failed");
        return 1;
    }
    log.WriteNow("stopped");
    return 0;
}

}  // namespace
}  // namespace mivora

int main(int argc, char** argv) {
    // A client that vanishes must cost an error code, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    mivora::ExchangeLog log;
    try {
        return mivora::Run(argc, argv, log);
    } catch (const std::exception& e) {
        log.WriteNow(std::string("fatal: ") + e.what());
        return 1;
    }
}
