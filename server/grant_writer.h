// Stores grants on a thread of its own, many per commit, so that the event loop never waits for the
// disk and a burst of registers shares one sync instead of paying one each.
//
// Submit is called on the event-loop thread. Each grant's completion runs later on that same thread
// (posted to the io_context), after its batch was committed (stored = true) or refused (false). While a
// grant is pending the io_context counts it as outstanding work, so run() does not return before every
// completion has run.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "server/exchange_log.h"
#include "server/grant_store.h"

namespace mivora {

class GrantWriter {
 public:
  using Completion = std::function<void(bool stored)>;

  GrantWriter(GrantStore& store, asio::io_context& loop, ExchangeLog& log);
  ~GrantWriter();
  GrantWriter(const GrantWriter&) = delete;
  GrantWriter& operator=(const GrantWriter&) = delete;

  void Submit(const GrantRecord& grant, Completion done);

  // Commits what was submitted, then ends the thread. Safe to call twice.
  void Stop();

 private:
  struct Pending {
    GrantRecord grant;
    Completion done;
    asio::executor_work_guard<asio::io_context::executor_type> keepsLoopRunning;
  };

  void Run() noexcept;

  GrantStore& store_;
  asio::io_context& loop_;
  ExchangeLog& log_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Pending> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace mivora
