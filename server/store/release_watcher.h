// Keeps a server's releases in step with the database's `releases` table.
//
// A thread of its own holds a connection that LISTENs on the channel the publish command notifies, so a
// release published once reaches every server at once. The table is also read again every 30 s, in case
// a notification was lost with a connection. While the database is unreachable the server keeps the
// releases it read last, and this thread reconnects with the same back-off as the grant store.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "posix/unique_fd.h"
#include "server/core/release.h"
#include "server/log/exchange_log.h"
#include "server/store/database.h"
#include "server/store/pg_database.h"
#include "server/work/worker_thread.h"

namespace mivora {

class ReleaseWatcher final : public ReleaseWatch {
public:
    // Called on the watcher's thread with every table read that differs from the one before.
    using Changed = std::function<void(ReleaseTable)>;

    ReleaseWatcher(std::string uri, ReleaseTable current, DatabaseHealth& health, ExchangeLog& log, Changed changed,
                   std::chrono::milliseconds rereadPeriod = std::chrono::seconds(30));
    ~ReleaseWatcher() override;
    ReleaseWatcher(const ReleaseWatcher&) = delete;
    ReleaseWatcher& operator=(const ReleaseWatcher&) = delete;

    // The rows skipped by the read at start, already logged: each is logged again only once it has been
    // readable in between.
    void AlreadySkipped(std::vector<std::string> skipped) { m_skipped = std::move(skipped); }

    void Start();
    // Ends the thread; safe to call twice.
    void Stop() override;

private:
    void Run() noexcept;
    // Connects, listens and reads; false (with the outage reported) when the database cannot be reached.
    bool Connect();
    bool Reread();
    // Waits for `timeout`, a notification or Stop; false on Stop.
    bool Wait(std::chrono::milliseconds timeout, bool& readable);

    std::string m_uri;
    ReleaseTable m_current;
    std::vector<std::string> m_skipped;  // why, for each row of the last read left out
    DatabaseHealth& m_health;
    ExchangeLog& m_log;
    Changed m_changed;
    std::chrono::milliseconds m_rereadPeriod;
    PgConnection m_connection;
    Backoff m_backoff;
    UniqueFd m_stopEvent;  // ends the wait on the connection's socket
    WorkerThread m_worker;
};

}  // namespace mivora
