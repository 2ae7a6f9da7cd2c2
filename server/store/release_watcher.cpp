/*
 * Runs a loop on one thread that connects to the database, listens for notifications and reads the
 * release table again when notified or when the period is over. A table that differs from the last
 * one goes to the callback on that same thread. The connection doubles as the state: while it is
 * null the loop tries to connect, with a growing delay between failures, and otherwise it waits on
 * the socket. An eventfd polled beside the socket lets Stop end either wait.
 */
#include "server/store/release_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace mivora {

ReleaseWatcher::ReleaseWatcher(std::string uri, ReleaseTable current, DatabaseHealth& health, ExchangeLog& log,
                               Changed changed, std::chrono::milliseconds rereadPeriod)
    : m_uri(std::move(uri)),
      m_current(std::move(current)),
      m_health(health),
      m_log(log),
      m_changed(std::move(changed)),
      m_rereadPeriod(rereadPeriod),
      m_stopEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Without this descriptor Stop could not interrupt a wait, so the watcher refuses to exist
    // without it.
    if (!m_stopEvent) throw std::runtime_error("eventfd failed");
}

ReleaseWatcher::~ReleaseWatcher() { Stop(); }

void ReleaseWatcher::Start() {
    m_worker.Start([this] { Run(); },
                   [this] {
                       const std::uint64_t one = 1;
                       if (::write(m_stopEvent.get(), &one, sizeof one) < 0) {
                           // Only fails when the counter would overflow, which a second Stop cannot reach.
                       }
                   });
}

void ReleaseWatcher::Stop() { m_worker.Stop(); }

// The event is not read back after Stop writes it, so it stays readable and any further Wait also
// returns false.
bool ReleaseWatcher::Wait(std::chrono::milliseconds timeout, bool& readable) {
    // poll skips a negative descriptor, so without a connection this is a plain delay that Stop
    // can still end.
    pollfd watched[2] = {{m_stopEvent.get(), POLLIN, 0}, {m_connection ? PQsocket(m_connection.get()) : -1, POLLIN, 0}};
    const int ready = ::poll(watched, 2, static_cast<int>(timeout.count()));
    if (ready > 0 && (watched[0].revents & POLLIN) != 0) return false;
    // Any event counts, not just POLLIN, so that a hang-up or error on the socket also reaches
    // PQconsumeInput. A poll that fails looks like a timeout.
    readable = ready > 0 && watched[1].revents != 0;
    return true;
}

bool ReleaseWatcher::Connect() {
    std::string error;
    m_connection = ConnectToPostgres(m_uri, error);
    if (m_connection) {
        // LISTEN before reading, so that a release published in between is not missed.
        PgResult listened(PQexec(m_connection.get(), (std::string("LISTEN ") + kReleaseChannel).c_str()));
        if (listened.Status() != PGRES_COMMAND_OK) {
            // The message belongs to the connection, so it is copied before the reset; the failure
            // is then reported below like a failed connect.
            error = PgError(m_connection.get());
            m_connection.reset();
        }
    }
    if (!m_connection) {
        m_health.ReportDown(error);
        return false;
    }
    Reread();
    // Reread drops the connection only when it is lost, and has then reported the outage itself.
    if (!m_connection) return false;
    m_health.ReportUp();
    return true;
}

bool ReleaseWatcher::Reread() {
    ReleaseTable fresh;
    std::vector<std::string> skipped;
    std::string error;
    if (!ReadReleases(m_connection.get(), fresh, skipped, error)) {
        // Only a lost connection is an outage. A query that fails on a live one is logged, and the
        // connection is kept for the next try.
        if (PQstatus(m_connection.get()) != CONNECTION_OK) {
            m_connection.reset();
            m_health.ReportDown(error);
        } else {
            m_log.WriteNow("reading the releases failed, keeping the previous ones: " + error);
        }
        return false;
    }
    // Each unreadable row is logged once, not at every re-read.
    for (const std::string& why : skipped) {
        if (std::find(m_skipped.begin(), m_skipped.end(), why) == m_skipped.end()) {
            m_log.WriteNow("release skipped: " + why);
        }
    }
    // Replaced, not added to: a row that was unreadable, then readable, then unreadable again is
    // logged a second time.
    m_skipped = std::move(skipped);
    // The periodic read mostly ends here, and so does a notification that changed nothing in the
    // table.
    if (fresh == m_current) return true;
    // Copied, because the callback below takes `fresh` itself and the next read needs something to
    // compare with.
    m_current = fresh;
    m_log.WriteNow("releases read from the database: " + std::to_string(fresh.size()) + " release(s)");
    m_changed(std::move(fresh));
    return true;
}

void ReleaseWatcher::Run() noexcept {
    using Clock = std::chrono::steady_clock;
    try {
        Clock::time_point nextReread = Clock::now();
        bool readable = false;
        for (;;) {
            if (!m_connection) {
                if (Connect()) {
                    m_backoff.Reset();
                    nextReread = Clock::now() + m_rereadPeriod;
                } else if (!Wait(std::chrono::milliseconds(m_backoff.NextDelayMs()), readable)) {
                    return;
                }
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextReread - Clock::now());
            // An overdue read makes `left` negative, which poll would take as waiting without end;
            // hence the floor of 0. With 12 s left the timeout is 12000.
            if (!Wait(std::max(left, std::chrono::milliseconds(0)), readable)) return;
            bool notified = false;
            if (readable) {
                if (PQconsumeInput(m_connection.get()) == 0 || PQstatus(m_connection.get()) != CONNECTION_OK) {
                    // Closed under us (a database restart): reconnect at once, an outage only if that fails.
                    m_connection.reset();
                    m_backoff.Reset();
                    continue;
                }
                // PQnotifies only hands out what PQconsumeInput has read. Emptying the queue turns
                // a burst of three notifications into one read of the table.
                while (PGnotify* notify = PQnotifies(m_connection.get())) {
                    notified = true;
                    PQfreemem(notify);
                }
            }
            if (notified || Clock::now() >= nextReread) {
                // A failed read is tried again soon rather than at once, which would spin.
                nextReread = Clock::now() + (Reread() ? m_rereadPeriod : std::chrono::milliseconds(1000));
            }
        }
    } catch (const std::exception& e) {
        // Run is noexcept, so an exception from the callback that got past here would end the
        // whole process; instead only the watching ends.
        m_log.WriteNow(std::string("release watcher stopped: ") + e.what());
    }
}

}  // namespace mivora
