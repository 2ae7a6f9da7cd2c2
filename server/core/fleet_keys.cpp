#include "server/core/fleet_keys.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <utility>

namespace mivora {

bool OpenSslHmacSha256::Compute(const std::uint8_t* key, std::size_t keySize, const std::uint8_t* data,
                                std::size_t dataSize, HmacSha256Digest& digest) {
    unsigned int length = 0;
    return HMAC(EVP_sha256(), key, static_cast<int>(keySize), data, dataSize, digest.data(), &length) != nullptr &&
           length == digest.size();
}

FleetKeys::FleetKeys(FleetKey current, std::optional<FleetKey> previous)
    : m_current(std::move(current)), m_previous(std::move(previous)) {
    // The same epoch twice would leave a mark checked under one key only, at random.
    if (m_previous && m_previous->epoch == m_current->epoch) m_previous.reset();
}

bool FleetKeys::SecretFor(std::uint32_t identifier, InstallationSecret& secret) {
    if (!m_current || identifier == 0) return false;
    return DeriveInstallationSecret(m_hmac, m_current->bytes.data(), m_current->bytes.size(), identifier, secret);
}

PollStanding FleetKeys::Judge(const Packet& poll) {
    if (IsUnmarked(poll)) return PollStanding::Unmarked;
    // Without a key no secret was ever handed out here, so nothing can be checked: the poll counts as
    // one from a launcher without a secret, no more.
    if (!m_current) return PollStanding::Unmarked;
    const std::uint32_t identifier = BigEndian32(&poll[8]);
    if (identifier == 0) return PollStanding::Forged;
    const std::uint8_t epoch = poll[kPollKeyEpochOffset];
    const FleetKey* key = nullptr;
    if (epoch == m_current->epoch) {
        key = &*m_current;
    } else if (m_previous && epoch == m_previous->epoch) {
        key = &*m_previous;
    } else {
        return PollStanding::Forged;
    }
    InstallationSecret secret{};
    if (!DeriveInstallationSecret(m_hmac, key->bytes.data(), key->bytes.size(), identifier, secret)) {
        return PollStanding::Forged;
    }
    return PollMarkMatches(m_hmac, secret, poll) ? PollStanding::Verified : PollStanding::Forged;
}

}  // namespace mivora
