// Who is offered a release while it is rolled out to a share of the installations.
//
// Every installation has a place in each release's rollout, drawn from a stable hash of its
// identifier, the product and the upgrade version: the same on every server and after every restart,
// and different for each release, so that the same installations are not always the first. An
// installation is offered the release when it is one of the release's testers, or when its place is
// below the release's percentage; raising the percentage therefore only ever adds installations.
#pragma once

#include <cstdint>
#include <memory>

#include "server/core/release.h"

namespace mivora {

// Places run from 0 to kRolloutPlaces - 1; a percentage p offers the places below p * kRolloutPlaces / 100.
inline constexpr std::uint32_t kRolloutPlaces = 10000;

std::uint32_t RolloutPlace(std::uint32_t identifier, std::uint8_t product, std::uint16_t upgradeVersion);

// The share offered at `now` (unix seconds): the ramp's step, or the fixed percentage.
std::uint8_t OfferedPercent(const Release& release, std::int64_t now);

// True when the installation is offered `release` of `product` at `now`. A release at 100 % is offered to
// every installation, also to one without an identifier yet (0); below that, identifier 0 is offered
// nothing of it, and 0 % offers it to the testers alone.
bool IsInRollout(const Release& release, std::uint8_t product, std::uint32_t identifier, std::int64_t now);
// The same at the current time.
bool IsInRollout(const Release& release, std::uint8_t product, std::uint32_t identifier);

// What installations outside the rollout of `next` are offered once it replaces `previous` (null when the
// product had nothing published): the last release that was at 100 % when the next one came. A release
// lowered again before it was replaced was taken back, so the one before it stays; publishing the same
// upgrade version again changes that release and keeps its fallback. A fallback that is not older than
// `next` is dropped: launchers take only a newer upgrade. A ramping `previous` counts as full when it
// offers 100 % at `now`.
std::shared_ptr<const Release> FallbackAfter(const Release* previous, const Release& next, std::int64_t now = 0);

}  // namespace mivora
