#include "server/log/exchange_log.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace mivora {
namespace {

constexpr std::size_t kChunk = 32 * 1024;
// How long lines are gathered before a write when they do not fill a chunk.
constexpr std::chrono::milliseconds kGatherTime{200};
// At exit, how long a reader may take nothing before the remaining lines are given up.
constexpr std::chrono::seconds kCloseGrace{2};

std::string DropNotice(std::uint64_t dropped) {
    return "dropped " + std::to_string(dropped) + " log line(s): the reader of the log fell behind\n";
}

}  // namespace

struct ExchangeLog::Shared {
    Shared(int descriptor, std::size_t limit) : fd(descriptor), capacity(limit) {}

    const int fd;
    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable wake;        // lines, an urgent line or closing, for the writer
    std::condition_variable progressed;  // bytes written or the writer finished, for closing
    std::string pending;                 // whole lines, each with its newline
    std::size_t inFlight = 0;            // bytes of the write in progress not yet taken by the reader
    std::uint64_t dropped = 0;           // lines lost since the last notice
    std::uint64_t droppedTotal = 0;      // lines lost since the start
    std::uint64_t bytesWritten = 0;
    bool urgent = false;
    bool closing = false;
    bool finished = false;
};

ExchangeLog::ExchangeLog(int fd, std::size_t capacity)
    : m_shared(std::make_shared<Shared>(fd, capacity)), m_thread([shared = m_shared] { Run(*shared); }) {}

ExchangeLog::~ExchangeLog() {
    Shared& s = *m_shared;
    bool finished = false;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        s.closing = true;
        s.wake.notify_one();
        // A reader that keeps taking lines gets all of them; one that has stopped costs the exit kCloseGrace.
        std::uint64_t seen = s.bytesWritten;
        while (s.progressed.wait_for(lock, kCloseGrace, [&] { return s.finished || s.bytesWritten != seen; })) {
            if (s.finished) break;
            seen = s.bytesWritten;
        }
        finished = s.finished;
    }
    if (finished) {
        m_thread.join();
    } else {
        // Blocked in write() on a reader that is gone or stuck: it keeps `Shared` alive, and the process
        // ends it when it exits.
        m_thread.detach();
    }
}

void ExchangeLog::Write(std::string_view line) { Append(line, false); }

std::uint64_t ExchangeLog::DroppedLines() const {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->droppedTotal;
}

void ExchangeLog::WriteNow(std::string_view line) { Append(line, true); }

void ExchangeLog::Append(std::string_view line, bool urgent) {
    Shared& s = *m_shared;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        const std::size_t before = s.pending.size();
        const bool writerIdle = before == 0 && s.dropped == 0;
        std::size_t room = s.capacity - std::min(s.capacity, before + s.inFlight);
        if (s.dropped > 0) {
            // The first line after a gap brings the notice of the gap with it, in its place.
            const std::string notice = DropNotice(s.dropped);
            if (notice.size() + line.size() + 1 <= room) {
                s.pending += notice;
                s.dropped = 0;
                room -= notice.size();
            }
        }
        if (s.dropped == 0 && line.size() + 1 <= room) {
            s.pending.append(line);
            s.pending += '\n';
        } else {
            ++s.dropped;
            ++s.droppedTotal;
        }
        if (urgent) s.urgent = true;
        // The writer sleeps while it has nothing to do, then while the gathered lines do not fill a chunk;
        // it is woken when either changes, not for every line.
        wake = urgent || writerIdle || (before < kChunk && s.pending.size() >= kChunk);
    }
    if (wake) s.wake.notify_one();
}

void ExchangeLog::Run(Shared& s) noexcept {
    std::string batch;
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        s.wake.wait(lock, [&] { return s.closing || s.urgent || !s.pending.empty() || s.dropped > 0; });
        if (!s.closing && !s.urgent && s.pending.size() < kChunk) {
            s.wake.wait_for(lock, kGatherTime, [&] { return s.closing || s.urgent || s.pending.size() >= kChunk; });
        }
        s.urgent = false;
        if (s.pending.empty() && s.dropped == 0) {
            if (s.closing) break;
            continue;
        }
        batch.swap(s.pending);
        if (s.dropped > 0) {
            // No line was taken since these were dropped (it would have carried the notice), so the gap
            // lies after the last line gathered.
            batch += DropNotice(s.dropped);
            s.dropped = 0;
        }
        s.inFlight = batch.size();
        lock.unlock();

        std::size_t done = 0;
        while (done < batch.size()) {
            const ssize_t n = ::write(s.fd, batch.data() + done, batch.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                lock.lock();
                s.inFlight -= static_cast<std::size_t>(n);  // room for new lines as soon as the reader takes some
                s.bytesWritten += static_cast<std::uint64_t>(n);
                lock.unlock();
                s.progressed.notify_all();
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Someone else made the shared description non-blocking: wait as a blocking write would.
                pollfd ready{s.fd, POLLOUT, 0};
                ::poll(&ready, 1, 1000);
                continue;
            }
            // A descriptor that fails (EPIPE: nobody reads any more; ENOSPC) loses the batch uncounted:
            // unlike a slow reader, it leaves no one to tell.
            break;
        }

        lock.lock();
        s.inFlight = 0;
        batch.clear();
    }
    s.finished = true;
    lock.unlock();
    s.progressed.notify_all();
}

}  // namespace mivora
