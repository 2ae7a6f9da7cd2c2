/*
 * Decides whether an installation gets a release, and what the others get in its place.
 * IsInRollout takes the percentage in force from OfferedPercent, settles the cases that need no
 * hash and then compares RolloutPlace with that share. FallbackAfter asks OfferedPercent too, to
 * judge whether a replaced release was full. Nothing here keeps state between calls.
 */
#include "server/core/rollout.h"

#include <algorithm>
#include <ctime>
#include <utility>

namespace mivora {

std::uint32_t RolloutPlace(std::uint32_t identifier, std::uint8_t product, std::uint16_t upgradeVersion) {
    // SplitMix64's finalizer over the three fields packed into one word: every input bit moves about
    // half of the output bits, so consecutive identifiers land in unrelated places.
    std::uint64_t x = static_cast<std::uint64_t>(identifier) | (static_cast<std::uint64_t>(product) << 32) |
                      (static_cast<std::uint64_t>(upgradeVersion) << 40);
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return static_cast<std::uint32_t>(x % kRolloutPlaces);
}

std::uint8_t OfferedPercent(const Release& release, std::int64_t now) {
    return release.ramp ? RampShare(*release.ramp, now) : release.rolloutPercent;
}

bool IsInRollout(const Release& release, std::uint8_t product, std::uint32_t identifier) {
    return IsInRollout(release, product, identifier, static_cast<std::int64_t>(std::time(nullptr)));
}

bool IsInRollout(const Release& release, std::uint8_t product, std::uint32_t identifier, std::int64_t now) {
    const std::uint32_t percent = OfferedPercent(release, now);
    if (percent >= 100) return true;
    if (identifier == 0) return false;
    // The binary search needs the testers in ascending order; in an unsorted list it could miss
    // one.
    if (std::binary_search(release.testers.begin(), release.testers.end(), identifier)) return true;
    // At 10 % the bound is 10 * 10000 / 100 = 1000, so places 0 to 999 are in.
    return RolloutPlace(identifier, product, release.upgradeVersion) < percent * kRolloutPlaces / 100;
}

std::shared_ptr<const Release> FallbackAfter(const Release* previous, const Release& next, std::int64_t now) {
    if (previous == nullptr) return nullptr;
    std::shared_ptr<const Release> fallback = previous->fallback;
    if (previous->upgradeVersion != next.upgradeVersion && OfferedPercent(*previous, now) >= 100) {
        Release full = *previous;
        full.testers.clear();
        full.ramp.reset();
        // Without this, each full release would keep the one before it alive, in an ever longer
        // chain.
        full.fallback = nullptr;
        fallback = std::make_shared<const Release>(std::move(full));
    }
    if (fallback && fallback->upgradeVersion >= next.upgradeVersion) return nullptr;
    return fallback;
}

}  // namespace mivora
