// The adoption figures as read from the database, and their plain-text form (`mivora-updated stats`,
// and /stats on the admin listener).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/core/release.h"
#include "wire/outcome.h"

namespace mivora {

// Installations last heard from within 1, 7 and 30 days.
struct ActiveCounts {
    std::uint64_t day = 0;
    std::uint64_t week = 0;
    std::uint64_t month = 0;
};

struct VersionFigures {
    std::uint8_t product = 0;
    bool hasUpgradeVersion = false;  // false: registered, not polled yet
    std::uint16_t upgradeVersion = 0;
    ActiveCounts active;
};

struct OsFigures {
    std::uint8_t osCode = 0;
    ActiveCounts active;
};

// The rollout of a product's published release among the installations active within 30 days.
struct RolloutFigures {
    std::uint8_t product = 0;
    Release release;
    std::uint64_t active = 0;   // active installations of the product
    std::uint64_t offered = 0;  // of those, offered the release
    std::uint64_t updated = 0;  // of those offered, reporting its upgrade version
};

// Installations of a product heard from on one UTC day, under the upgrade version they reported last
// that day.
struct DayFigures {
    std::int64_t day = 0;  // days since 1970-01-01
    std::uint8_t product = 0;
    std::uint16_t upgradeVersion = 0;
    std::uint64_t installations = 0;
};

// The version under which reports about a version the server never offered are counted, and the code
// under which outcomes it does not know are counted (above every code a launcher sends today).
constexpr std::int32_t kOtherVersion = -1;
constexpr std::uint8_t kOtherOutcomeCode = 255;

// Reports of one outcome about one upgrade version of a product, since the figures began.
struct OutcomeFigures {
    std::uint8_t product = 0;
    std::int32_t upgradeVersion = 0;  // or kOtherVersion
    std::uint8_t code = 0;            // an UpgradeOutcome, or kOtherOutcomeCode
    std::uint64_t reports = 0;
};

struct FiguresReport {
    std::int64_t now = 0;  // unix seconds
    ActiveCounts total;
    std::vector<VersionFigures> byVersion;  // by product, then upgrade version
    std::vector<OsFigures> byOs;            // by OS code
    std::vector<RolloutFigures> rollouts;   // by product
    std::vector<DayFigures> days;           // the last 30 days, oldest first
    std::vector<OutcomeFigures> outcomes;   // by product, upgrade version (kOtherVersion first), code

    // Adds one version's row, and its installations to the total.
    void AddVersion(const VersionFigures& version) {
        total.day += version.active.day;
        total.week += version.active.week;
        total.month += version.active.month;
        byVersion.push_back(version);
    }
};

// The Windows edition an OS code stands for ("Windows 7"), or "code N" for one the launcher never sends.
std::string OsName(std::uint8_t code);

// "2024-05-17" for a day number.
std::string DayText(std::int64_t day);

// What became of the upgrade attempts of one release, as its installations reported them.
struct ReleaseOutcomes {
    std::uint8_t product = 0;
    std::int32_t upgradeVersion = 0;  // or kOtherVersion
    std::uint64_t reports = 0;
    std::vector<OutcomeFigures> outcomes;  // most reports first; a tie by code
    // The failure reported most often (a tie goes to the lower code); 0 reports when none failed.
    std::uint8_t commonestFailure = 0;
    std::uint64_t commonestFailureReports = 0;
};

// The releases whose outcomes the page and `stats` show: per product its kRecentReleases highest upgrade
// versions with reports, newest first, then the reports about versions never offered. Products in order.
constexpr std::size_t kRecentReleases = 5;
std::vector<ReleaseOutcomes> RecentReleaseOutcomes(const std::vector<OutcomeFigures>& outcomes);

// "8" or "other".
std::string OutcomeVersionText(std::int32_t upgradeVersion);

// "7.2 %": one decimal, for a share of `part` in `whole` (which is not 0).
std::string ShareText(std::uint64_t part, std::uint64_t whole);

// "7.2 % of 412 reports: a file did not match the manifest", or "no failure among 412 reports".
std::string CommonestFailureText(const ReleaseOutcomes& release);

// Aligned plain text, as `mivora-updated stats` prints it.
std::string RenderStatsText(const FiguresReport& report);

}  // namespace mivora
