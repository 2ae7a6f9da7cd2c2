// Watches the ramping releases' outcome reports and halts a ramp whose release fails more than its
// maker allows.
//
// Every server of a fleet judges for itself, on a thread of its own, each ramping release a few times
// per step (at least every 5 s, at most every 250 ms); the halt is written with a condition, so that one
// server writes it and logs it, and the others take it from the database like any other change.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "server/core/metrics.h"
#include "server/core/ramp.h"
#include "server/core/ramp_control.h"
#include "server/log/exchange_log.h"
#include "server/work/worker_thread.h"

namespace mivora {

class RampJudge {
public:
    // Called on the judge's thread when this server halted a ramp, to serve the halt at once.
    using Halted = std::function<void(std::uint8_t product, std::uint16_t upgradeVersion, std::size_t step,
                                      const std::string& reason)>;

    // `releases` are the server's (read through its metrics); `store` is the judge's own.
    RampJudge(const ServerMetrics& releases, RampControl& store, ExchangeLog& log, Halted halted);
    ~RampJudge();
    RampJudge(const RampJudge&) = delete;
    RampJudge& operator=(const RampJudge&) = delete;

    void Start();
    // Safe to call twice.
    void Stop();

    // The last verdict on each ramping product's release, for the status page; any thread.
    std::map<std::uint8_t, Verdict> Verdicts() const;

    // How often a ramp of `stepSeconds` is judged.
    static std::chrono::milliseconds PeriodFor(std::int64_t stepSeconds);

    // One round, as the thread runs it: judges every ramp still climbing; the pause until the next.
    std::chrono::milliseconds JudgeAll();

private:
    void Run();

    const ServerMetrics& m_releases;
    RampControl& m_store;
    ExchangeLog& m_log;
    Halted m_halted;
    std::map<std::uint8_t, Verdict> m_verdicts;  // under m_worker.Mutex()
    bool m_failing = false;                      // the last read failed, and was logged
    WorkerThread m_worker;
};

}  // namespace mivora
