#include "server/work/worker_thread.h"

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

namespace mivora {
namespace {

// A thread as the server's workers are: it takes what is queued, and on a stop drains the queue first.
TEST(WorkerThread, WakesTheThreadForWorkAndLetsItDrainBeforeItEnds) {
    WorkerThread worker;
    std::vector<int> queue;
    std::vector<int> done;
    bool stoppedWithEmptyQueue = false;
    worker.Start([&] {
        for (;;) {
            std::unique_lock<std::mutex> lock(worker.Mutex());
            worker.Wait(lock, [&] { return !queue.empty(); });
            if (queue.empty() && worker.StopAsked()) {
                stoppedWithEmptyQueue = true;
                return;
            }
            done.insert(done.end(), queue.begin(), queue.end());
            queue.clear();
        }
    });
    for (int i = 1; i <= 3; ++i) {
        {
            std::lock_guard<std::mutex> lock(worker.Mutex());
            queue.push_back(i);
        }
        worker.Wake();
    }
    worker.Stop();
    // Joined: what the thread wrote is ours to read without the mutex.
    EXPECT_EQ(done, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(stoppedWithEmptyQueue);
}

TEST(WorkerThread, StopEndsAWaitThatOnlyTheInterruptCanEnd) {
    struct Case {
        const char* text;
        bool start;
        int stops;
        int interruptsExpected;
    };
    const Case cases[] = {
        {"never started: nothing to interrupt or join", false, 1, 0},
        {"started, stopped once", true, 1, 1},
        {"started, stopped twice: the second stop finds the thread ended", true, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::atomic<bool> interrupted{false};
        std::atomic<int> interrupts{0};
        bool sawStop = false;
        WorkerThread worker;
        if (c.start) {
            worker.Start(
                [&] {
                    // Stands for a poll on a descriptor: the condition variable does not end it.
                    while (!interrupted.load()) std::this_thread::yield();
                    std::lock_guard<std::mutex> lock(worker.Mutex());
                    sawStop = worker.StopAsked();
                },
                [&] {
                    interrupts.fetch_add(1);
                    interrupted.store(true);
                });
        }
        for (int i = 0; i < c.stops; ++i) worker.Stop();
        EXPECT_EQ(interrupts.load(), c.interruptsExpected);
        EXPECT_EQ(sawStop, c.start);
    }
}

TEST(WorkerThread, AWaitWithATimeoutEndsAtTheStop) {
    WorkerThread worker;
    int rounds = 0;
    bool waiting = false;
    worker.Start([&] {
        std::unique_lock<std::mutex> lock(worker.Mutex());
        while (!worker.StopAsked()) {
            ++rounds;
            waiting = true;
            // Far longer than any test runs: only the stop ends it.
            worker.WaitFor(lock, std::chrono::hours(1), [] { return false; });
        }
    });
    // Stopped only once the thread waits, so that the stop, not the start, ends the wait.
    for (;;) {
        std::lock_guard<std::mutex> lock(worker.Mutex());
        if (waiting) break;
    }
    worker.Stop();
    EXPECT_EQ(rounds, 1);
}

}  // namespace
}  // namespace mivora
