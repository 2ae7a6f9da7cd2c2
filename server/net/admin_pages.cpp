#include "server/net/admin_pages.h"

#include <ctime>

#include "server/core/status_page.h"

namespace mivora {

AdminPages::AdminPages(const ServerMetrics& metrics, const ExchangeLog& log, const FiguresRecorder* recorder,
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

}  // namespace mivora
