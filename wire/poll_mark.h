// The installation's secret and the mark it puts on every poll, so that a report counts only when the
// installation it names sent it.
//
// The secret is HMAC-SHA-256 under the fleet key over a fixed label and the identifier, cut to 16 bytes:
// any server of the fleet that holds the key checks a mark without looking anything up. The mark is
// HMAC-SHA-256 under the secret over the poll's bytes 0 to 24, cut to 6 bytes (wire/packet.h's table).
// The hashing is the caller's (CryptoAPI in the launcher, OpenSSL in the server): these functions only
// say what is hashed. Plain data: no I/O here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "wire/packet.h"

namespace mivora {

using HmacSha256Digest = std::array<std::uint8_t, 32>;
using InstallationSecret = std::array<std::uint8_t, kInstallationSecretSize>;
using PollMark = std::array<std::uint8_t, kPollMarkSize>;

// HMAC-SHA-256 of `data` under `key`; false when it could not be made.
class HmacSha256 {
public:
    virtual ~HmacSha256() = default;
    virtual bool Compute(const std::uint8_t* key, std::size_t keySize, const std::uint8_t* data, std::size_t dataSize,
                         HmacSha256Digest& digest) = 0;
};

// What the fleet key's HMAC runs over ahead of the identifier (4 bytes, big-endian): a secret made for
// anything else under the same key can never be taken for an installation's.
constexpr char kInstallationSecretLabel[] = "mivora installation secret";

// All zero means "no secret": a server without a fleet key, or one that handed none.
bool IsNoSecret(const InstallationSecret& secret);

// The secret of installation `identifier` under `fleetKey`; false when the HMAC failed.
bool DeriveInstallationSecret(HmacSha256& hmac, const std::uint8_t* fleetKey, std::size_t fleetKeySize,
                              std::uint32_t identifier, InstallationSecret& secret);

// The mark of `poll` (its bytes 0 to 24) under `secret`; false when the HMAC failed.
bool ComputePollMark(HmacSha256& hmac, const InstallationSecret& secret, const Packet& poll, PollMark& mark);

// Puts the mark in bytes 25 to 30 and seals the frame again; false (poll unchanged) when the HMAC failed.
bool MarkPoll(HmacSha256& hmac, const InstallationSecret& secret, Packet& poll);

// The poll's bytes 25 to 30 are all zero: sent by a launcher that holds no secret.
bool IsUnmarked(const Packet& poll);

// True when the poll's mark is the one `secret` makes; compared in constant time.
bool PollMarkMatches(HmacSha256& hmac, const InstallationSecret& secret, const Packet& poll);

}  // namespace mivora
