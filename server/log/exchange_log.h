// Log lines on stderr, one per exchange plus the server's own events.
//
// Whoever reads stderr (the journal, a time-stamping logger, a terminal) may stall, and the event loop
// must never wait for it: a blocked write() there would stop every launcher's exchange. So Write only
// appends to a bounded buffer, and a thread of the log's own writes the buffer out. When the buffer is
// full, lines are dropped and counted; once the reader takes lines again, a line in their place says
// how many were lost.
//
// Why a thread rather than non-blocking writes: O_NONBLOCK belongs to the open file description, which
// stderr shares with whoever started the server (a shell, systemd, the other end of a pipeline), and
// setting it would make their writes fail with EAGAIN. MSG_DONTWAIT would do per call, but only on a
// socket, and stderr is as often a pipe or a file. A thread may block in write() for as long as the
// reader likes, and nothing but that thread waits.
//
// Lines are gathered and written in chunks so that a busy server does not pay one write() per
// exchange. Write and WriteNow may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

namespace mivora {

class ExchangeLog {
public:
    // About 20,000 exchange lines, more than half a second of the busiest load measured.
    static constexpr std::size_t kDefaultCapacity = 1024 * 1024;

    // `capacity` bounds the bytes held: waiting in the buffer plus those of the write in progress.
    explicit ExchangeLog(int fd = 2, std::size_t capacity = kDefaultCapacity);
    // Writes what is left, as long as the reader takes it; a reader that takes nothing for a while is
    // given up on, so that the server can still exit.
    ~ExchangeLog();
    ExchangeLog(const ExchangeLog&) = delete;
    ExchangeLog& operator=(const ExchangeLog&) = delete;

    // Adds `line` and a newline; it is written within a fraction of a second, or at once when the lines
    // gathered fill a chunk.
    void Write(std::string_view line);
    // Same, then has everything gathered written at once; for lines someone may be waiting for (startup,
    // reload).
    void WriteNow(std::string_view line);
    // Lines dropped since the start because the reader fell behind; any thread.
    std::uint64_t DroppedLines() const;

private:
    struct Shared;
    void Append(std::string_view line, bool urgent);
    static void Run(Shared& shared) noexcept;

    // Shared with the writer thread, which keeps it alive if it is still blocked when the log goes away.
    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
};

}  // namespace mivora
