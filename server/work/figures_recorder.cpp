/*
 * Collects sightings, outcome reports and votes on the event loop and writes them to the figures
 * storage from a thread of its own. The Note methods fill tables that only the loop touches, so
 * they need no lock; a timer empties them into one batch, which passes through a queue under the
 * worker's mutex to the writing loop in Run. What cannot be held, queued or stored is counted as
 * dropped and not tried again. Start comes first, then Stop on the loop for the last hand-over,
 * then Finish or the destructor to wait for the thread.
 */
#include "server/work/figures_recorder.h"

#include <algorithm>
#include <ctime>
#include <utility>

namespace mivora {

// The unmarked table gets a quarter of the limit but at least one place: 1000000 gives 250000,
// while 3 / 4 gives 0 and is raised to 1.
FiguresRecorder::FiguresRecorder(asio::io_context& loop, FiguresStorage& storage, ExchangeLog& log,
                                 std::chrono::seconds interval, std::size_t pendingLimit)
    : m_loop(loop),
      m_storage(storage),
      m_log(log),
      m_interval(interval),
      m_table(pendingLimit),
      m_unmarkedTable(std::max<std::size_t>(pendingLimit / 4, 1)),
      m_outcomes(kOutcomeKeyLimit),
      m_votes(pendingLimit),
      m_timer(loop) {
    // Comes last because Run uses the queue and the storage from another thread: the members it
    // touches must be built by then.
    m_worker.Start([this] { Run(); });
}

// Flushes nothing itself: without an earlier Stop, what the tables still hold is not written.
FiguresRecorder::~FiguresRecorder() { Finish(); }

void FiguresRecorder::Start() { ScheduleFlush(); }

void FiguresRecorder::NotePoll(std::uint32_t identifier, std::uint8_t product, const std::uint8_t (&clientVersion)[4],
                               std::uint16_t upgradeVersion, bool marked) {
    Sighting seen;
    seen.product = product;
    std::copy(std::begin(clientVersion), std::end(clientVersion), seen.clientVersion.begin());
    // The has flags say which optional field a note supplies: a poll brings the upgrade version, a
    // register the OS code.
    seen.hasUpgradeVersion = true;
    seen.upgradeVersion = upgradeVersion;
    // An installation is held in one table only: one already held with proof stays there.
    Note(marked || m_table.Holds(identifier) ? m_table : m_unmarkedTable, identifier, seen);
}

void FiguresRecorder::NoteRegister(std::uint32_t identifier, std::uint8_t product,
                                   const std::array<std::uint8_t, 4>& clientVersion, std::uint8_t osCode) {
    Sighting seen;
    seen.product = product;
    seen.clientVersion = clientVersion;
    seen.hasOsCode = true;
    seen.osCode = osCode;
    // A register goes to the main table, unless an unmarked poll already brought its identifier
    // in; then it joins that entry instead of opening a second one.
    Note(m_unmarkedTable.Holds(identifier) ? m_unmarkedTable : m_table, identifier, seen);
}

void FiguresRecorder::NoteOutcome(std::uint8_t product, std::int32_t version, std::uint8_t code) {
    if (m_stopped) return;
    if (!m_outcomes.Note(product, version, code)) {
        m_outcomesDropped.store(m_outcomesDropped.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
}

void FiguresRecorder::NoteVote(const VoteKey& key, std::uint32_t network, std::uint8_t code) {
    if (m_stopped) return;
    Vote vote;
    vote.network = network;
    vote.code = code;
    vote.final = IsFinalOutcome(code);
    // The time is taken when the loop hears the vote, so a batch written late does not shift it.
    vote.reportedAt = static_cast<std::int64_t>(std::time(nullptr));
    if (!m_votes.Note(key, vote)) m_votesDropped.fetch_add(1, std::memory_order_relaxed);
}

OutcomeCounts FiguresRecorder::OutcomesCounted() const {
    // Returns a copy made under the lock, because Flush adds to the map on the loop while another
    // thread may be asking.
    std::lock_guard<std::mutex> lock(m_worker.Mutex());
    return m_outcomesCounted;
}

namespace {

// Sums reports, not keys: two keys with 3 and 4 reports give 7.
std::uint64_t Reports(const OutcomeCounts& counts) {
    std::uint64_t reports = 0;
    for (const auto& entry : counts) reports += entry.second;
    return reports;
}

}  // namespace

void FiguresRecorder::Note(SightingTable& table, std::uint32_t identifier, Sighting seen) {
    // Identifier 0 and notes after Stop are ignored without being counted as dropped.
    if (identifier == 0 || m_stopped) return;
    seen.firstSeen = seen.lastSeen = static_cast<std::int64_t>(std::time(nullptr));
    if (table.Note(identifier, seen)) {
        // Taken from the table sizes rather than incremented, since a repeat of an installation
        // already held adds no entry.
        m_pendingCount.store(m_table.Size() + m_unmarkedTable.Size(), std::memory_order_relaxed);
    } else {
        m_dropped.store(m_dropped.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
}

void FiguresRecorder::ScheduleFlush() {
    // At the interval, and just after each UTC midnight, so that one batch holds one day's sightings.
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    // The extra second puts the flush just past midnight: 10 seconds before it, this gives 11,
    // which wins over an interval of 300.
    const std::int64_t toMidnight = kSecondsPerDay - now % kSecondsPerDay + 1;
    m_timer.expires_after(std::min<std::chrono::seconds>(m_interval, std::chrono::seconds(toMidnight)));
    m_timer.async_wait([this](const asio::error_code& error) {
        if (error || m_stopped) return;
        Flush();
        ScheduleFlush();
    });
}

void FiguresRecorder::Flush() {
    if (m_table.Size() == 0 && m_unmarkedTable.Size() == 0 && m_outcomes.Empty() && m_votes.Empty()) return;
    FiguresBatch batch;
    batch.sightings = m_table.Take();
    // An identifier can sit in both tables: an unmarked poll puts it in the small one, and a later
    // marked poll goes to the main one regardless. Merging leaves one entry per installation.
    for (const auto& [identifier, seen] : m_unmarkedTable.Take()) {
        const auto found = batch.sightings.find(identifier);
        if (found == batch.sightings.end()) {
            batch.sightings.emplace(identifier, seen);
        } else {
            MergeSighting(found->second, seen);
        }
    }
    batch.outcomes = m_outcomes.Take();
    batch.votes = m_votes.Take();
    m_pendingCount.store(0, std::memory_order_relaxed);
    std::unique_lock<std::mutex> lock(m_worker.Mutex());
    // A few dozen keys per interval: cheap enough under the lock that /metrics reads them with.
    for (const auto& [key, reports] : batch.outcomes) m_outcomesCounted[key] += reports;
    // The thread takes a batch off the queue before writing it, so with a limit of 1 one batch is
    // being written and one waits; a further one is dropped here.
    if (m_queue.size() >= kQueueLimit) {
        // The database is behind by several intervals: drop rather than hold ever more. The batch is
        // freed off the lock but still on the loop; that is the price of a stalled database only.
        m_dropped.fetch_add(batch.sightings.size(), std::memory_order_relaxed);
        m_outcomesDropped.fetch_add(Reports(batch.outcomes), std::memory_order_relaxed);
        m_votesDropped.fetch_add(batch.votes.size(), std::memory_order_relaxed);
        lock.unlock();
        return;
    }
    m_queue.push_back(std::move(batch));
    lock.unlock();
    // Woken after the unlock, so that the thread does not run straight into a mutex still held
    // here.
    m_worker.Wake();
}

void FiguresRecorder::Stop() {
    if (m_stopped) return;
    // The last hand-over obeys the queue limit too.
    Flush();
    m_stopped = true;
    // Cancelling cannot recall a handler that is already due, which is why the handler also checks
    // m_stopped.
    m_timer.cancel();
}

void FiguresRecorder::Finish() { m_worker.Stop(); }

void FiguresRecorder::Run() noexcept {
    bool failing = false;
    for (;;) {
        FiguresBatch batch;
        {
            std::unique_lock<std::mutex> lock(m_worker.Mutex());
            m_worker.Wait(lock, [this] { return !m_queue.empty(); });
            if (m_queue.empty()) return;  // asked to finish, and all written
            // Moved out so that the lock is free during the database write and the loop can queue
            // the next batch meanwhile.
            batch = std::move(m_queue.front());
            m_queue.pop_front();
        }
        std::string error;
        bool sightingsStored = false;
        bool outcomesStored = false;
        try {
            // Nothing to store counts as stored, so a batch holding only outcomes or votes still
            // reaches the next step.
            sightingsStored = batch.sightings.empty() || m_storage.StoreSightings(batch.sightings, error);
            // After a failure the database is likely away: a second statement would only wait out its
            // timeout again.
            outcomesStored = sightingsStored &&
                             (batch.outcomes.empty() || m_storage.StoreOutcomes(batch.outcomes, error)) &&
                             (batch.votes.empty() || m_storage.StoreVotes(batch.votes, error));
        } catch (const std::exception& e) {
            // A flag set before the throw keeps its value: if storing the outcomes throws, the
            // sightings still count as written.
            error = e.what();
        }
        const std::uint64_t reports = Reports(batch.outcomes);
        if (sightingsStored) {
            m_written.fetch_add(batch.sightings.size(), std::memory_order_relaxed);
        } else {
            m_dropped.fetch_add(batch.sightings.size(), std::memory_order_relaxed);
        }
        if (outcomesStored) {
            m_outcomesWritten.fetch_add(reports, std::memory_order_relaxed);
        } else {
            m_outcomesDropped.fetch_add(reports, std::memory_order_relaxed);
            m_votesDropped.fetch_add(batch.votes.size(), std::memory_order_relaxed);
        }
        if (sightingsStored && outcomesStored) {
            // Logged only after a logged failure: two failed batches and then a good one give two
            // lines in all.
            if (failing) m_log.Write("adoption figures stored again");
            failing = false;
        } else {
            // Once per run of failures, not per batch.
            if (!failing) {
                m_log.Write("adoption figures not stored (" +
                            std::to_string(sightingsStored ? 0 : batch.sightings.size()) + " installation(s) and " +
                            std::to_string(reports) + " outcome report(s) dropped): " + error);
            }
            failing = true;
        }
    }
}

}  // namespace mivora
