/*
 * Takes grants from the event loop to a worker thread, stores them in batches and posts the
 * results back. Submit queues a grant with its completion; Run swaps out the whole queue, refuses
 * what waited past the deadline, passes the rest to one Store call, and Finish posts the
 * completions. The queue, the metrics pointer and the failure handler are shared under the
 * worker's mutex, while m_failed is atomic so that Failed() can read it without the lock. With a
 * storage that stops after a failure, one failed batch makes later ones skip the storage and go to
 * Finish as not stored.
 */
#include "server/work/grant_writer.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <asio/post.hpp>

namespace mivora {

GrantWriter::GrantWriter(GrantStorage& store, asio::io_context& loop, ExchangeLog& log,
                         std::chrono::milliseconds grantDeadline)
    : m_store(store), m_loop(loop), m_log(log), m_grantDeadline(grantDeadline) {
    // Started in the body, not earlier: Run uses the other members at once, so they must be
    // complete by now.
    m_worker.Start([this] { Run(); });
}

GrantWriter::~GrantWriter() { Stop(); }

void GrantWriter::Submit(const GrantRecord& grant, Completion done) {
    {
        std::lock_guard<std::mutex> lock(m_worker.Mutex());
        // The time is taken under the lock, so submittedAt does not decrease along the queue;
        // Run's expiry test looks at the first entry alone and relies on that.
        m_queue.push_back(
            Pending{grant, std::move(done), std::chrono::steady_clock::now(), asio::make_work_guard(m_loop)});
    }
    m_worker.Wake();
}

void GrantWriter::MeasureWith(ServerMetrics* metrics) {
    std::lock_guard<std::mutex> lock(m_worker.Mutex());
    m_metrics = metrics;
}

void GrantWriter::OnFailure(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(m_worker.Mutex());
    m_onFailure = std::move(handler);
}

void GrantWriter::Stop() { m_worker.Stop(); }

void GrantWriter::Run() noexcept {
    std::vector<Pending> batch;
    std::vector<GrantRecord> records;
    ServerMetrics* metrics = nullptr;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_worker.Mutex());
            const auto ready = [this] { return !m_queue.empty(); };
            // An unreachable storage is tried again now and then, also while no register comes.
            if (m_store.Away()) {
                m_worker.WaitFor(lock, std::chrono::milliseconds(100), ready);
            } else {
                m_worker.Wait(lock, ready);
            }
            // Copied under the lock because MeasureWith may change it; the rest of the pass uses
            // the copy without holding the mutex.
            metrics = m_metrics;
            if (m_queue.empty() && m_worker.StopAsked()) return;  // everything submitted has been handed back
            // Everything that arrived while the previous commit was syncing goes into this one.
            batch.swap(m_queue);
        }
        // Nothing queued and no stop asked: the timed wait for an unreachable storage ran out, so
        // probe it and wait again.
        if (batch.empty()) {
            m_store.Probe();
            if (metrics != nullptr) metrics->StoreAway(m_store.Away());
            continue;
        }
        // Those whose client was closed while they waited are not stored: nobody would hear of them.
        // The queue is in the order of submission, so a batch without any is told by its first.
        const auto expired = std::chrono::steady_clock::now() - m_grantDeadline;
        // With a deadline of 2000 ms, a first entry that is 2000 ms old is late and one that is
        // 1999 ms old is not. If the first is in time, so are those behind it, and the split is
        // skipped.
        if (batch.front().submittedAt <= expired) {
            std::vector<Pending> current;
            std::vector<Pending> late;
            for (Pending& pending : batch) {
                (pending.submittedAt > expired ? current : late).push_back(std::move(pending));
            }
            batch.swap(current);
            Finish(std::move(late), false);
            if (batch.empty()) continue;
        }
        bool stored = false;
        bool failedNow = false;
        // After a lasting failure no further batch is handed to the storage; it falls through to
        // Finish with stored still false.
        if (!m_failed.load()) {
            std::string error;
            try {
                records.clear();
                records.reserve(batch.size());
                for (const Pending& pending : batch) records.push_back(pending.grant);
                const auto started = std::chrono::steady_clock::now();
                stored = m_store.Store(records, error);
                if (metrics != nullptr) {
                    metrics->CommitDone(
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                        stored ? records.size() : 0);
                }
                // Store works on copies of the grants, so the identifiers are carried back by
                // index to the entries whose completions report them.
                for (std::size_t i = 0; i < records.size(); ++i) batch[i].grant.identifier = records[i].identifier;
                if (stored) NoteIdentifiersUsed(records, metrics);
            } catch (const std::exception& e) {
                error = e.what();  // out of memory while copying the batch
            }
            // A storage that can try again (a database server) has logged its own failure.
            if (!stored && m_store.StopsAfterFailure()) {
                // True for this pass alone, so the handler is posted once; later passes see
                // m_failed instead.
                failedNow = true;
                m_failed.store(true);
                m_store.Abandon();
                m_log.WriteNow("grant store failed, " + std::to_string(batch.size()) +
                               " register(s) closed without reply: " + error +
                               "; stopping, as what is on disk can no longer be trusted (a restart recovers what was "
                               "committed)");
            }
        }
        if (metrics != nullptr) metrics->StoreAway(m_store.Away());
        // Once failed, every later register is closed without a reply too.
        Finish(std::move(batch), stored);
        // Comes after Finish, so the batch's refusals are queued on the loop ahead of the failure
        // handler.
        if (failedNow) {
            std::function<void()> onFailure;
            {
                std::lock_guard<std::mutex> lock(m_worker.Mutex());
                onFailure = std::exchange(m_onFailure, nullptr);
            }
            try {
                if (onFailure) asio::post(m_loop, std::move(onFailure));
            } catch (const std::exception& e) {
                m_log.WriteNow(std::string("cannot ask the server to stop: ") + e.what());
            }
        }
        // Finish took the contents by move, which leaves the vector in an unspecified state. It
        // must be empty before the next swap, or old entries would land in the queue.
        batch.clear();
    }
}

// Works from the highest identifier of the batch: 3, 9 and 0 give 9, and a batch of zeros has
// nothing to report. The flag limits the warning to one per writer, however many later batches are
// above the threshold.
void GrantWriter::NoteIdentifiersUsed(const std::vector<GrantRecord>& stored, ServerMetrics* metrics) {
    std::uint32_t highest = 0;
    for (const GrantRecord& record : stored) highest = std::max(highest, record.identifier);
    if (highest == 0) return;
    if (metrics != nullptr) metrics->IdentifiersUsed(highest);
    if (highest > kIdentifiersWarnAbove && !m_warnedIdentifiers) {
        m_warnedIdentifiers = true;
        m_log.WriteNow("warning: " + std::to_string(highest) +
                       " of the 4294967295 installation identifiers are granted; once all are, no new installation can "
                       "register. Look at who registers (the per-network limits, mivora_registers_refused_total)");
    }
}

void GrantWriter::Finish(std::vector<Pending> pending, bool stored) {
    try {
        // The whole batch goes to the loop in one post, so its completions run in submission
        // order. The work guards live in the shared vector and are released with it, after the
        // completions have run.
        auto finished = std::make_shared<std::vector<Pending>>(std::move(pending));
        asio::post(m_loop, [finished, stored] {
            for (Pending& one : *finished) one.done(stored, one.grant.identifier);
        });
    } catch (const std::exception& e) {
        // The connections are released here and close without a reply.
        m_log.Write(std::string("cannot hand grants back to the event loop: ") + e.what());
    }
}

}  // namespace mivora
