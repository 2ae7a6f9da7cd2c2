#include "server/core/request_handling.h"

#include "server/core/rollout.h"

namespace mivora {

const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::Malformed: return "malformed";
        case Outcome::GrantNeeded: return "grant-needed";
        case Outcome::IdentifierGranted: return "granted";
        case Outcome::IdentifiersUsedUp: return "refused-ids-used-up";
        case Outcome::ReleaseOffered: return "release-offered";
        case Outcome::NoReleaseForProduct: return "no-release";
        case Outcome::FallbackOffered: return "fallback-offered";
        case Outcome::NotInRollout: return "not-in-rollout";
        case Outcome::NoReadyMirror: return "no-ready-mirror";
    }
    return "unknown";
}

HandledRequest HandleRequest(const Packet& request, const ReleaseTable& releases, FleetKeys* keys,
                             const MirrorStates& mirrors) {
    HandledRequest handled;
    handled.command = request[1];
    handled.product = request[3];
    if (!IsValidRequest(request)) return handled;

    if (request[1] == kCmdRegister) {
        // Identifiers belong to installations, not to releases: an installation of a product that has
        // nothing published yet still gets one, so that its later polls can be told apart.
        handled.outcome = Outcome::GrantNeeded;
        return handled;
    }

    const PollRequest poll = ParsePollRequest(request);
    handled.identifier = poll.uid;
    handled.standing = keys != nullptr ? keys->Judge(request) : PollStanding::Unmarked;
    const auto found = releases.find(poll.productId);
    if (found == releases.end()) {
        // A plain acknowledgement is what the launcher reads as "nothing changed": it keeps its settings
        // and carries on as when it is up to date. Closing instead would look to it (and in its log) like
        // a broken server, and a "Q" would have to invent versions and an FTP address.
        handled.outcome = Outcome::NoReleaseForProduct;
        handled.reply = BuildAckReply();
        return handled;
    }
    const Release& release = found->second;
    const Release* offered = &release;
    handled.outcome = Outcome::ReleaseOffered;
    const bool inRollout = IsInRollout(*offered, poll.productId, poll.uid);
    handled.reportsOnOffer =
        poll.outcome.code != 0 && poll.uid != 0 && inRollout && poll.outcome.upgradeVersion == offered->upgradeVersion;
    if (!inRollout) {
        offered = offered->fallback.get();
        if (offered == nullptr) {
            handled.outcome = Outcome::NotInRollout;
            handled.reply = BuildAckReply();
            return handled;
        }
        handled.outcome = Outcome::FallbackOffered;
    }
    // A launcher moving on names the mirror that failed it; an older launcher's byte 23 is zero.
    std::array<std::uint8_t, 4> avoid{};
    if ((poll.extras.flags & kPollFlagMovingOn) != 0) {
        for (int i = 0; i < 4; ++i) avoid[i] = static_cast<std::uint8_t>(poll.extras.mirrorIp >> (24 - 8 * i));
    }
    std::optional<Mirror> mirror = ChooseOfferedMirror(mirrors, poll.productId, *offered, poll.uid, avoid);
    if (!mirror && offered == &release && release.fallback) {
        // Nobody is sent to a server known to fail: the release is offered as if it were not published.
        offered = release.fallback.get();
        handled.outcome = Outcome::FallbackOffered;
        mirror = ChooseOfferedMirror(mirrors, poll.productId, *offered, poll.uid, avoid);
    }
    if (!mirror) {
        handled.outcome = Outcome::NoReadyMirror;
        handled.reply = BuildAckReply();
        return handled;
    }
    handled.mirror = mirror->address;
    handled.reply = BuildUpdateReply(offered->updateMode, mirror->address.data(), mirror->port, offered->exampleVersion,
                                     offered->upgradeVersion);
    return handled;
}

void AnswerGrant(HandledRequest& handled, std::uint32_t identifier, FleetKeys* keys) {
    handled.identifier = identifier;
    if (identifier == 0) {
        handled.outcome = Outcome::IdentifiersUsedUp;
        handled.reply = BuildUidReply(false, 0);
        return;
    }
    handled.outcome = Outcome::IdentifierGranted;
    InstallationSecret secret{};
    if (keys != nullptr && keys->SecretFor(identifier, secret)) {
        handled.reply = BuildUidReply(true, identifier, secret.data(), keys->CurrentEpoch());
    } else {
        handled.reply = BuildUidReply(true, identifier);
    }
}

}  // namespace mivora
