// What the admin listener answers: /metrics, the status page at /, and /stats (the text that
// `mivora-updated stats` prints). The pages that read the database run on the listener's page thread,
// the rest on its own thread; the figures read are touched by the page thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "server/core/metrics.h"
#include "server/core/ramp_control.h"
#include "server/log/exchange_log.h"
#include "server/net/admin_http.h"
#include "server/work/figures_recorder.h"
#include "server/work/mirror_checker.h"
#include "server/work/ramp_judge.h"

namespace mivora {

class AdminPages {
public:
    // `recorder` is null when this server records no figures; `reader` and `ramps` are stores of the
    // listener's own.
    AdminPages(const ServerMetrics& metrics, ExchangeLog& log, const FiguresRecorder* recorder, FiguresStorage& reader,
               RampControl& ramps);

    // Where the status page takes the guardrail's verdicts from; before the listener starts.
    void JudgedBy(const RampJudge* judge) { m_judge = judge; }
    // Where the status page and /metrics take the mirrors' states from; before the listener starts.
    void CheckedBy(const MirrorChecker* checker) { m_checker = checker; }

    HttpResponse Handle(const std::string& path);

    // The maker's halt and resume of ramps that are changed through this server
    // (RampControl::ChangedThroughTheServer: the config file's ramps, kept in the server's SQLite file,
    // which the running server holds alone): POST /ramps/16/halt and /ramps/16/resume (what
    // `mivora-updated publish --config FILE --halt` sends). Each is stored, then handed to the server.
    // Only a request that carries "Authorization: Bearer <token>" is taken: the token is a secret of
    // this run (cmd/admin_token.h) that only who can read the server's files knows. A web page the
    // maker's browser opens can send a bodiless POST to a loopback port, but not that header.
    struct RampChanges {
        std::string token;
        std::function<void(std::uint8_t product, std::uint16_t upgradeVersion, std::size_t step,
                           const std::string& reason)>
            halted;
        std::function<void(std::uint8_t product, std::uint16_t upgradeVersion, std::size_t step, std::int64_t at)>
            resumed;
    };
    // Before the listener starts.
    void ServesRampChanges(RampChanges changes) { m_rampChanges = std::move(changes); }
    HttpResponse HandlePost(const std::string& path, const std::string& authorization);
    // The paths that read the figures from the database.
    static bool ReadsDatabase(const std::string& path) { return path == "/" || path == "/stats"; }

private:
    // The figures read at most every kFreshFor, and again as soon as this server wrote new ones: the
    // database is read for a page at most that often however often it is asked for.
    bool Figures(std::int64_t now, const ReleaseTable& releases, std::string& error);

    static constexpr std::chrono::seconds kFreshFor{10};

    const ServerMetrics& m_metrics;
    ExchangeLog& m_log;
    const FiguresRecorder* m_recorder;
    FiguresStorage& m_reader;
    RampControl& m_ramps;
    const MirrorChecker* m_checker = nullptr;
    const RampJudge* m_judge = nullptr;
    RampChanges m_rampChanges;
    FiguresReport m_figures;
    bool m_haveFigures = false;
    std::chrono::steady_clock::time_point m_readAt{};
    std::uint64_t m_writtenAtRead = 0;
    ReleaseTable m_releasesAtRead;
};

}  // namespace mivora
