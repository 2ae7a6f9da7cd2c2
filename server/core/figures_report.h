// The adoption figures as read from the database, and their plain-text form (`mivora-updated stats`,
// and /stats on the admin listener).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/core/release.h"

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

struct FiguresReport {
    std::int64_t now = 0;  // unix seconds
    ActiveCounts total;
    std::vector<VersionFigures> byVersion;  // by product, then upgrade version
    std::vector<OsFigures> byOs;            // by OS code
    std::vector<RolloutFigures> rollouts;   // by product
    std::vector<DayFigures> days;           // the last 30 days, oldest first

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

// Aligned plain text, as `mivora-updated stats` prints it.
std::string RenderStatsText(const FiguresReport& report);

}  // namespace mivora
