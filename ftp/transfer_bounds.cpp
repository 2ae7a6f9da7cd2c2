/*
 * Decides when a download has waited long enough, from tick and byte counts handed in by the
 * caller. Judge tests the limits in a fixed order and answers the first one exceeded. When a run
 * spans several stages, JoinRun takes over its start and byte count, and EndStage hands back a
 * larger count for the next stage.
 */
#include "ftp/transfer_bounds.h"

#include <limits>

namespace mivora {

namespace {

constexpr uint32_t kSampleSpacingMs = 1000;

}  // namespace

const char* TransferBoundName(TransferBound bound) {
    switch (bound) {
        case TransferBound::None: return "none";
        case TransferBound::Connect: return "connect";
        case TransferBound::Silence: return "silence";
        case TransferBound::Rate: return "rate";
        case TransferBound::Backstop: return "backstop";
    }
    return "none";
}

// With the default limits, 1048576 bytes give 60000 + 1048576 * 1000 / 1024 = 1084000 ms. A floor
// of 0 counts as 1 to avoid dividing by zero, and the check before the sum keeps it within 64
// bits.
uint64_t BackstopMs(const TransferLimits& limits, uint64_t packageBytes) {
    const uint64_t floor = limits.floorBytesPerSecond == 0 ? 1 : limits.floorBytesPerSecond;
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    if (packageBytes > (max - limits.backstopBaseMs) / 1000) return max;
    return limits.backstopBaseMs + packageBytes * 1000 / floor;
}

uint64_t RunBudget::LeftMs(const TransferLimits& limits, uint32_t nowMs) const {
    if (!started) return 0;
    const uint64_t budget = BackstopMs(limits, packageBytes);
    // Unsigned subtraction stays right across a wrap of the counter: 0x00000010 - 0xFFFFFFF0 is 32
    // ms.
    const uint32_t spent = nowMs - startMs;
    return spent >= budget ? 0 : budget - spent;
}

TransferWatch::TransferWatch(uint32_t startMs, const TransferLimits& limits)
    : m_limits(limits), m_startMs(startMs), m_runStartMs(startMs) {}

void TransferWatch::JoinRun(RunBudget& run) {
    if (!run.started) {
        run.started = true;
        run.startMs = m_startMs;
    }
    m_runStartMs = run.startMs;
    m_runPackageBytes = run.packageBytes;
}

void TransferWatch::EndStage(RunBudget& run) const {
    if (m_packageBytes > run.packageBytes) run.packageBytes = m_packageBytes;
}

TransferBound TransferWatch::Judge(uint32_t nowMs, bool connected, uint32_t lastActivityMs, uint64_t bytes) {
    const uint32_t elapsed = nowMs - m_startMs;
    if (!connected && elapsed > m_limits.connectMs) return TransferBound::Connect;
    // Activity stamped before the stage began (or a stale stamp) counts from the start instead.
    const uint32_t sinceStart = lastActivityMs - m_startMs;
    // A stamp from before the start wraps to a huge sinceStart: start 5000, stamp 4000 gives
    // 4294966296, so at 6000 the quiet time is the elapsed 1000.
    const uint32_t quiet = sinceStart <= elapsed ? nowMs - lastActivityMs : elapsed;
    if (quiet > m_limits.silenceMs) return TransferBound::Silence;

    if (bytes > 0) {
        if (m_samples.empty() || nowMs - m_samples.back().ms >= kSampleSpacingMs) m_samples.push_back({nowMs, bytes});
        while (m_samples.size() > 1 && nowMs - m_samples[1].ms >= m_limits.rateWindowMs) m_samples.pop_front();
        // The front is now the newest sample at least a whole window old, if there is one; until
        // then no rate is judged. At the default limits a span of 60000 ms must have brought 1024
        // * 60000 / 1000 = 61440 bytes.
        const Sample& oldest = m_samples.front();
        const uint32_t span = nowMs - oldest.ms;
        if (span >= m_limits.rateWindowMs) {
            const uint64_t wanted = static_cast<uint64_t>(m_limits.floorBytesPerSecond) * span / 1000;
            if (bytes - oldest.bytes < wanted) return TransferBound::Rate;
        }
    }
    const uint64_t runBytes = m_packageBytes > m_runPackageBytes ? m_packageBytes : m_runPackageBytes;
    if (nowMs - m_runStartMs > BackstopMs(m_limits, runBytes)) return TransferBound::Backstop;
    return TransferBound::None;
}

}  // namespace mivora
