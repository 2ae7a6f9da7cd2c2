// The start and stop of one of the server's worker threads: each says what it waits for, and this owner
// says how it is told to stop and waited for, the same way for all of them.
//
// What the owner and its thread share is guarded by Mutex(): a change made under it, then Wake(), reaches
// a thread waiting in Wait or WaitFor. Stop sets the stop flag under the same mutex, so a thread that
// looks at StopAsked() after its wait never misses it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace mivora {

class WorkerThread {
public:
    WorkerThread() = default;
    ~WorkerThread() { Stop(); }
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Runs `body` on a thread of its own; once. `interrupt`, when given, is called by Stop to end a wait
    // that the condition cannot end (a poll on a descriptor); it may be called more than once.
    void Start(std::function<void()> body, std::function<void()> interrupt = nullptr);
    // Asks the thread to stop, wakes it and waits for it to end. Safe to call twice, and before Start.
    // The thread decides what it still finishes first (a queue it drains, a batch it writes).
    void Stop();

    std::mutex& Mutex() const { return m_mutex; }
    // After a change made under Mutex().
    void Wake() { m_wake.notify_one(); }
    // With Mutex() held: whether Stop was called.
    bool StopAsked() const { return m_stopAsked; }
    // On the thread, with `lock` on Mutex(): until `ready` holds or Stop was called.
    template <typename Ready>
    void Wait(std::unique_lock<std::mutex>& lock, Ready ready) {
        m_wake.wait(lock, [&] { return m_stopAsked || ready(); });
    }
    // The same, for at most `timeout`.
    template <typename Ready>
    void WaitFor(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout, Ready ready) {
        m_wake.wait_for(lock, timeout, [&] { return m_stopAsked || ready(); });
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopAsked = false;
    std::function<void()> m_interrupt;
    std::thread m_thread;
};

}  // namespace mivora
