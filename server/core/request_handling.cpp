#include "server/core/request_handling.h"

#include <limits>

#include "server/core/rollout.h"

namespace mivora {

const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::Malformed: return "malformed";
        case Outcome::IdentifierGranted: return "granted";
        case Outcome::IdentifiersUsedUp: return "refused-ids-used-up";
        case Outcome::ReleaseOffered: return "release-offered";
        case Outcome::NoReleaseForProduct: return "no-release";
        case Outcome::FallbackOffered: return "fallback-offered";
        case Outcome::NotInRollout: return "not-in-rollout";
    }
    return "unknown";
}

HandledRequest HandleRequest(const Packet& request, const ReleaseTable& releases, IdentifierSource& identifiers) {
    HandledRequest handled;
    handled.command = request[1];
    handled.product = request[3];
    if (!IsValidRequest(request)) return handled;

    if (request[1] == kCmdRegister) {
        // Identifiers belong to installations, not to releases: an installation of a product that has
        // nothing published yet still gets one, so that its later polls can be told apart.
        const std::optional<std::uint32_t> id = identifiers.NextIdentifier();
        if (!id) {
            handled.outcome = Outcome::IdentifiersUsedUp;
            handled.reply = BuildUidReply(false, 0);
            return handled;
        }
        handled.outcome = Outcome::IdentifierGranted;
        handled.identifier = *id;
        handled.reply = BuildUidReply(true, *id);
        return handled;
    }

    const PollRequest poll = ParsePollRequest(request);
    handled.identifier = poll.uid;
    const auto found = releases.find(poll.productId);
    if (found == releases.end()) {
        // A plain acknowledgement is what the launcher reads as "nothing changed": it keeps its settings
        // and carries on as when it is up to date. Closing instead would look to it (and in its log) like
        // a broken server, and a "Q" would have to invent versions and an FTP address.
        handled.outcome = Outcome::NoReleaseForProduct;
        handled.reply = BuildAckReply();
        return handled;
    }
    const Release* offered = &found->second;
    handled.outcome = Outcome::ReleaseOffered;
    if (!IsInRollout(*offered, poll.productId, poll.uid)) {
        offered = offered->fallback.get();
        if (offered == nullptr) {
            handled.outcome = Outcome::NotInRollout;
            handled.reply = BuildAckReply();
            return handled;
        }
        handled.outcome = Outcome::FallbackOffered;
    }
    handled.reply = BuildUpdateReply(offered->updateMode, offered->ftpAddress.data(), offered->ftpPort,
                                     offered->exampleVersion, offered->upgradeVersion);
    return handled;
}

SequentialIdentifiers SequentialIdentifiers::After(std::uint32_t highestGranted) {
    SequentialIdentifiers ids(highestGranted + 1);
    if (highestGranted == std::numeric_limits<std::uint32_t>::max()) ids.m_usedUp = true;
    return ids;
}

std::optional<std::uint32_t> SequentialIdentifiers::NextIdentifier() {
    if (m_usedUp) return std::nullopt;
    const std::uint32_t id = m_next;
    if (m_next == std::numeric_limits<std::uint32_t>::max()) {
        m_usedUp = true;
    } else {
        ++m_next;
    }
    return id;
}

}  // namespace mivora
