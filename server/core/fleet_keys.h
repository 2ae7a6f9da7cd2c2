// The fleet key: what every server of a fleet holds alike, so that each hands new installations their
// secret and checks any installation's mark without asking the database (wire/poll_mark.h).
//
// A key has an epoch, the byte the launcher sends back in its polls. To replace the key, the operator
// makes the old one the previous key and gives a new one a new epoch: the servers check marks made under
// either, and the installations keep their secrets until they register anew.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "wire/packet.h"
#include "wire/poll_mark.h"

namespace mivora {

struct FleetKey {
    std::uint8_t epoch = 0;
    std::vector<std::uint8_t> bytes;
};

// HMAC-SHA-256 by OpenSSL.
class OpenSslHmacSha256 final : public HmacSha256 {
public:
    bool Compute(const std::uint8_t* key, std::size_t keySize, const std::uint8_t* data, std::size_t dataSize,
                 HmacSha256Digest& digest) override;
};

// What a poll's mark says about it.
enum class PollStanding : std::uint8_t {
    Unmarked,  // no mark: a launcher that holds no secret (made before secrets, or this server has no key)
    Verified,  // the mark checks out under the current or the previous key
    Forged,    // a mark that does not check out, an unknown epoch, or identifier 0
};

class FleetKeys {
public:
    FleetKeys() = default;  // none: no secrets handed out, every poll taken as unmarked
    FleetKeys(FleetKey current, std::optional<FleetKey> previous);

    bool Empty() const { return !m_current; }
    std::uint8_t CurrentEpoch() const { return m_current ? m_current->epoch : 0; }

    // The secret of a newly granted installation under the current key; false without a key.
    bool SecretFor(std::uint32_t identifier, InstallationSecret& secret);

    PollStanding Judge(const Packet& poll);

private:
    std::optional<FleetKey> m_current;
    std::optional<FleetKey> m_previous;
    OpenSslHmacSha256 m_hmac;
};

}  // namespace mivora
