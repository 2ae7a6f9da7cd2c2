// Sightings as the exchange makes them, for the tests of the figures' arithmetic and of the stores.
#pragma once

#include <cstdint>

#include "server/core/figures.h"

namespace mivora {

// A poll reporting upgrade `upgrade`, seen at `at`.
inline Sighting Poll(std::uint16_t upgrade, std::int64_t at, std::uint8_t product = 16) {
    Sighting s;
    s.product = product;
    s.clientVersion = {1, 0, 0, 1};
    s.hasUpgradeVersion = true;
    s.upgradeVersion = upgrade;
    s.firstSeen = s.lastSeen = at;
    return s;
}

// A register from an installation on the OS code `os`, seen at `at`.
inline Sighting Register(std::uint8_t os, std::int64_t at) {
    Sighting s;
    s.product = 16;
    s.clientVersion = {1, 0, 0, 0};
    s.hasOsCode = true;
    s.osCode = os;
    s.firstSeen = s.lastSeen = at;
    return s;
}

}  // namespace mivora
