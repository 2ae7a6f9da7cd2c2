/*
 * Turns what the event loop and the grant writer count into the Prometheus text of the metrics
 * page. The counting side maps an outcome and a command byte to array positions and bumps counters
 * there without a lock. Snapshot copies them into a plain MetricsSnapshot, and RenderPrometheus
 * works from that copy alone. The release table is shared under a mutex instead, as it cannot be
 * read while it is being replaced. A snapshot is not a single instant: the counters are read one
 * after another, and the order of reading matters where two figures must agree.
 */
#include "server/core/metrics.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace mivora {
namespace {

// Indexed by the value of ExchangeCommand, so the order here must follow the enum; a swap would
// label one command's counts as another's.
const char* const kCommandLabels[kExchangeCommands] = {"register", "poll", "other"};
// Indexed by the value of ExchangeEnd, in the enum's order. A new end is added at the same
// position in both, and kExchangeEnds grows with them.
const char* const kEndLabels[kExchangeEnds] = {"malformed",  "granted",    "refused-ids-used-up", "release-offered",
                                               "no-release", "not-stored", "fallback-offered",    "not-in-rollout"};

// The command and outcome pairs an exchange can end in; the other pairs never occur and are left out.
struct ExchangeSeries {
    ExchangeCommand command;
    ExchangeEnd end;
};
// Only the pairs listed here reach the page: an exchange counted under another pair is kept in the
// array but never written. A new way for a command to end therefore needs a row here as well.
constexpr ExchangeSeries kSeries[] = {
    {ExchangeCommand::Register, ExchangeEnd::Granted},     {ExchangeCommand::Register, ExchangeEnd::IdentifiersUsedUp},
    {ExchangeCommand::Register, ExchangeEnd::NotStored},   {ExchangeCommand::Register, ExchangeEnd::Malformed},
    {ExchangeCommand::Poll, ExchangeEnd::ReleaseOffered},  {ExchangeCommand::Poll, ExchangeEnd::NoRelease},
    {ExchangeCommand::Poll, ExchangeEnd::Malformed},       {ExchangeCommand::Other, ExchangeEnd::Malformed},
    {ExchangeCommand::Poll, ExchangeEnd::FallbackOffered}, {ExchangeCommand::Poll, ExchangeEnd::NotInRollout},
};

// The shortest text that reads back as the same double, as Prometheus' own clients write values: a
// bucket's bound is its label, and "0.0005" is what a query names, not 0.0005's binary tail.
std::string Float(double value) {
    char text[32];
    // Tries one more significant digit each time until the text reads back unchanged: 0.0005 stops
    // at one digit, 0.0025 at two. Seventeen digits are enough for any finite double, so the last
    // try is exact at the latest.
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(text, sizeof text, "%.*g", precision, value);
        if (std::strtod(text, nullptr) == value) break;
    }
    return text;
}

