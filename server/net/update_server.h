// The update server's event loop side: accepts connections, reads one request each, answers or
// closes, and drops clients that do not send a whole request in time.
//
// Everything here runs on the one thread that runs the io_context; the grant writer and the figures'
// recorder that it hands work to have threads of their own (server/work). A connection costs a socket
// and a small object, and nothing is kept after it closes, so thousands of idle or misbehaving clients
// cost nothing lasting.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "server/core/figures.h"
#include "server/core/fleet_keys.h"
#include "server/core/metrics.h"
#include "server/core/mirror_states.h"
#include "server/core/register_limit.h"
#include "server/core/release.h"
#include "server/core/request_handling.h"
#include "server/log/exchange_log.h"
#include "server/work/figures_recorder.h"
#include "server/work/grant_writer.h"
#include "server/work/mirror_checker.h"

namespace mivora {

class UpdateServer {
public:
    // A register waits at most `grantDeadline` for its grant to be stored, and at most
    // `maxWaitingRegisters` wait at once; beyond either it is closed without reply.
    UpdateServer(asio::io_context& loop, ExchangeLog& log, GrantWriter& grants, ReleaseTable releases,
                 std::chrono::milliseconds requestDeadline,
                 std::chrono::milliseconds grantDeadline = std::chrono::milliseconds(2000),
                 std::size_t maxWaitingRegisters = 1024);
    ~UpdateServer();
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    // Binds and listens; false with `error` set when the address is taken or invalid.
    bool Listen(const std::string& address, std::uint16_t port, std::string& error);
    asio::ip::tcp::endpoint LocalEndpoint() const;
    void Start();
    // Replaces the default register limits per source network; before Start.
    void LimitRegisters(RegisterLimitSettings settings) { m_registerLimit = RegisterLimit(settings); }
    // The balancers whose connections start with a PROXY header (version 2) naming the client; before
    // Start. A connection from one of them without the header is refused, and so is a header from
    // anyone else.
    void TrustProxies(std::vector<asio::ip::address> proxies) { m_trustedProxies = std::move(proxies); }

    // Takes effect for the next request; connections already open are kept.
    void Replace(ReleaseTable releases, std::chrono::milliseconds requestDeadline);
    void ReplaceReleases(ReleaseTable releases);
    void ReplaceDeadline(std::chrono::milliseconds requestDeadline);
    // What the mirror checker found, from the next request on.
    void ReplaceMirrorStates(MirrorStates states) { m_mirrorStates = std::move(states); }
    // Where failure reports set against a mirror are counted (none: they are dropped).
    void CountMirrorFailuresIn(MirrorChecker* checker) { m_mirrorChecker = checker; }
    // The ramp of `upgradeVersion` of `product` stays at `step` from now on, unless the product has
    // another release by now.
    void HaltRamp(std::uint8_t product, std::uint16_t upgradeVersion, std::size_t step, const std::string& reason);
    // The halted ramp goes on from `step`, its steps counted anew from `at` (unix seconds).
    void ResumeRamp(std::uint8_t product, std::uint16_t upgradeVersion, std::size_t step, std::int64_t at);

    // What the exchanges are counted in (read by the admin listener), and where the installations heard
    // from are noted (none: no figures).
    ServerMetrics& Metrics() { return m_metrics; }
    void RecordFigures(FiguresRecorder* recorder) { m_figures = recorder; }
    // The fleet key: registers get their secret, polls' marks are checked. Before Start.
    void UseFleetKeys(FleetKeys keys) { m_keys = std::move(keys); }

    // Stops accepting, drops clients still sending and closes registers waiting for their commit
    // without reply (a commit in flight is abandoned). The io_context's run() returns once the grant
    // writer has handed every grant back.
    void Stop();

private:
    class Connection;
    friend class Connection;
    using Clock = std::chrono::steady_clock;
    static constexpr int kAcceptBatch = 64;

    void WaitForClients();
    void AcceptBatches();
    void RetryAcceptSoon();
    enum class AcceptResult { QueueEmpty, MoreQueued, Failed };
    // Accepts up to kAcceptBatch queued clients.
    AcceptResult AcceptWaiting();
    // The end of every answered exchange: sends the reply on `fd` and logs the exchange. The caller
    // closes the connection.
    void SendReply(int fd, std::string_view peer, const HandledRequest& handled);
    // Builds one log line in a reused buffer, so that logging an exchange allocates nothing.
    void LogExchange(std::string_view peer, std::string_view command, std::string_view result,
                     const HandledRequest* handled = nullptr);
    void ScheduleSweep();
    void DropLateClients();
    // Closes the registers whose grant was not stored within the bound.
    void DropLateRegisters();
    // Notes the installation behind an answered poll for the adoption figures, and its report's vote.
    // `clientAddress` is the client's IPv4 address in host order (0 when it is not IPv4).
    void NotePoll(const Packet& request, const HandledRequest& handled, std::uint32_t clientAddress);

    asio::io_context& m_loop;
    ExchangeLog& m_log;
    GrantWriter& m_grants;
    ReleaseTable m_releases;
    MirrorStates m_mirrorStates;
    MirrorChecker* m_mirrorChecker = nullptr;
    // Every upgrade version m_releases has held since start: an outcome report about any other counts
    // as `other`.
    OfferedVersions m_offered;
    std::chrono::milliseconds m_requestDeadline;
    asio::ip::tcp::acceptor m_acceptor;
    asio::steady_timer m_sweepTimer;
    asio::steady_timer m_acceptRetryTimer;
    // Connections still waiting for their request, oldest first: all share one deadline length, so the
    // late ones are always at the front and a sweep looks at no more than it drops.
    std::list<std::shared_ptr<Connection>> m_awaitingRequest;
    // Registers waiting for their grant, oldest first, and how many grants the writer still holds (those
    // closed as late included, so that what waits in its queue stays bounded too).
    std::chrono::milliseconds m_grantDeadline;
    std::size_t m_maxWaitingRegisters;
    std::list<std::shared_ptr<Connection>> m_awaitingGrant;
    std::size_t m_grantsOutstanding = 0;
    RegisterLimit m_registerLimit{RegisterLimitSettings{}};
    std::vector<asio::ip::address> m_trustedProxies;
    bool m_stopping = false;
    Clock::time_point m_lastAcceptFailureLogged{};
    std::string m_line;
    ServerMetrics m_metrics;
    FiguresRecorder* m_figures = nullptr;
    FleetKeys m_keys;
};

}  // namespace mivora
