// Records the adoption figures: the event loop notes each installation it hears from (a poll, or a
// register once its identifier is stored) in an in-memory table, merged per installation, so that an
// installation that polls a hundred times in an interval costs one database row write, not a hundred.
// Once per interval (and at each UTC midnight, so that a batch covers one day) the table is handed
// whole to a thread of its own that writes it; the loop never waits for it. What the figures cost is
// bounded: the table holds at most a fixed number of installations and the thread at most a few
// tables; beyond that sightings are dropped and counted. Losing the last interval's sightings in a
// crash is accepted: these are statistics, unlike the granted identifiers, which stay durable before
// their reply.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "server/core/figures.h"
#include "server/core/figures_storage.h"
#include "server/log/exchange_log.h"
#include "server/work/worker_thread.h"

namespace mivora {

// What one hand-over gives the writing thread: the installations heard from, and the outcome reports
// their polls carried.
struct FiguresBatch {
    SightingBatch sightings;
    OutcomeCounts outcomes;
    VoteBatch votes;
};

// The loop's side (Note*, Stop) and the writing thread.
class FiguresRecorder {
public:
    // About 100 bytes per installation held: some 100 MB at the limit.
    static constexpr std::size_t kDefaultPendingLimit = 1000000;
    // Tables waiting for the thread; one more is dropped rather than queued. With the table filling
    // on the loop and the one being written, at most three are held: some 300 MB at the limit, also
    // while the database is away.
    static constexpr std::size_t kQueueLimit = 1;
    // Outcome keys held per interval. Keys are folded to the versions offered and the codes known, so
    // this is a guard only: 256 products with a thousand releases each fit.
    static constexpr std::size_t kOutcomeKeyLimit = 256 * 1000 * (kLastKnownOutcome + 2);

    FiguresRecorder(asio::io_context& loop, FiguresStorage& storage, ExchangeLog& log, std::chrono::seconds interval,
                    std::size_t pendingLimit = kDefaultPendingLimit);
    ~FiguresRecorder();
    FiguresRecorder(const FiguresRecorder&) = delete;
    FiguresRecorder& operator=(const FiguresRecorder&) = delete;

    // On the loop thread.
    void Start();
    // `marked`: the poll's mark checked out. A poll without one (a launcher that holds no secret) is held
    // in a table of its own, a quarter of the size, so that made-up identifiers can never crowd out the
    // installations that prove who they are; the stores keep neither unless the identifier was granted.
    void NotePoll(std::uint32_t identifier, std::uint8_t product, const std::uint8_t (&clientVersion)[4],
                  std::uint16_t upgradeVersion, bool marked = true);
    void NoteRegister(std::uint32_t identifier, std::uint8_t product, const std::array<std::uint8_t, 4>& clientVersion,
                      std::uint8_t osCode);
    // One report from an answered poll; `version` and `code` already folded (figures.h).
    void NoteOutcome(std::uint8_t product, std::int32_t version, std::uint8_t code);
    // One vote on a release (figures.h: VoteKey); `code` already folded.
    void NoteVote(const VoteKey& key, std::uint32_t network, std::uint8_t code);
    // Hands over what is noted and stops the timer; later notes are ignored.
    void Stop();

    // Off the loop: waits until the thread has written what was handed over, then ends it.
    void Finish();

    // Any thread.
    std::uint64_t Dropped() const { return m_dropped.load(std::memory_order_relaxed); }
    std::uint64_t Written() const { return m_written.load(std::memory_order_relaxed); }
    std::uint64_t Pending() const { return m_pendingCount.load(std::memory_order_relaxed); }
    std::uint64_t OutcomesDropped() const { return m_outcomesDropped.load(std::memory_order_relaxed); }
    std::uint64_t OutcomesWritten() const { return m_outcomesWritten.load(std::memory_order_relaxed); }
    std::uint64_t VotesDropped() const { return m_votesDropped.load(std::memory_order_relaxed); }
    // The reports handed to the writer since start.
    OutcomeCounts OutcomesCounted() const;

private:
    void Note(SightingTable& table, std::uint32_t identifier, Sighting seen);
    void ScheduleFlush();
    void Flush();
    void Run() noexcept;

    asio::io_context& m_loop;
    FiguresStorage& m_storage;
    ExchangeLog& m_log;
    std::chrono::seconds m_interval;
    SightingTable m_table;
    SightingTable m_unmarkedTable;
    OutcomeTable m_outcomes;
    VoteTable m_votes;
    asio::steady_timer m_timer;
    bool m_stopped = false;

    std::deque<FiguresBatch> m_queue;  // under m_worker.Mutex()
    // Under m_worker.Mutex(): added by the loop at each hand-over, read by /metrics.
    OutcomeCounts m_outcomesCounted;

    std::atomic<std::uint64_t> m_dropped{0};
    std::atomic<std::uint64_t> m_written{0};
    std::atomic<std::uint64_t> m_pendingCount{0};
    std::atomic<std::uint64_t> m_outcomesDropped{0};
    std::atomic<std::uint64_t> m_outcomesWritten{0};
    std::atomic<std::uint64_t> m_votesDropped{0};
    WorkerThread m_worker;
};

}  // namespace mivora