// The two lines that introduce a metric family, to be written once and ahead of its samples. The
// help text goes out unescaped, so it must hold no line break or backslash.
void Header(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// The name may already carry its labels in braces; whoever calls this builds them, as nothing is
// quoted or escaped here.
void Sample(std::string& out, const std::string& name, std::uint64_t value) {
    out += name;
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

void Single(std::string& out, const char* name, const char* type, const char* help, std::uint64_t value) {
    Header(out, name, type, help);
    Sample(out, name, value);
}

}  // namespace

ExchangeEnd EndOf(Outcome outcome) {
    switch (outcome) {
        case Outcome::Malformed: return ExchangeEnd::Malformed;
        // A register is counted by how it ended; one still waiting for its grant has had no reply.
        case Outcome::GrantNeeded: return ExchangeEnd::NotStored;
        case Outcome::IdentifierGranted: return ExchangeEnd::Granted;
        case Outcome::IdentifiersUsedUp: return ExchangeEnd::IdentifiersUsedUp;
        case Outcome::ReleaseOffered: return ExchangeEnd::ReleaseOffered;
        case Outcome::NoReleaseForProduct: return ExchangeEnd::NoRelease;
        case Outcome::FallbackOffered: return ExchangeEnd::FallbackOffered;
        case Outcome::NotInRollout: return ExchangeEnd::NotInRollout;
        // Answered as if nothing were published.
        case Outcome::NoReadyMirror: return ExchangeEnd::NoRelease;
    }
    // Reached only by a value that is none of the enumerators. The switch has no default, so that
    // a compiler can warn when an Outcome is added without a case.
    return ExchangeEnd::Malformed;
}

ExchangeCommand CommandOf(std::uint8_t commandByte) {
    if (commandByte == kCmdRegister) return ExchangeCommand::Register;
    if (commandByte == kCmdPoll) return ExchangeCommand::Poll;
    // An unknown byte still needs a place in the counters: it falls under Other, so the label set
    // stays fixed whatever clients send.
    return ExchangeCommand::Other;
}

void LatencyHistogram::Observe(double seconds) {
    // Finds the first bound that the time does not exceed; a time equal to a bound belongs to that
    // bound. 0.003 passes 0.0005, 0.001 and 0.0025 and stops at 0.005, index 3. 9.0 passes all
    // twelve and lands at index 12, the extra slot for +Inf.
    std::size_t bucket = 0;
    while (bucket < kCommitBuckets.size() && seconds > kCommitBuckets[bucket]) ++bucket;
    m_buckets[bucket].Add();
    // The counter holds whole numbers, so the sum is kept in nanoseconds and any fraction of one
    // is cut off. The time must not be negative, as the cast to unsigned has no defined result for
    // that.
    m_sumNanoseconds.Add(static_cast<std::uint64_t>(seconds * 1e9));
    m_count.Add();
}

HistogramSnapshot LatencyHistogram::Snapshot() const {
    HistogramSnapshot snapshot;
    snapshot.bounds.assign(kCommitBuckets.begin(), kCommitBuckets.end());
    // The count is the buckets' sum, so that the +Inf bucket equals _count as Prometheus expects, also
    // when a commit is counted while the buckets are read.
    for (const LoopCounter& bucket : m_buckets) {
        snapshot.counts.push_back(bucket.Value());
        snapshot.count += snapshot.counts.back();
    }
    // Read after the buckets, so a commit counted in between may show in the sum but not yet in
    // the count; the next scrape evens it out.
    snapshot.sum = static_cast<double>(m_sumNanoseconds.Value()) / 1e9;
    return snapshot;
}

void ServerMetrics::PublishReleases(const ReleaseTable& releases) {
    {
        // The block ends the lock right after the copy, so a reader waits for that alone. The two
        // figures below are atomic and need no lock; a scrape may see the new table a moment
        // before them.
        std::lock_guard<std::mutex> lock(m_releasesMutex);
        m_releases = releases;
    }
    m_releasesLoaded.Set(releases.size());
    m_lastReload.Set(static_cast<std::uint64_t>(std::time(nullptr)));
}

// A commit that stored no grants still counts as a commit with its time, so the histogram's count
// and the number of grants are independent of each other.
void ServerMetrics::CommitDone(double seconds, std::uint64_t grantsStored) {
    m_commitSeconds.Observe(seconds);
    m_grants.Add(grantsStored);
}

// The fields for dropped log lines, figures, outcomes and mirrors are not set here and keep their
// defaults: their sources lie outside this class, and the caller fills them in before rendering.
MetricsSnapshot ServerMetrics::Snapshot() const {
    MetricsSnapshot s;
    for (std::size_t c = 0; c < kExchangeCommands; ++c) {
        for (std::size_t e = 0; e < kExchangeEnds; ++e) s.exchanges[c][e] = m_exchanges[c][e].Value();
    }
    s.grants = m_grants.Value();
    s.commitSeconds = m_commitSeconds.Snapshot();
    // Closed first: both only grow, so the difference read this way is never negative.
    const std::uint64_t closed = m_closedConnections.Value();
    // The subtraction is unsigned. Read the other way round, 5 opened and then 6 closed, because
    // one connection came and went in between, would wrap to a number near 2^64.
    s.openConnections = m_openConnections.Value() - closed;
    s.droppedByDeadline = m_droppedByDeadline.Value();
    s.pollsForged = m_pollsForged.Value();
    for (std::size_t i = 0; i < m_registersRefused.size(); ++i) s.registersRefused[i] = m_registersRefused[i].Value();
    s.registersWaiting = m_registersWaiting.Value();
    s.identifiersUsed = m_identifiersUsed.Value();
    {
        std::lock_guard<std::mutex> lock(m_releasesMutex);
        for (const auto& [product, release] : m_releases) {
            // Only a release with a ramp gets an entry, so a missing product means "no ramp" and
            // not "not halted".
            if (release.ramp) s.rampsHalted[product] = release.ramp->halted;
        }
    }
    s.storeAway = m_storeAway.Value() != 0;
    s.releasesLoaded = m_releasesLoaded.Value();
    s.lastReloadUnixSeconds = m_lastReload.Value();
    return s;
}

// Hands out a copy, made under the lock, so that the caller can take its time over it while a
// reload replaces the original.
ReleaseTable ServerMetrics::Releases() const {
    std::lock_guard<std::mutex> lock(m_releasesMutex);
    return m_releases;
}

std::string RenderPrometheus(const MetricsSnapshot& m) {
    std::string out;
    Header(out, "mivora_exchanges_total", "counter",
           "Exchanges by command and how they ended (not-stored: a register whose grant could not be stored).");
    for (const ExchangeSeries& series : kSeries) {
        const auto c = static_cast<std::size_t>(series.command);
        const auto e = static_cast<std::size_t>(series.end);
        Sample(out,
               std::string("mivora_exchanges_total{command=\"") + kCommandLabels[c] + "\",outcome=\"" + kEndLabels[e] +
                   "\"}",
               m.exchanges[c][e]);
    }
    Single(out, "mivora_grants_total", "counter", "Installation identifiers granted and durably stored.", m.grants);

    Header(out, "mivora_grant_commit_seconds", "histogram", "Time to commit one batch of grants to the database.");
    // The snapshot counts each bucket alone, while Prometheus wants each bucket to include the
    // smaller ones. Counts of 0, 1, 0, 1 are written as 0, 1, 1, 2, and the last bucket arrives at
    // the total.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < m.commitSeconds.counts.size(); ++i) {
        cumulative += m.commitSeconds.counts[i];
        // There is one count more than there are bounds, and that last index is the one labelled
        // +Inf.
        const std::string bound = i < m.commitSeconds.bounds.size() ? Float(m.commitSeconds.bounds[i]) : "+Inf";
        Sample(out, "mivora_grant_commit_seconds_bucket{le=\"" + bound + "\"}", cumulative);
    }
    out += "mivora_grant_commit_seconds_sum " + Float(m.commitSeconds.sum) + "\n";
    Sample(out, "mivora_grant_commit_seconds_count", m.commitSeconds.count);

    Single(out, "mivora_open_connections", "gauge",
           "Client connections held: waiting for their request or for their grant to be stored.", m.openConnections);
    Single(out, "mivora_requests_dropped_by_deadline_total", "counter",
           "Clients closed without reply because their whole request did not arrive in time.", m.droppedByDeadline);
    Single(out, "mivora_polls_mark_refused_total", "counter",
           "Polls whose mark did not check out: answered, but neither their installation nor their report counted.",
           m.pollsForged);
    Header(out, "mivora_registers_refused_total", "counter",
           "Registers closed without reply before their grant was stored (store_busy: too many waiting for the "
           "database already; store_away: the database unreachable; store_slow: not stored within the bound; "
           "network_limit: the source network has used up its registers for now).");
    // In the order of RegisterRefusal, whose value is the index; the labels and the counts are
    // matched by position alone.
    const char* const refusals[kRegisterRefusals] = {"store_busy", "store_away", "store_slow", "network_limit"};
    for (std::size_t i = 0; i < kRegisterRefusals; ++i) {
        Sample(out, std::string("mivora_registers_refused_total{reason=\"") + refusals[i] + "\"}",
               m.registersRefused[i]);
    }
    Single(out, "mivora_registers_waiting", "gauge", "Registers waiting for their grant to be stored.",
           m.registersWaiting);
    Single(out, "mivora_identifiers_used", "gauge",
           "The highest installation identifier granted (of 4294967295; drawn in order), as this server last saw a "
           "batch stored; 0 before its first.",
           m.identifiersUsed);
    // The comparison is strict: 1073741824 identifiers still give 0, and 1073741825 gives 1.
    Single(out, "mivora_identifiers_running_low", "gauge",
           "1 once more than a quarter of the installation identifiers are granted: look at who registers.",
           m.identifiersUsed > kIdentifiersWarnAbove ? 1 : 0);
    Single(out, "mivora_grant_store_away", "gauge", "1 while the database that stores the grants is unreachable.",
           m.storeAway ? 1 : 0);
    Single(out, "mivora_log_lines_dropped_total", "counter",
           "Log lines dropped because the reader of the log fell behind.", m.logLinesDropped);
    Single(out, "mivora_releases_loaded", "gauge", "Releases published (one per product).", m.releasesLoaded);
    Single(out, "mivora_releases_last_reload_timestamp_seconds", "gauge",
           "When the releases were last loaded (start, reload or a change in the database), in unix seconds.",
           m.lastReloadUnixSeconds);
    // Without a ramp the family is left out entirely, header included, rather than introduced with
    // no samples under it.
    if (!m.rampsHalted.empty()) {
        Header(
            out, "mivora_rollout_halted", "gauge",
            "1 when the ramp of the product's release is halted (by its guardrail or the maker), 0 while it climbs.");
        for (const auto& [product, halted] : m.rampsHalted) {
            // The product is a one-byte integer, which appended directly would come out as a
            // character; to_string writes its number, such as "16".
            Sample(out, "mivora_rollout_halted{product=\"" + std::to_string(product) + "\"}", halted ? 1 : 0);
        }
    }
    Single(out, "mivora_figures_enabled", "gauge", "1 when the adoption figures are recorded.",
           m.figuresEnabled ? 1 : 0);
    // With the figures off their families are absent instead of 0, so that a zero on the page
    // means that nothing was counted while recording was on.
    if (m.figuresEnabled) {
        Single(out, "mivora_figures_pending_installations", "gauge",
               "Installations heard from since the figures were last handed to their writer.", m.figuresPending);
        Single(out, "mivora_figures_written_total", "counter",
               "Installation sightings handed to the database (it keeps those of granted identifiers only).",
               m.figuresWritten);
        Single(out, "mivora_figures_dropped_total", "counter",
               "Installation sightings dropped: the pending table was full, or the database behind or failing.",
               m.figuresDropped);
        Header(out, "mivora_upgrade_outcomes_total", "counter",
               "Outcomes of upgrade attempts that installations reported in a poll, by product, upgrade version "
               "(other: one never offered) and outcome, counted when the figures are handed to their writer.");
        for (const auto& [key, reports] : m.outcomes) {
            // The key is taken apart in the order product, version, outcome code. The last two
            // become label text through OutcomeVersionText and OutcomeName, which have the word
            // "other" for what has no name of its own.
            const auto& [product, version, code] = key;
            Sample(out,
                   "mivora_upgrade_outcomes_total{product=\"" + std::to_string(product) + "\",version=\"" +
                       OutcomeVersionText(version) + "\",outcome=\"" + std::string(OutcomeName(code)) + "\"}",
                   reports);
        }
        Single(out, "mivora_upgrade_outcomes_written_total", "counter",
               "Outcome reports the database has stored (what the status page and stats can show).", m.outcomesWritten);
        Single(out, "mivora_upgrade_outcomes_dropped_total", "counter",
               "Outcome reports dropped: the pending table was full, or the database behind or failing.",
               m.outcomesDropped);
    }
    RenderMirrorMetrics(m.mirrors, out);
    return out;
}

}  // namespace mivora
