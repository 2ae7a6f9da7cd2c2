#include "server/grant_writer.h"

#include <memory>
#include <utility>

#include <asio/post.hpp>

namespace mivora {

GrantWriter::GrantWriter(GrantStorage& store, asio::io_context& loop, ExchangeLog& log)
    : store_(store), loop_(loop), log_(log), thread_([this] { Run(); }) {}

GrantWriter::~GrantWriter() { Stop(); }

void GrantWriter::Submit(const GrantRecord& grant, Completion done) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(Pending{grant, std::move(done), asio::make_work_guard(loop_)});
  }
  wake_.notify_one();
}

void GrantWriter::OnFailure(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  onFailure_ = std::move(handler);
}

void GrantWriter::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void GrantWriter::Run() noexcept {
  std::vector<Pending> batch;
  std::vector<GrantRecord> records;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything submitted has been committed
      // Everything that arrived while the previous commit was syncing goes into this one.
      batch.swap(queue_);
    }
    bool stored = false;
    bool failedNow = false;
    if (!failed_.load()) {
      std::string error;
      try {
        records.clear();
        records.reserve(batch.size());
        for (const Pending& pending : batch) records.push_back(pending.grant);
        stored = store_.Store(records, error);
        for (std::size_t i = 0; i < records.size(); ++i) batch[i].grant.identifier = records[i].identifier;
      } catch (const std::exception& e) {
        error = e.what();  // out of memory while copying the batch
      }
      // A storage that can try again (a database server) has logged its own failure.
      if (!stored && store_.StopsAfterFailure()) {
        failedNow = true;
        failed_.store(true);
        store_.Abandon();
        log_.WriteNow("grant store failed, " + std::to_string(batch.size()) +
                      " register(s) closed without reply: " + error +
                      "; stopping, as what is on disk can no longer be trusted (a restart recovers what was "
                      "committed)");
      }
    }
    // Once failed, every later register is closed without a reply too.
    try {
      auto finished = std::make_shared<std::vector<Pending>>(std::move(batch));
      asio::post(loop_, [finished, stored] {
        for (Pending& pending : *finished) pending.done(stored, pending.grant.identifier);
      });
    } catch (const std::exception& e) {
      // The batch's connections are released here and close without a reply.
      log_.Write(std::string("cannot hand grants back to the event loop: ") + e.what());
    }
    if (failedNow) {
      std::function<void()> onFailure;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        onFailure = std::move(onFailure_);
      }
      try {
        if (onFailure) asio::post(loop_, std::move(onFailure));
      } catch (const std::exception& e) {
        log_.WriteNow(std::string("cannot ask the server to stop: ") + e.what());
      }
    }
    batch.clear();
  }
}

}  // namespace mivora
