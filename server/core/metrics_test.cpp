/*
 * Checks the metrics from both ends: that what is counted through ServerMetrics and
 * LatencyHistogram arrives in the snapshot, and that a snapshot is written as text a Prometheus
 * scraper can read. The rendering tests do not count anything; they start from hand-filled
 * snapshots, so a failure there points to the text and not to the counters. Counted and
 * WithFigures build those snapshots and are shared by several tests, so a changed number in them
 * must be changed in the expected lines too.
 */
#include "server/core/metrics.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mivora {
namespace {

// Returns a reference, so the same helper fills a count in a hand-made snapshot and reads it from
// a taken one. That is why it needs a snapshot that is not const.
std::uint64_t& Exchanges(MetricsSnapshot& m, ExchangeCommand command, ExchangeEnd end) {
    return m.exchanges[static_cast<std::size_t>(command)][static_cast<std::size_t>(end)];
}

// A snapshot as the admin listener renders it: counts of a few exchanges and commits, figures off.
MetricsSnapshot Counted() {
    MetricsSnapshot m;
    Exchanges(m, ExchangeCommand::Poll, ExchangeEnd::ReleaseOffered) = 2;
    Exchanges(m, ExchangeCommand::Register, ExchangeEnd::Granted) = 1;
    Exchanges(m, ExchangeCommand::Other, ExchangeEnd::Malformed) = 1;
    m.grants = 5;
    m.commitSeconds.bounds.assign(kCommitBuckets.begin(), kCommitBuckets.end());
    // One commit each in the buckets up to 0.001, up to 0.005 and +Inf, as times of 0.0007, 0.003
    // and 9.0 would leave them. Their sum is the 9.0037 below, and their number the 3. The list
    // needs thirteen entries, one more than the bounds.
    m.commitSeconds.counts = {0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    m.commitSeconds.sum = 9.0037;
    m.commitSeconds.count = 3;
    m.openConnections = 1;
    m.droppedByDeadline = 1;
    m.registersRefused[static_cast<std::size_t>(RegisterRefusal::StoreBusy)] = 2;
    m.registersRefused[static_cast<std::size_t>(RegisterRefusal::StoreSlow)] = 1;
    m.registersRefused[static_cast<std::size_t>(RegisterRefusal::NetworkLimit)] = 2500;
    // One above the threshold, the smallest value for which the running-low gauge must turn to 1.
    m.identifiersUsed = kIdentifiersWarnAbove + 1;
    m.registersWaiting = 7;
    m.storeAway = true;
    m.logLinesDropped = 5;
    m.releasesLoaded = 1;
    return m;
}

// Builds on Counted, so the two snapshots differ only in the figures and a test can run the same
// checks with them on and off.
MetricsSnapshot WithFigures() {
    MetricsSnapshot m = Counted();
    m.figuresEnabled = true;
    m.figuresPending = 4;
    m.figuresWritten = 9;
    m.figuresDropped = 2;
    // Each key is product, version and outcome code. Two rows stand for reports without a name of
    // their own, an unoffered version and an unknown code, which must both be written as "other".
    m.outcomes = {{OutcomeKey{16, 8, 7}, 30},
                  {OutcomeKey{16, 8, 1}, 370},
                  {OutcomeKey{16, kOtherVersion, 5}, 3},
                  {OutcomeKey{17, 2, kOtherOutcomeCode}, 1}};
    // Stored and dropped together make 404, as many as the reports above: 30 + 370 + 3 + 1.
    m.outcomesWritten = 398;
    m.outcomesDropped = 6;
    return m;
}

TEST(ServerMetrics, SnapshotHoldsWhatTheLoopAndTheWriterCounted) {
    ServerMetrics metrics;
    metrics.CountExchange(kCmdPoll, ExchangeEnd::ReleaseOffered);
    metrics.CountExchange(kCmdPoll, ExchangeEnd::ReleaseOffered);
    metrics.CountExchange(kCmdRegister, ExchangeEnd::Granted);
    // A byte that is neither the register nor the poll command, to show that it is still counted
    // and under which command.
    metrics.CountExchange(0x51, ExchangeEnd::Malformed);
    // The three times fall into different buckets, the last beyond every bound. The last commit
    // also stores nothing, so the commits come to 3 while the grants come to 3 + 2 + 0 = 5.
    metrics.CommitDone(0.0007, 3);
    metrics.CommitDone(0.003, 2);
    metrics.CommitDone(9.0, 0);
    metrics.ConnectionOpened();
    metrics.ConnectionOpened();
    metrics.ConnectionClosed();
    metrics.DroppedByDeadline();
    metrics.RegisterRefused(RegisterRefusal::StoreBusy);
    metrics.RegisterRefused(RegisterRefusal::StoreBusy);
    metrics.RegisterRefused(RegisterRefusal::StoreSlow);
    metrics.RegistersWaiting(7);
    metrics.StoreAway(true);
    ReleaseTable releases;
    // Indexing the table creates the entry, so this one line is what makes the number of loaded
    // releases 1.
    releases[16].upgradeVersion = 3;
    metrics.PublishReleases(releases);
    // Taken once everything is counted, and compared as a copy: anything counted after this line
    // would not show in it.
    MetricsSnapshot s = metrics.Snapshot();

    struct Case {
        const char* text;
        std::uint64_t value;
        std::uint64_t expected;
    };
    // The rows that expect 0 matter as much as the others: they show that a count did not land in
    // a neighbouring slot of the same array.
    const Case cases[] = {
        {"polls offered a release", Exchanges(s, ExchangeCommand::Poll, ExchangeEnd::ReleaseOffered), 2},
        {"registers granted", Exchanges(s, ExchangeCommand::Register, ExchangeEnd::Granted), 1},
        {"an unknown command byte counts as other", Exchanges(s, ExchangeCommand::Other, ExchangeEnd::Malformed), 1},
        {"polls without a release", Exchanges(s, ExchangeCommand::Poll, ExchangeEnd::NoRelease), 0},
        {"grants stored over the commits", s.grants, 5},
        {"commits", s.commitSeconds.count, 3},
        {"open: opened less closed", s.openConnections, 1},
        {"dropped by deadline", s.droppedByDeadline, 1},
        {"refused, store busy", s.registersRefused[static_cast<std::size_t>(RegisterRefusal::StoreBusy)], 2},
        {"refused, store away", s.registersRefused[static_cast<std::size_t>(RegisterRefusal::StoreAway)], 0},
        {"refused, store slow", s.registersRefused[static_cast<std::size_t>(RegisterRefusal::StoreSlow)], 1},
        {"registers waiting", s.registersWaiting, 7},
        {"store away", s.storeAway ? 1u : 0u, 1},
        {"releases loaded", s.releasesLoaded, 1},
        {"figures: the admin listener's to set", s.figuresEnabled ? 1u : 0u, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.value, c.expected);
    }
    // The sum was kept in whole nanoseconds and turned back into a double, so it is compared
    // within a tolerance and not for equality.
    EXPECT_NEAR(s.commitSeconds.sum, 9.0037, 1e-9);
    // The value is the clock's at the time of publishing, so the test can only tell that it was
    // set.
    EXPECT_NE(s.lastReloadUnixSeconds, 0u);
}

// Covers the three states a release can be in: no ramp, a ramp that climbs and a ramp that is
// halted. The first must be missing from the map, not present as false.
TEST(ServerMetrics, SnapshotTellsEachRampHaltedOrNot) {
    ServerMetrics metrics;
    ReleaseTable releases;
    releases[15].upgradeVersion = 3;  // no ramp: no series
    releases[16].ramp = Ramp{};
    releases[16].ramp->steps = {1, 100};
    // Copied before the next line halts the ramp of 17, so the two releases differ in that flag
    // alone, and 16 must stay unhalted.
    releases[17] = releases[16];
    releases[17].ramp->halted = true;
    metrics.PublishReleases(releases);
    EXPECT_EQ(metrics.Snapshot().rampsHalted, (std::map<std::uint8_t, bool>{{16, false}, {17, true}}));
}

TEST(LatencyHistogram, CountsATimeInTheFirstBucketWhoseBoundItDoesNotExceed) {
    struct Case {
        const char* text;
        double seconds;
        std::size_t bucket;  // kCommitBuckets.size(): +Inf
    };
    // The rows on a bound decide between "up to" and "below" it: 0.001 belongs to the bucket of
    // 0.001, index 1, not to the next one. The value 0.0 shows that the first bucket has no lower
    // limit.
    const Case cases[] = {
        {"no time at all", 0.0, 0},
        {"on the first bound", 0.0005, 0},
        {"just above it", 0.0007, 1},
        {"on a bound", 0.001, 1},
        {"between bounds", 0.003, 3},
        {"on the last bound", 2.5, kCommitBuckets.size() - 1},
        {"beyond every bound", 9.0, kCommitBuckets.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A new histogram for each row, so that exactly one slot may hold a 1 and the whole list
        // of counts can be compared at once.
        LatencyHistogram histogram;
        histogram.Observe(c.seconds);
        const HistogramSnapshot s = histogram.Snapshot();
        EXPECT_EQ(s.bounds, std::vector<double>(kCommitBuckets.begin(), kCommitBuckets.end()));
        std::vector<std::uint64_t> expected(kCommitBuckets.size() + 1, 0);
        expected[c.bucket] = 1;
        EXPECT_EQ(s.counts, expected);
        EXPECT_EQ(s.count, 1u);
        EXPECT_NEAR(s.sum, c.seconds, 1e-9);
    }
}

// Looks for whole pieces of the text in four situations. Pieces that must be absent are checked
// too, since a family left out carries a meaning that a 0 would hide.
TEST(RenderPrometheus, WritesEverySeries) {
    struct Case {
        const char* text;
        MetricsSnapshot metrics;
        std::vector<const char*> present;
        std::vector<const char*> absent;
    };
    // Most expected samples begin and end with a line break, so that they match a full line:
    // without the last one, a value of 2 would also be found in 2500. Where a TYPE line and its
    // sample form one piece, they must follow each other directly.
    const Case cases[] = {
        {"figures off",
         Counted(),
         {
             "# HELP mivora_exchanges_total ",
             "# TYPE mivora_exchanges_total counter\n",
             "\nmivora_exchanges_total{command=\"poll\",outcome=\"release-offered\"} 2\n",
             "\nmivora_exchanges_total{command=\"register\",outcome=\"granted\"} 1\n",
             "\nmivora_exchanges_total{command=\"other\",outcome=\"malformed\"} 1\n",
             "\nmivora_exchanges_total{command=\"poll\",outcome=\"no-release\"} 0\n",
             "\nmivora_grants_total 5\n",
             "# TYPE mivora_grant_commit_seconds histogram\n",
             "\nmivora_grant_commit_seconds_sum 9.0037\n",
             "\nmivora_grant_commit_seconds_count 3\n",
             "# TYPE mivora_open_connections gauge\nmivora_open_connections 1\n",
             "\nmivora_requests_dropped_by_deadline_total 1\n",
             "\nmivora_registers_refused_total{reason=\"store_busy\"} 2\n",
             "\nmivora_registers_refused_total{reason=\"store_away\"} 0\n",
             "\nmivora_registers_refused_total{reason=\"store_slow\"} 1\n",
             "\nmivora_registers_refused_total{reason=\"network_limit\"} 2500\n",
             "# TYPE mivora_registers_waiting gauge\nmivora_registers_waiting 7\n",
             "# TYPE mivora_identifiers_used gauge\nmivora_identifiers_used 1073741825\n",
             "# TYPE mivora_identifiers_running_low gauge\nmivora_identifiers_running_low 1\n",
             "# TYPE mivora_grant_store_away gauge\nmivora_grant_store_away 1\n",
             "\nmivora_log_lines_dropped_total 5\n",
             "\nmivora_releases_loaded 1\n",
             "\nmivora_figures_enabled 0\n",
         },
         {
             // A pair no exchange ends in is left out rather than written as 0.
             "command=\"register\",outcome=\"release-offered\"",
             "mivora_figures_pending_installations",
             "mivora_figures_written_total",
             "mivora_figures_dropped_total",
             "mivora_upgrade_outcomes",
             "mivora_rollout_halted",
         }},
        {"figures on",
         WithFigures(),
         {
             "\nmivora_figures_enabled 1\n",
             "# TYPE mivora_figures_pending_installations gauge\nmivora_figures_pending_installations 4\n",
             "# TYPE mivora_figures_written_total counter\nmivora_figures_written_total 9\n",
             "# TYPE mivora_figures_dropped_total counter\nmivora_figures_dropped_total 2\n",
             "# TYPE mivora_upgrade_outcomes_total counter\n",
             "\nmivora_upgrade_outcomes_total{product=\"16\",version=\"8\",outcome=\"refused_file\"} 30\n",
             "\nmivora_upgrade_outcomes_total{product=\"16\",version=\"8\",outcome=\"upgraded\"} 370\n",
             "\nmivora_upgrade_outcomes_total{product=\"16\",version=\"other\",outcome=\"download_failed\"} 3\n",
             "\nmivora_upgrade_outcomes_total{product=\"17\",version=\"2\",outcome=\"other\"} 1\n",
             "# TYPE mivora_upgrade_outcomes_written_total counter\nmivora_upgrade_outcomes_written_total 398\n",
             "# TYPE mivora_upgrade_outcomes_dropped_total counter\nmivora_upgrade_outcomes_dropped_total 6\n",
         },
         {}},
        {"ramps",
         [] {
             // Only the ramps are filled in; the other fields keep their defaults, so this case
             // shows the ramp family on its own.
             MetricsSnapshot m;
             m.rampsHalted = {{16, true}, {17, false}};
             return m;
         }(),
         {
             "# TYPE mivora_rollout_halted gauge\n",
             "\nmivora_rollout_halted{product=\"16\"} 1\n",
             "\nmivora_rollout_halted{product=\"17\"} 0\n",
         },
         {}},
        {"nothing counted yet",
         MetricsSnapshot{},
         {
             "\nmivora_exchanges_total{command=\"register\",outcome=\"granted\"} 0\n",
             "\nmivora_grant_commit_seconds_sum 0\n",
             "\nmivora_grant_commit_seconds_count 0\n",
             "\nmivora_grant_store_away 0\n",
             "\nmivora_releases_last_reload_timestamp_seconds 0\n",
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = RenderPrometheus(c.metrics);
        // The complete text is printed with a missing piece, because the line that came out
        // instead is usually what explains the failure.
        for (const char* line : c.present) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        for (const char* part : c.absent) EXPECT_EQ(text.find(part), std::string::npos) << part;
    }
}

// What a scraper needs of the text format, whatever the values.
TEST(RenderPrometheus, IntroducesEveryFamilyAndNamesCountersTotal) {
    // Both variants are walked line by line, so a family added later is checked without being
    // named here.
    for (const MetricsSnapshot& metrics : {Counted(), WithFigures()}) {
        SCOPED_TRACE(metrics.figuresEnabled ? "figures on" : "figures off");
        const std::string text = RenderPrometheus(metrics);
        std::size_t at = 0;
        while (at < text.size()) {
            // The walk counts on the text ending in a line break. Without one, end would be npos,
            // and end + 1 would wrap to 0 and start the walk over.
            const std::size_t end = text.find('\n', at);
            const std::string line = text.substr(at, end - at);
            at = end + 1;
            // The ending " counter" is 8 characters long, and the 6 before it, from 14 before the
            // end, must be "_total": by Prometheus convention a counter's name ends so.
            if (line.rfind("# TYPE ", 0) == 0 && line.substr(line.size() - 8) == " counter") {
                EXPECT_EQ(line.substr(line.size() - 14, 6), "_total") << line;
            }
            if (line[0] == '#') continue;
            // The family name ends at the brace that opens the labels or, without labels, at the
            // space before the value.
            const std::string family = line.substr(0, line.find_first_of("{ "));
            // A histogram's samples carry a suffix that its TYPE line does not have. Cutting at
            // the last underscore turns mivora_grant_commit_seconds_bucket into
            // mivora_grant_commit_seconds, and the same works for _sum and _count. The cut name is
            // accepted only as a histogram, so another type cannot pass by its prefix.
            const bool introduced =
                text.find("# TYPE " + family + " ") != std::string::npos ||
                text.find("# TYPE " + family.substr(0, family.rfind('_')) + " histogram") != std::string::npos;
            EXPECT_TRUE(introduced) << line;
        }
    }
}

// The bounds are written in the shortest form that reads back as the very doubles counted against, not
// with the binary value's tail. Each bucket counts the commits up to its bound, and +Inf all of them.
TEST(RenderPrometheus, WritesTheCommitBucketsCumulativelyInOrder) {
    struct Case {
        const char* bound;
        std::uint64_t cumulative;
    };
    // Follows from the counts in Counted: the total rises to 1 at 0.001, to 2 at 0.005, and to 3
    // only at +Inf. The bound 1.0 is expected as "1", its shortest form.
    const Case cases[] = {
        {"0.0005", 0}, {"0.001", 1}, {"0.0025", 1}, {"0.005", 2}, {"0.01", 2}, {"0.025", 2}, {"0.05", 2},
        {"0.1", 2},    {"0.25", 2},  {"0.5", 2},    {"1", 2},     {"2.5", 2},  {"+Inf", 3},
    };
    const std::string text = RenderPrometheus(Counted());
    std::size_t previous = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bound);
        const std::string line = std::string("\nmivora_grant_commit_seconds_bucket{le=\"") + c.bound + "\"} " +
                                 std::to_string(c.cumulative) + "\n";
        const std::size_t at = text.find(line);
        // Ends the test at the first missing line, because the order check below needs a real
        // position and would only report a second, misleading failure.
        ASSERT_NE(at, std::string::npos) << text;
        // Each bucket must stand later in the text than the one before it. The first passes
        // against 0, since the header lines come before it.
        EXPECT_GT(at, previous);
        previous = at;
    }
    // The loop above finds the buckets it knows; counting every "_bucket{" in the text also
    // catches one too many, or one written twice.
    std::size_t buckets = 0;
    for (std::size_t at = text.find("_bucket{"); at != std::string::npos; at = text.find("_bucket{", at + 1)) ++buckets;
    EXPECT_EQ(buckets, std::size(cases));
}

}  // namespace
}  // namespace mivora
