/*
 * Runs one thread and ends it by flag, wake, interrupt and join, in that order.
 */
#include "server/work/worker_thread.h"

#include <utility>

namespace mivora {

void WorkerThread::Start(std::function<void()> body, std::function<void()> interrupt) {
    m_interrupt = std::move(interrupt);
    m_thread = std::thread(std::move(body));
}

void WorkerThread::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopAsked = true;
    }
    m_wake.notify_all();
    // Never started or already joined: no interrupt, no second join.
    if (!m_thread.joinable()) return;
    if (m_interrupt) m_interrupt();
    m_thread.join();
}

}  // namespace mivora
