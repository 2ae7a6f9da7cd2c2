// The server's counters, and their Prometheus text form for /metrics on the admin listener.
//
// Each counter has one writing thread (the event loop, or the grant writer for the commit times), so it
// is bumped with a relaxed load and store: no locked instruction on the exchange path. The admin
// listener's thread reads them with relaxed loads; a scrape may see one counter a moment ahead of
// another, which Prometheus copes with.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "server/core/figures.h"
#include "server/core/mirror_states.h"
#include "server/core/release.h"
#include "server/core/request_handling.h"

namespace mivora {

// Written by one thread only.
class LoopCounter {
public:
    void Add(std::uint64_t n = 1) {
        m_value.store(m_value.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    void Set(std::uint64_t value) { m_value.store(value, std::memory_order_relaxed); }
    std::uint64_t Value() const { return m_value.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> m_value{0};
};

// Upper bounds of the commit-time buckets, in seconds (the last bucket, +Inf, is implied).
inline constexpr std::array<double, 12> kCommitBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                          0.05,   0.1,   0.25,   0.5,   1.0,  2.5};

struct HistogramSnapshot {
    std::vector<double> bounds;
    std::vector<std::uint64_t> counts;  // per bucket (not cumulative), one more than bounds: +Inf
    double sum = 0;
    std::uint64_t count = 0;
};

// Written by one thread only.
class LatencyHistogram {
public:
    void Observe(double seconds);
    HistogramSnapshot Snapshot() const;

private:
    std::array<LoopCounter, kCommitBuckets.size() + 1> m_buckets;
    LoopCounter m_sumNanoseconds;
    LoopCounter m_count;
};

// How an exchange ended, for the exchanges counter: the request's outcome, or that its grant was not
// stored.
enum class ExchangeEnd : std::uint8_t {
    Malformed,
    Granted,
    IdentifiersUsedUp,
    ReleaseOffered,
    NoRelease,
    NotStored,
    FallbackOffered,
    NotInRollout
};
inline constexpr std::size_t kExchangeEnds = 8;
enum class ExchangeCommand : std::uint8_t { Register, Poll, Other };
inline constexpr std::size_t kExchangeCommands = 3;

ExchangeEnd EndOf(Outcome outcome);
ExchangeCommand CommandOf(std::uint8_t commandByte);

// Why a register was closed without reply before its grant was stored: too many were waiting for the
// store already, the store was known to be unreachable, the grant was not stored within the bound, or
// its source network had used up its registers for now (register_limit.h).
enum class RegisterRefusal : std::uint8_t { StoreBusy, StoreAway, StoreSlow, NetworkLimit };
inline constexpr std::size_t kRegisterRefusals = 4;

// The identifiers are drawn in order from 1 to 4294967295: once the highest granted passes this (a
// quarter of them), the server warns in its log and on /metrics, years before they would run out at
// the rate the per-network register limits allow.
inline constexpr std::uint64_t kIdentifiersWarnAbove = 1ULL << 30;

struct MetricsSnapshot {
    std::uint64_t exchanges[kExchangeCommands][kExchangeEnds] = {};
    std::uint64_t grants = 0;
    HistogramSnapshot commitSeconds;
    std::uint64_t openConnections = 0;
    std::uint64_t droppedByDeadline = 0;
    std::uint64_t pollsForged = 0;
    std::uint64_t registersRefused[kRegisterRefusals] = {};  // by RegisterRefusal
    std::uint64_t identifiersUsed = 0;                       // the highest identifier granted, seen by this server
    std::uint64_t registersWaiting = 0;
    bool storeAway = false;
    std::uint64_t logLinesDropped = 0;
    std::uint64_t releasesLoaded = 0;
    std::uint64_t lastReloadUnixSeconds = 0;
    bool figuresEnabled = false;
    std::uint64_t figuresPending = 0;
    std::uint64_t figuresWritten = 0;
    std::uint64_t figuresDropped = 0;
    OutcomeCounts outcomes;             // reports counted since start
    std::uint64_t outcomesWritten = 0;  // reports the database has stored
    std::uint64_t outcomesDropped = 0;
    std::map<std::uint8_t, bool> rampsHalted;  // by product, for each release with a ramp
    MirrorMetrics mirrors;
};

std::string RenderPrometheus(const MetricsSnapshot& metrics);

// What the event loop and the grant writer count. The releases are kept here too (a copy under a
// mutex, replaced only on a reload), for the status page on the admin listener's thread.
class ServerMetrics {
public:
    // Event loop.
    void CountExchange(std::uint8_t commandByte, ExchangeEnd end) {
        m_exchanges[static_cast<std::size_t>(CommandOf(commandByte))][static_cast<std::size_t>(end)].Add();
    }
    void ConnectionOpened() { m_openConnections.Add(); }
    void ConnectionClosed() { m_closedConnections.Add(); }
    void DroppedByDeadline() { m_droppedByDeadline.Add(); }
    void PollForged() { m_pollsForged.Add(); }
    void RegisterRefused(RegisterRefusal why) { m_registersRefused[static_cast<std::size_t>(why)].Add(); }
    void RegistersWaiting(std::uint64_t count) { m_registersWaiting.Set(count); }
    void PublishReleases(const ReleaseTable& releases);

    // Grant writer.
    void CommitDone(double seconds, std::uint64_t grantsStored);
    void StoreAway(bool away) { m_storeAway.Set(away ? 1 : 0); }
    // The highest identifier a stored batch was given (they are drawn in order).
    void IdentifiersUsed(std::uint64_t highest) { m_identifiersUsed.Set(highest); }

    // Any thread.
    MetricsSnapshot Snapshot() const;
    ReleaseTable Releases() const;

private:
    std::array<std::array<LoopCounter, kExchangeEnds>, kExchangeCommands> m_exchanges;
    LoopCounter m_openConnections;  // opened and closed are counted apart, each by its one writer
    LoopCounter m_closedConnections;
    LoopCounter m_droppedByDeadline;
    LoopCounter m_pollsForged;
    std::array<LoopCounter, kRegisterRefusals> m_registersRefused;
    LoopCounter m_identifiersUsed;
    LoopCounter m_registersWaiting;
    LoopCounter m_storeAway;
    LoopCounter m_grants;
    LatencyHistogram m_commitSeconds;
    LoopCounter m_releasesLoaded;
    LoopCounter m_lastReload;

    mutable std::mutex m_releasesMutex;
    ReleaseTable m_releases;
};

}  // namespace mivora
