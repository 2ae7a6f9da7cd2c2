/*
 * Answers the admin listener's requests: /metrics from state held in memory, / and /stats with
 * figures read from the database, and POSTs that halt or resume a ramp. Figures keeps the last
 * report for both pages and reads it again only when it is old or something has changed.
 * HandlePost checks the path, the token and the ramp, stores the change, and only then hands it to
 * the running server through the callbacks. The objects passed in are kept by reference or
 * pointer, so they must outlive this one.
 */
#include "server/net/admin_pages.h"

#include <algorithm>
#include <ctime>

#include "server/core/status_page.h"

namespace mivora {
namespace {

// Compared in time that does not depend on where the two first differ, so that the answer's timing
// tells nothing of the token.
bool SameSecret(const std::string& given, const std::string& expected) {
    // The loop indexes both strings by one length, so unequal ones must leave here.
    if (given.size() != expected.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < given.size(); ++i) {
        // A bit once set is never cleared by later bytes: 'a' against 'b' gives 0x61 ^ 0x62 =
        // 0x03, and the result stays nonzero.
        difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
    }
    return difference == 0;
}

}  // namespace

AdminPages::AdminPages(const ServerMetrics& metrics, ExchangeLog& log, const FiguresRecorder* recorder,
                       FiguresStorage& reader, RampControl& ramps)
    : m_metrics(metrics), m_log(log), m_recorder(recorder), m_reader(reader), m_ramps(ramps) {}

// Returns true with m_figures filled, from the last read if it still holds. A failed read clears
// m_haveFigures, so the next request tries again rather than waiting out kFreshFor.
bool AdminPages::Figures(std::int64_t now, const ReleaseTable& releases, std::string& error) {
    const auto at = std::chrono::steady_clock::now();
    // Taken before the read, so that figures written while it runs make the counts differ next
    // time and cause a fresh one. Without a recorder it stays 0, and only age and releases decide.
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

// The /metrics branch must stay clear of Figures, since it runs on the listener's thread while
// m_figures belongs to the page thread. A new path that calls Figures has to be added to
// ReadsDatabase too.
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
        if (m_checker != nullptr) {
            snapshot.mirrors.checking = true;
            snapshot.mirrors.states = m_checker->States();
            snapshot.mirrors.checkSecondsSum = m_checker->CheckSecondsSum();
            snapshot.mirrors.checks = m_checker->Checks();
            snapshot.mirrors.failures = m_checker->Failures();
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
        // A failed read does not fail the page: it is still rendered, with the error passed along,
        // whereas /stats answers 503.
        input.figuresRead = Figures(now, input.releases, input.figuresError);
        if (input.figuresRead) input.figures = m_figures;
        if (m_judge != nullptr) input.rampVerdicts = m_judge->Verdicts();
        if (m_checker != nullptr) {
            input.mirrorStates = m_checker->States();
            input.mirrorFailures = m_checker->Failures();
        }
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
    if (!m_ramps.ChangedThroughTheServer() || !m_rampChanges.halted) {
        return answer(405, "only GET; this server's ramps are halted and resumed with mivora-updated publish");
    }
    // A server without a token takes no POST at all.
    if (m_rampChanges.token.empty() || !SameSecret(authorization, "Bearer " + m_rampChanges.token)) {
        // Comes before the product is looked at, so without the token the answer is the same
        // whether or not a ramp exists.
        return answer(401,
                      "a ramp is halted and resumed with this server's admin token, which mivora-updated "
                      "publish --config FILE reads beside the server's database and sends");
    }
    // For "/ramps/16/halt" the prefix is 7 characters and the slash is found at 9, which gives
    // product "16" and action "halt".
    const std::size_t slash = path.find('/', prefix.size());
    const std::string productText = path.compare(0, prefix.size(), prefix) == 0 && slash != std::string::npos
                                        ? path.substr(prefix.size(), slash - prefix.size())
                                        : "";
    const std::string action = slash != std::string::npos ? path.substr(slash + 1) : "";
    // Length and digits are tested before std::stoul, which therefore cannot throw. The limit of
    // 255 keeps the cast below exact: 300 would otherwise become product 44.
    if (productText.empty() || productText.size() > 3 ||
        productText.find_first_not_of("0123456789") != std::string::npos || std::stoul(productText) > 255 ||
        (action != "halt" && action != "resume")) {
        return answer(404, "not found; POST /ramps/PRODUCT/halt or /ramps/PRODUCT/resume");
    }
    const auto product = static_cast<std::uint8_t>(std::stoul(productText));
    // A copy that must stay in scope: release and ramp below refer into it.
    const ReleaseTable releases = m_metrics.Releases();
    const auto found = releases.find(product);
    if (found == releases.end() || !found->second.ramp) {
        return answer(409, "product " + productText + " has no ramp; its share is fixed (rollout_percent)");
    }
    const Release& release = found->second;
    const Ramp& ramp = *release.ramp;
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    std::string error;
    if (action == "halt") {
        if (ramp.halted) return answer(409, HaltedAlreadyText(product, ramp));
        const MakerHalt halt = HaltByTheMaker(ramp, now);
        bool written = false;
        if (!m_ramps.WriteHalt(product, release.upgradeVersion, halt.step, halt.reason, written, error)) {
            return answer(503, "the halt cannot be stored: " + error);
        }
        // The store call succeeded but wrote nothing, so neither the callback nor the log line may
        // follow.
        if (!written) return answer(409, "product " + productText + " is halted already");
        m_rampChanges.halted(product, release.upgradeVersion, halt.step, halt.reason);
        m_log.WriteNow(HaltLogLine(product, release.upgradeVersion, halt.reason));
        return answer(200, HaltedText(product, release.upgradeVersion, halt.reason));
    }
    std::size_t step = 0;
    std::uint64_t setAside = 0;
    // Whether the ramp can be resumed is left to the store, which also sets the step; its refusal
    // becomes the 409.
    if (!m_ramps.WriteResume(product, release.upgradeVersion, now, step, setAside, error)) {
        return answer(409, error);
    }
    // Gets the same now as the store, so the running ramp and the stored one count from the same
    // second.
    m_rampChanges.resumed(product, release.upgradeVersion, step, now);
    const std::string done = ResumedText(product, release.upgradeVersion, ramp, step, setAside);
    m_log.WriteNow("rollout of " + done);
    return answer(200, done);
}

}  // namespace mivora
