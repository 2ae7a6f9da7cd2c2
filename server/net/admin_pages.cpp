#include "server/net/admin_pages.h"

#include <algorithm>
#include <ctime>

#include "server/core/status_page.h"

namespace mivora {
namespace {

// Compared in time that does not depend on where the two first differ, so that the answer's timing
// tells nothing of the token.
bool SameSecret(const std::string& given, const std::string& expected) {
    if (given.size() != expected.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < given.size(); ++i) {
        difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
    }
    return difference == 0;
}

}  // namespace

AdminPages::AdminPages(const ServerMetrics& metrics, ExchangeLog& log, const FiguresRecorder* recorder,
                       FiguresStorage& reader)
    : m_metrics(metrics), m_log(log), m_recorder(recorder), m_reader(reader) {}

bool AdminPages::Figures(std::int64_t now, const ReleaseTable& releases, std::string& error) {
    const auto at = std::chrono::steady_clock::now();
    const std::uint64_t written = m_recorder != nullptr ? m_recorder->Written() + m_recorder->OutcomesWritten() : 0;
    if (m_haveFigures && at - m_readAt < kFreshFor && written == m_writtenAtRead && releases == m_releasesAtRead) {
        return true;
    }
    m_haveFigures = m_reader.ReadFigures(now, releases, m_figures, error);
    m_readAt = at;
    m_writtenAtRead = written;
    m_releasesAtRead = releases;
    return m_haveFigures;
}

HttpResponse AdminPages::Handle(const std::string& path) {
    HttpResponse response;
    if (path == "/metrics") {
        MetricsSnapshot snapshot = m_metrics.Snapshot();
        snapshot.logLinesDropped = m_log.DroppedLines();
        snapshot.figuresEnabled = m_recorder != nullptr;
        if (m_recorder != nullptr) {
            snapshot.figuresPending = m_recorder->Pending();
            snapshot.figuresWritten = m_recorder->Written();
            snapshot.figuresDropped = m_recorder->Dropped();
            snapshot.outcomes = m_recorder->OutcomesCounted();
            snapshot.outcomesWritten = m_recorder->OutcomesWritten();
            snapshot.outcomesDropped = m_recorder->OutcomesDropped();
        }
        response.contentType = "text/plain; version=0.0.4; charset=utf-8";
        response.body = RenderPrometheus(snapshot);
        return response;
    }
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    if (path == "/") {
        StatusPageInput input;
        input.now = now;
        input.releases = m_metrics.Releases();
        input.recording = m_recorder != nullptr;
        input.figuresRead = Figures(now, input.releases, input.figuresError);
        if (input.figuresRead) input.figures = m_figures;
        if (m_judge != nullptr) input.rampVerdicts = m_judge->Verdicts();
        response.contentType = "text/html; charset=utf-8";
        response.body = RenderStatusPage(input);
        return response;
    }
    if (path == "/stats") {
        std::string error;
        if (!Figures(now, m_metrics.Releases(), error)) {
            response.status = 503;
            response.body = "the figures cannot be read: " + error + "\n";
            return response;
        }
        response.body = RenderStatsText(m_figures);
        return response;
    }
    response.status = 404;
    response.body = "not found; try /, /metrics or /stats\n";
    return response;
}

HttpResponse AdminPages::HandlePost(const std::string& path, const std::string& authorization) {
    HttpResponse response;
    const auto answer = [&](int status, const std::string& text) {
        response.status = status;
        response.body = text + "\n";
        return response;
    };
    // "/ramps/16/halt" or "/ramps/16/resume"; every other path takes GET alone, as before.
    const std::string prefix = "/ramps/";
    if (path.compare(0, prefix.size(), prefix) != 0) return answer(405, "only GET");
    if (!m_rampControl.halted) {
        return answer(405, "only GET; this server's ramps are halted and resumed with mivora-updated publish");
    }
    // A server without a token takes no POST at all.
    if (m_rampControl.token.empty() || !SameSecret(authorization, "Bearer " + m_rampControl.token)) {
        return answer(401,
                      "a ramp is halted and resumed with this server's admin token, which mivora-updated "
                      "publish --config FILE reads beside the server's database and sends");
    }
    const std::size_t slash = path.find('/', prefix.size());
    const std::string productText = path.compare(0, prefix.size(), prefix) == 0 && slash != std::string::npos
                                        ? path.substr(prefix.size(), slash - prefix.size())
                                        : "";
    const std::string action = slash != std::string::npos ? path.substr(slash + 1) : "";
    if (productText.empty() || productText.size() > 3 ||
        productText.find_first_not_of("0123456789") != std::string::npos || std::stoul(productText) > 255 ||
        (action != "halt" && action != "resume")) {
        return answer(404, "not found; POST /ramps/PRODUCT/halt or /ramps/PRODUCT/resume");
    }
    const auto product = static_cast<std::uint8_t>(std::stoul(productText));
    const ReleaseTable releases = m_metrics.Releases();
    const auto found = releases.find(product);
    if (found == releases.end() || !found->second.ramp) {
        return answer(409, "product " + productText + " has no ramp; its share is fixed (rollout_percent)");
    }
    const Release& release = found->second;
    const Ramp& ramp = *release.ramp;
    const std::string upgrade = std::to_string(release.upgradeVersion);
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    std::string error;
    if (action == "halt") {
        if (ramp.halted) return answer(409, "product " + productText + " is halted already: " + ramp.haltReason);
        const std::size_t step = RampStep(ramp, now);
        const std::string reason = "halted at " + std::to_string(ramp.steps[step]) + " % by the maker";
        bool written = false;
        if (!m_reader.WriteHalt(product, release.upgradeVersion, step, reason, written, error)) {
            return answer(503, "the halt cannot be stored: " + error);
        }
        if (!written) return answer(409, "product " + productText + " is halted already");
        m_rampControl.halted(product, release.upgradeVersion, step, reason);
        const std::string done = "product " + productText + ", upgrade " + upgrade + ": " + reason;
        m_log.WriteNow("rollout of " + done.substr(0, done.find(':')) + " " + reason);
        return answer(200, done);
    }
    std::size_t step = 0;
    std::uint64_t setAside = 0;
    if (!m_reader.WriteResume(product, release.upgradeVersion, now, step, setAside, error)) {
        return answer(409, error);
    }
    m_rampControl.resumed(product, release.upgradeVersion, step, now);
    const std::string done = "product " + productText + ", upgrade " + upgrade + ": resumed at " +
                             std::to_string(ramp.steps[std::min(step, ramp.steps.size() - 1)]) +
                             " %, the step starts anew; the guardrail judges the reports from now on (" +
                             std::to_string(setAside) + " earlier ones set aside)";
    m_log.WriteNow("rollout of " + done);
    return answer(200, done);
}

}  // namespace mivora
