/*
 * Gathers log lines in one buffer and writes them to the descriptor, with buffer and writing under
 * the same mutex so lines from different threads never mix.
 */
#include "server/exchange_log.h"

#include <unistd.h>

#include <cerrno>

namespace mivora {

void ExchangeLog::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_ += line;
  pending_ += '\n';
  if (pending_.size() >= kChunk) FlushLocked();
}

void ExchangeLog::WriteNow(std::string_view line) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_ += line;
  pending_ += '\n';
  FlushLocked();
}

void ExchangeLog::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  FlushLocked();
}

// The caller must hold mutex_.
void ExchangeLog::FlushLocked() {
  std::size_t written = 0;
  while (written < pending_.size()) {
    const ssize_t n = ::write(fd_, pending_.data() + written, pending_.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A closed or full stderr must not stop the server; the lines are dropped.
    if (n <= 0) break;
    // write() may take only part: after 600 of 1000 bytes, the next call starts at 600.
    written += static_cast<std::size_t>(n);
  }
  pending_.clear();
}

}  // namespace mivora
