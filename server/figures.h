// Adoption figures: which installations are about, on which upgrade version and which Windows.
//
// The event loop notes each installation it hears from (a poll, or a register once its identifier is
// stored) in an in-memory table, merged per installation, so that an installation that polls a hundred
// times in an interval costs one database row write, not a hundred. Once per interval (and at each
// UTC midnight, so that a batch covers one day) the table is handed whole to a thread of its own that
// writes it; the loop never waits for it. What the figures cost is bounded: the table holds at most a
// fixed number of installations and the thread at most a few tables; beyond that sightings are dropped
// and counted. Losing the last interval's sightings in a crash is accepted: these are statistics, unlike
// the granted identifiers, which stay durable before their reply.
//
// Only non-zero identifiers are noted (a poll's identifier is whatever the client claims), and the
// stores keep a row only for an identifier found among the granted ones, so made-up identifiers grow
// neither the memory nor the tables.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "server/exchange_log.h"
#include "server/figures_report.h"
#include "server/release.h"

namespace mivora {

constexpr std::int64_t kSecondsPerDay = 86400;

// What one installation showed of itself within one interval.
struct Sighting {
    std::uint8_t product = 0;
    std::array<std::uint8_t, 4> clientVersion{};
    bool hasOsCode = false;  // registers carry it, polls do not
    std::uint8_t osCode = 0;
    bool hasUpgradeVersion = false;  // polls carry it, registers do not
    std::uint16_t upgradeVersion = 0;
    std::int64_t firstSeen = 0;  // unix seconds
    std::int64_t lastSeen = 0;
};

// Keyed by installation identifier.
using SightingBatch = std::unordered_map<std::uint32_t, Sighting>;

// Folds a later sighting of the same installation into `into`: the latest product, client version,
// OS code and upgrade version it reported, the earliest and latest time.
void MergeSighting(Sighting& into, const Sighting& later);

// The loop's table of installations heard from since the last hand-over.
class SightingTable {
public:
    explicit SightingTable(std::size_t limit) : m_limit(limit) {}
    // False when the installation was dropped: new, and the table holds `limit` already.
    bool Note(std::uint32_t identifier, const Sighting& seen);
    SightingBatch Take();
    std::size_t Size() const { return m_pending.size(); }

private:
    std::size_t m_limit;
    SightingBatch m_pending;
};

// An installation's row as stored before a batch is written.
struct StoredSighting {
    std::int64_t lastSeen = 0;
    std::uint8_t product = 0;
    bool hasUpgradeVersion = false;
    std::uint16_t upgradeVersion = 0;
};

// Installations counted per UTC day, product and upgrade version: day (days since 1970-01-01),
// product, upgrade version -> change of the count.
using DayKey = std::tuple<std::int64_t, std::uint8_t, std::uint16_t>;
using DayCounts = std::map<DayKey, std::int64_t>;

// The change to the per-day counts that storing `now` over `before` (nullptr: a new row) makes. An
// installation counts once per day, under the upgrade version it reported last that day; one that has
// not polled yet (upgrade version unknown) is not counted.
void CountDay(const StoredSighting* before, const Sighting& now, DayCounts& counts);

// Where the figures are kept: the same database as the grants.
class FiguresStorage {
public:
    virtual ~FiguresStorage() = default;
    // Stores the batch; sightings of identifiers that were never granted are left out. False with
    // `error` set when (some of) it could not be stored.
    virtual bool StoreSightings(const SightingBatch& batch, std::string& error) = 0;
    // The figures as of `now` (unix seconds), with the rollout state of `releases`.
    virtual bool ReadFigures(std::int64_t now, const ReleaseTable& releases, FiguresReport& report,
                             std::string& error) = 0;
};

// Fills report.rollouts from the active installations of each released product, each given to `add`
// as (product, identifier, has upgrade version, upgrade version); the shared part of both stores.
class RolloutTally {
public:
    RolloutTally(const ReleaseTable& releases, FiguresReport& report);
    void Add(std::uint8_t product, std::uint32_t identifier, bool hasUpgradeVersion, std::uint16_t upgradeVersion);

private:
    FiguresReport& m_report;
    std::map<std::uint8_t, std::size_t> m_index;  // product -> place in m_report.rollouts
};

// The loop's side (Note*, Stop) and the writing thread.
class FiguresRecorder {
public:
    // About 100 bytes per installation held: some 100 MB at the limit.
    static constexpr std::size_t kDefaultPendingLimit = 1000000;
    // Tables waiting for the thread; one more is dropped rather than queued.
    static constexpr std::size_t kQueueLimit = 4;

    FiguresRecorder(asio::io_context& loop, FiguresStorage& storage, ExchangeLog& log, std::chrono::seconds interval,
                    std::size_t pendingLimit = kDefaultPendingLimit);
    ~FiguresRecorder();
    FiguresRecorder(const FiguresRecorder&) = delete;
    FiguresRecorder& operator=(const FiguresRecorder&) = delete;

    // On the loop thread.
    void Start();
    void NotePoll(std::uint32_t identifier, std::uint8_t product, const std::uint8_t (&clientVersion)[4],
                  std::uint16_t upgradeVersion);
    void NoteRegister(std::uint32_t identifier, std::uint8_t product, const std::array<std::uint8_t, 4>& clientVersion,
                      std::uint8_t osCode);
    // Hands over what is noted and stops the timer; later notes are ignored.
    void Stop();

    // Off the loop: waits until the thread has written what was handed over, then ends it.
    void Finish();

    // Any thread.
    std::uint64_t Dropped() const { return m_dropped.load(std::memory_order_relaxed); }
    std::uint64_t Written() const { return m_written.load(std::memory_order_relaxed); }
    std::uint64_t Pending() const { return m_pendingCount.load(std::memory_order_relaxed); }

private:
    void Note(std::uint32_t identifier, Sighting seen);
    void ScheduleFlush();
    void Flush();
    void Run() noexcept;

    asio::io_context& m_loop;
    FiguresStorage& m_storage;
    ExchangeLog& m_log;
    std::chrono::seconds m_interval;
    SightingTable m_table;
    asio::steady_timer m_timer;
    bool m_stopped = false;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<SightingBatch> m_queue;
    bool m_finishing = false;
    std::thread m_thread;

    std::atomic<std::uint64_t> m_dropped{0};
    std::atomic<std::uint64_t> m_written{0};
    std::atomic<std::uint64_t> m_pendingCount{0};
};

}  // namespace mivora
