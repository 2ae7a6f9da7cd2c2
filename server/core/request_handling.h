// The server's answer to one request, decided without any I/O so that it can be tested as a table.
//
// The caller owns the socket and the database: it reads 32 bytes, calls HandleRequest, and either
// closes the connection (no reply) or sends the reply. A granted identifier must reach the disk before
// its reply leaves; HandleRequest only says which identifier that is.
#pragma once

#include <cstdint>
#include <optional>

#include "server/core/release.h"
#include "wire/packet.h"

namespace mivora {

// Hands out installation identifiers. Never returns 0 (the launcher reads 0 as "none yet") and never
// returns the same value twice; nullopt once the 32-bit range is used up.
class IdentifierSource {
public:
    virtual ~IdentifierSource() = default;
    virtual std::optional<std::uint32_t> NextIdentifier() = 0;
};

enum class Outcome : std::uint8_t {
    Malformed,            // bad marker, length, checksum or command: closed without a reply
    IdentifierGranted,    // "A" with a fresh identifier
    IdentifiersUsedUp,    // "A" with the grant flag cleared
    ReleaseOffered,       // "Q" with the published release
    NoReleaseForProduct,  // "a": nothing for this product
    FallbackOffered,      // "Q" with the product's last full release: the installation is outside the rollout
    NotInRollout,         // "a": outside the rollout, and no earlier full release to offer instead
};

const char* OutcomeName(Outcome outcome);

struct HandledRequest {
    Outcome outcome = Outcome::Malformed;
    std::optional<Packet> reply;   // empty: close the connection without a reply
    std::uint8_t command = 0;      // byte 1 as received, for the log
    std::uint8_t product = 0;      // byte 3 as received, for the log
    std::uint32_t identifier = 0;  // granted (register) or presented (poll)
};

HandledRequest HandleRequest(const Packet& request, const ReleaseTable& releases, IdentifierSource& identifiers);

// Counts up from a starting point; used by the server with the first identifier after the highest one
// already on disk.
class SequentialIdentifiers final : public IdentifierSource {
public:
    explicit SequentialIdentifiers(std::uint32_t first) : m_next(first == 0 ? 1 : first), m_usedUp(false) {}
    static SequentialIdentifiers After(std::uint32_t highestGranted);
    std::optional<std::uint32_t> NextIdentifier() override;

private:
    std::uint32_t m_next;
    bool m_usedUp;
};

}  // namespace mivora
