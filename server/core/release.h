// What the server offers to installations: one published release per product number.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "server/core/mirrors.h"
#include "server/core/ramp.h"

namespace mivora {

struct Release {
    std::uint16_t upgradeVersion = 0;
    std::uint16_t exampleVersion = 0;
    // Bit 0x10 asks the launcher to prompt the user; any nonzero mode also makes it take the reply
    // when the installation already has this upgrade.
    std::uint8_t updateMode = 0;
    std::array<std::uint8_t, 4> ftpAddress{};  // IPv4, first dotted part first
    std::uint16_t ftpPort = 21;
    // Every FTP server the release is offered from, the first of them also in ftpAddress and ftpPort;
    // empty when the release names only that one (MirrorsOf gives it as a mirror then).
    std::vector<Mirror> mirrors;
    // What the mirrors must hold to be offered; unknown: offered unchecked.
    PublishedFolder folder;
    // The share of installations offered this release, 0 to 100 (server/core/rollout.h says which ones),
    // and the installations offered it whatever the share, sorted and without duplicates.
    std::uint8_t rolloutPercent = 100;
    std::vector<std::uint32_t> testers;
    // What installations outside the rollout are offered while rolloutPercent is below 100: the product's
    // last release that every installation was offered, so that those far behind still move up to it.
    // Empty when there is none: they hear "nothing new". Shared, never changed once made.
    std::shared_ptr<const Release> fallback;
    // When set, the share climbs through the ramp's steps by itself and rolloutPercent is not used.
    std::optional<Ramp> ramp;

    bool operator==(const Release& o) const {
        return upgradeVersion == o.upgradeVersion && exampleVersion == o.exampleVersion && updateMode == o.updateMode &&
               ftpAddress == o.ftpAddress && ftpPort == o.ftpPort && mirrors == o.mirrors && folder == o.folder &&
               rolloutPercent == o.rolloutPercent && testers == o.testers &&
               (fallback == o.fallback || (fallback && o.fallback && *fallback == *o.fallback)) && ramp == o.ramp;
    }
};

// The release's mirrors, in the order published; never empty.
inline std::vector<Mirror> MirrorsOf(const Release& release) {
    if (!release.mirrors.empty()) return release.mirrors;
    return {Mirror{release.ftpAddress, release.ftpPort, 1}};
}

// Sets the mirrors and the single-server fields from the first of them; `mirrors` is not empty.
inline void SetMirrors(Release& release, std::vector<Mirror> mirrors) {
    release.ftpAddress = mirrors.front().address;
    release.ftpPort = mirrors.front().port;
    release.mirrors = std::move(mirrors);
}

// Keyed by the product number the launcher sends in byte 3 of its request.
using ReleaseTable = std::map<std::uint8_t, Release>;

// A maker's change to what is published for one product.
struct ReleaseChange {
    enum class Kind {
        Publish,   // `release` replaces the product's release
        Rollout,   // only the share and, when testersGiven, the testers of the product's release
        Halt,      // the product's ramp stops where it is
        Resume,    // the product's halted ramp goes on
        Withdraw,  // the product gets nothing any more
    };
    Kind kind = Kind::Publish;
    std::uint8_t product = 0;
    Release release;
    bool percentGiven = false;  // Rollout: release.rolloutPercent is the new share
    bool testersGiven = false;  // Rollout: release.testers are the new testers
};

}  // namespace mivora
