// The server's answer to one request, decided without any I/O so that it can be tested as a table.
//
// The caller owns the socket and the database: it reads 32 bytes, calls HandleRequest, and either
// closes the connection (no reply) or sends the reply. A granted identifier must reach the disk before
// its reply leaves, so a register is answered only once the store has committed its grant, with the
// identifier the store drew in that commit.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "server/core/fleet_keys.h"
#include "server/core/mirror_states.h"
#include "server/core/release.h"
#include "wire/packet.h"

namespace mivora {

enum class Outcome : std::uint8_t {
    Malformed,            // bad marker, length, checksum or command: closed without a reply
    GrantNeeded,          // a register: answered once the store has committed a grant (AnswerGrant)
    IdentifierGranted,    // "A" with a fresh identifier
    IdentifiersUsedUp,    // "A" with the grant flag cleared
    ReleaseOffered,       // "Q" with the published release
    NoReleaseForProduct,  // "a": nothing for this product
    FallbackOffered,      // "Q" with the product's last full release: the installation is outside the rollout
    NotInRollout,         // "a": outside the rollout, and no earlier full release to offer instead
    NoReadyMirror,        // "a": what it would be offered has no mirror it may be sent to
};

const char* OutcomeName(Outcome outcome);

struct HandledRequest {
    Outcome outcome = Outcome::Malformed;
    std::optional<Packet> reply;   // empty: close the connection without a reply
    std::uint8_t command = 0;      // byte 1 as received, for the log
    std::uint8_t product = 0;      // byte 3 as received, for the log
    std::uint32_t identifier = 0;  // granted (register) or presented (poll)
    // A poll's mark (fleet_keys.h): a forged one is answered as any poll but counts for nothing.
    PollStanding standing = PollStanding::Unmarked;
    // The poll reports an outcome about the release its product has now, and that release is offered to
    // this installation (its ramp's share or its testers): only such a report is a vote on the release.
    bool reportsOnOffer = false;
    std::array<std::uint8_t, 4> mirror{};  // the FTP server a "Q" sends the installation to
};

// `keys` checks a poll's mark; without keys (nullptr) every poll is taken as unmarked. A poll is sent to
// a mirror of what it is offered that `mirrors` says may be offered, chosen per installation; one
// flagged as moving on is never sent back to the mirror it names. When the release has no such mirror
// it is offered as if it were not published: its fallback, or "nothing new".
HandledRequest HandleRequest(const Packet& request, const ReleaseTable& releases, FleetKeys* keys = nullptr,
                             const MirrorStates& mirrors = MirrorStates());
inline HandledRequest HandleRequest(const Packet& request, const ReleaseTable& releases, const MirrorStates& mirrors) {
    return HandleRequest(request, releases, nullptr, mirrors);
}

// The answer to a register whose grant the store committed: `identifier` is the one it drew, 0 when
// the identifiers are used up. With `keys`, the reply hands the installation its secret.
void AnswerGrant(HandledRequest& handled, std::uint32_t identifier, FleetKeys* keys = nullptr);

}  // namespace mivora
