#include "server/work/ramp_judge.h"

#include <algorithm>
#include <ctime>

namespace mivora {

RampJudge::RampJudge(const ServerMetrics& releases, RampControl& store, ExchangeLog& log, Halted halted)
    : m_releases(releases), m_store(store), m_log(log), m_halted(std::move(halted)) {}

RampJudge::~RampJudge() { Stop(); }

void RampJudge::Start() {
    m_worker.Start([this] { Run(); });
}

void RampJudge::Stop() { m_worker.Stop(); }

std::map<std::uint8_t, Verdict> RampJudge::Verdicts() const {
    std::lock_guard<std::mutex> lock(m_worker.Mutex());
    return m_verdicts;
}

std::chrono::milliseconds RampJudge::PeriodFor(std::int64_t stepSeconds) {
    // Ten times a step, so that a burst of failures halts the ramp well before the step is over, and at
    // least every 5 s, so that a long step's release that fails is held back at once: one small query per
    // ramping release costs the database next to nothing.
    const std::int64_t tenth = std::min<std::int64_t>(stepSeconds, 50) * 100;
    return std::chrono::milliseconds(std::max<std::int64_t>(tenth, 250));
}

std::chrono::milliseconds RampJudge::JudgeAll() {
    std::chrono::milliseconds pause(5000);
    bool anyClimbing = false;
    std::map<std::uint8_t, Verdict> verdicts;
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    for (const auto& [product, release] : m_releases.Releases()) {
        if (!release.ramp || release.ramp->halted) continue;
        const Ramp& ramp = *release.ramp;
        anyClimbing = true;
        pause = std::min(pause, PeriodFor(ramp.stepSeconds));
        RampVotes votes;
        std::string error;
        if (!m_store.ReadRampVotes(product, release.upgradeVersion, votes, error)) {
            if (!m_failing) m_log.WriteNow("ramps not judged: the outcome reports cannot be read: " + error);
            m_failing = true;
            continue;
        }
        if (m_failing) m_log.WriteNow("ramps judged again: the outcome reports can be read");
        m_failing = false;
        const Verdict verdict = Judge(ramp, votes);
        verdicts[product] = verdict;
        std::size_t step = 0;
        std::string reason;
        if (!HaltByTheGuardrail(ramp, verdict, now, step, reason)) continue;
        bool written = false;
        if (!m_store.WriteHalt(product, release.upgradeVersion, step, reason, written, error)) {
            std::string line = "the rollout of product " + std::to_string(product) + " should halt (";
            line += reason;
            line += ") but the halt cannot be stored: ";
            line += error;
            m_log.WriteNow(line);
            continue;
        }
        if (!written) continue;  // halted already, by another server or the maker
        m_log.WriteNow(HaltLogLine(product, release.upgradeVersion, reason));
        m_halted(product, release.upgradeVersion, step, reason);
    }
    std::lock_guard<std::mutex> lock(m_worker.Mutex());
    m_verdicts = std::move(verdicts);
    // Without a ramp to judge, only a look at the releases, soon enough for one published meanwhile.
    return anyClimbing ? pause : std::chrono::milliseconds(1000);
}

void RampJudge::Run() {
    try {
        for (;;) {
            const std::chrono::milliseconds pause = JudgeAll();
            std::unique_lock<std::mutex> lock(m_worker.Mutex());
            m_worker.WaitFor(lock, pause, [] { return false; });
            if (m_worker.StopAsked()) return;
        }
    } catch (const std::exception& e) {
        m_log.WriteNow(std::string("ramp judge stopped, no ramp halts by itself any more: ") + e.what());
    }
}

}  // namespace mivora
