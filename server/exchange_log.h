// Log lines on stderr, one per exchange plus the server's own events.
//
// Lines are gathered and written in chunks so that a busy server does not pay one write() per
// exchange; the owner calls Flush() from a timer and at exit. Write and Flush may be called from any
// thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace mivora {

class ExchangeLog {
 public:
  explicit ExchangeLog(int fd = 2) : fd_(fd) {}
  ~ExchangeLog() { Flush(); }
  ExchangeLog(const ExchangeLog&) = delete;
  ExchangeLog& operator=(const ExchangeLog&) = delete;

  // Adds `line` and a newline; writes the gathered lines at once when they fill a chunk.
  void Write(std::string_view line);
  // Same, then writes everything gathered; for lines someone may be waiting for (startup, reload).
  void WriteNow(std::string_view line);
  void Flush();

 private:
  void FlushLocked();

  static constexpr std::size_t kChunk = 32 * 1024;
  int fd_;
  std::mutex mutex_;
  std::string pending_;
};

}  // namespace mivora
