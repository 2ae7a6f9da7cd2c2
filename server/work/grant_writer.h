// Stores grants on a thread of its own, many per commit, so that the event loop never waits for the
// disk and a burst of registers shares one sync instead of paying one each.
//
// Submit is called on the event-loop thread. Each grant's completion runs later on that same thread
// (posted to the io_context), after its batch was committed (stored = true) or refused (false). While a
// grant is pending the io_context counts it as outstanding work, so run() does not return before every
// completion has run.
//
// A grant still queued after the grant deadline is handed back unstored: its client was closed by then.
//
// With a storage that StopsAfterFailure() (the SQLite file), the first batch that cannot be stored ends
// the granting for good: after a failed commit or sync
// nothing says which of the log's pages reached the disk, and a later commit that succeeds proves
// nothing about them. So every register from then on is refused, the store is abandoned as it is, and
// the failure handler asks the server to stop; a restart recovers what was durably committed.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "server/core/grant_storage.h"
#include "server/core/metrics.h"
#include "server/log/exchange_log.h"
#include "server/work/worker_thread.h"

namespace mivora {

class GrantWriter {
public:
    // `identifier` is the one the storage drew: stored, or 0 when stored with the identifiers used up;
    // not stored, 0 or one that no commit kept.
    using Completion = std::function<void(bool stored, std::uint32_t identifier)>;

    // A grant still waiting after `grantDeadline` is handed back unstored without reaching the storage:
    // its client was closed by then.
    GrantWriter(GrantStorage& store, asio::io_context& loop, ExchangeLog& log,
                std::chrono::milliseconds grantDeadline = std::chrono::milliseconds(2000));
    ~GrantWriter();
    GrantWriter(const GrantWriter&) = delete;
    GrantWriter& operator=(const GrantWriter&) = delete;

    void Submit(const GrantRecord& grant, Completion done);

    // Commit times and grants stored are counted there from now on.
    void MeasureWith(ServerMetrics* metrics);

    // Runs on the event-loop thread, once, after the first batch that could not be stored.
    void OnFailure(std::function<void()> handler);
    // True from the first batch that could not be stored on.
    bool Failed() const { return m_failed.load(); }

    // True while the storage is known to be unreachable: a register is refused at once.
    bool StoreAway() const { return m_store.Away(); }
    // The server is stopping: a commit that waits on the database is abandoned, and so is every later
    // one (a local file's commits are short and still finish).
    void Interrupt() { m_store.Interrupt(); }

    // Commits what was submitted, then ends the thread. Safe to call twice.
    void Stop();

private:
    struct Pending {
        GrantRecord grant;
        Completion done;
        std::chrono::steady_clock::time_point submittedAt;
        asio::executor_work_guard<asio::io_context::executor_type> keepsLoopRunning;
    };

    void Run() noexcept;
    // Hands `pending` back to the event loop; the connections of those it cannot hand back close
    // without reply.
    void Finish(std::vector<Pending> pending, bool stored);
    // The writer's thread: the identifiers' use on /metrics, and a warning in the log once it is high.
    void NoteIdentifiersUsed(const std::vector<GrantRecord>& stored, ServerMetrics* metrics);

    GrantStorage& m_store;
    asio::io_context& m_loop;
    ExchangeLog& m_log;
    std::chrono::milliseconds m_grantDeadline;
    std::vector<Pending> m_queue;  // under m_worker.Mutex(), as are the two below
    std::function<void()> m_onFailure;
    ServerMetrics* m_metrics = nullptr;
    std::atomic<bool> m_failed{false};
    bool m_warnedIdentifiers = false;  // the writer's thread only
    WorkerThread m_worker;
};

}  // namespace mivora
