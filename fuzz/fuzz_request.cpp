// The server's handling of request frames (server/core/request_handling.h): a run of frames against one
// release table, with registers answered as the store numbers them, as one server process sees them.
//
// - A frame that is not a valid request gets no reply, whatever else it holds.
// - Every reply the server sends is one the launcher takes as meant (ProcessReply): a granted
//   identifier arrives as that identifier, a release arrives with its address, port, mode and
//   versions, "nothing for this product" arrives as an acknowledgement.
// - A register is answered only after its grant's commit (AnswerGrant): with the identifier the store
//   drew, or, once the store has none left (0), as refused.
//
// - A poll is answered with the product's release when the rollout offers it to the installation,
//   else with the release's fallback, else with an acknowledgement; a release at 100 % and a tester
//   are always offered it, and identifier 0 never is below 100 %.
// - An answered poll's outcome report (bytes 16 to 18) is counted under its own version only when the
//   server offered that version for the product (the release or its fallback), else under `other`, and
//   under its own code only when the server knows it, else under `other`; every report is counted
//   once, and the counts never hold more keys than products x (offered versions + 1) x (codes + 1).
//
// Input, front to back (numbers big-endian):
//   release count (byte: low seven bits mod 5; bit 7 set: each release carries a rollout), then per
//     release: product, upgrade version (2), example version (2), update mode, FTP address (4), FTP
//     port (2), and with a rollout: share (byte mod 101), a tester (4; 0 for none), and a byte that,
//     when odd and the upgrade version is above 0, is followed by a fallback release: upgrade version
//     (2, taken modulo the release's), example version (2), update mode, FTP address (4), FTP port (2)
//   the store's numbering: kind (byte: even "after the highest granted", odd "starting at"), value (4)
//   the fleet key: its epoch (byte; 0: the server has no key) and, with a key, the byte its 32 bytes repeat
//   then per request: flags (byte), the 32 frame bytes, the launcher's installed upgrade version (4).
//     Flag 1: seal the frame (byte 31 made its checksum); flag 2: byte 3 becomes the product of
//     release number (flags >> 4) of the table, so that mutated polls still find their release; flag 4:
//     the poll is marked as its installation marks it (byte 24 the key's epoch, bytes 25 to 30 the mark),
//     before flag 8 flips a bit of the mark.
//
// - A register's reply hands over the secret the key makes for the identifier, and the key's epoch; none
//   without a key. A poll's mark stands only when it is the one the identifier's secret makes; marked or
//   not, forged or not, the poll is answered alike. A report votes only when it names the release the
//   product has now, from an installation that is offered it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "server/core/figures.h"
#include "server/core/fleet_keys.h"
#include "server/core/request_handling.h"
#include "server/core/rollout.h"

namespace mivora {
namespace {

constexpr std::uint64_t kTop = std::numeric_limits<std::uint32_t>::max();
constexpr int kMaxRequests = 64;

// What a reply offers: upgrade version, example version, update mode, FTP address and port.
Release ReadOffer(fuzz::ByteReader& in) {
    Release release;
    release.upgradeVersion = in.Big16();
    release.exampleVersion = in.Big16();
    release.updateMode = in.Byte();
    for (std::uint8_t& b : release.ftpAddress) b = in.Byte();
    release.ftpPort = in.Big16();
    return release;
}

void Fuzz(fuzz::ByteReader& in) {
    ReleaseTable releases;
    const std::uint8_t countByte = in.Byte();
    const int releaseCount = (countByte & 0x7F) % 5;
    const bool rollouts = (countByte & 0x80) != 0;
    for (int i = 0; i < releaseCount; ++i) {
        const std::uint8_t product = in.Byte();
        Release release = ReadOffer(in);
        if (rollouts) {
            release.rolloutPercent = static_cast<std::uint8_t>(in.Byte() % 101);
            if (const std::uint32_t tester = in.Big32(); tester != 0) release.testers.push_back(tester);
            if (in.Byte() % 2 == 1 && release.upgradeVersion > 0) {
                const std::uint16_t below = release.upgradeVersion;
                Release fallback = ReadOffer(in);
                fallback.upgradeVersion = static_cast<std::uint16_t>(fallback.upgradeVersion % below);
                release.fallback = std::make_shared<const Release>(std::move(fallback));
            }
        }
        releases[product] = std::move(release);
    }

    // The identifier the store draws next; past kTop it has none left.
    const bool after = in.Byte() % 2 == 0;
    const std::uint32_t start = in.Big32();
    std::uint64_t next = after ? std::uint64_t{start} + 1 : (start == 0 ? 1 : start);

    const std::uint8_t epoch = in.Byte();
    FleetKeys keys;
    FleetKey fleetKey;
    if (epoch != 0) {
        fleetKey = {epoch, std::vector<std::uint8_t>(32, in.Byte())};
        keys = FleetKeys(fleetKey, std::nullopt);
    }
    OpenSslHmacSha256 hmac;
    const auto secretOf = [&](std::uint32_t identifier) {
        InstallationSecret secret{};
        FUZZ_CHECK(DeriveInstallationSecret(hmac, fleetKey.bytes.data(), fleetKey.bytes.size(), identifier, secret));
        return secret;
    };

    OfferedVersions offeredVersions;
    offeredVersions.Add(releases);
    std::set<std::uint32_t> offeredKeys;  // product << 16 | version, as a model of OfferedVersions
    for (const auto& [product, release] : releases) {
        offeredKeys.insert(static_cast<std::uint32_t>(product) << 16 | release.upgradeVersion);
        if (release.fallback)
            offeredKeys.insert(static_cast<std::uint32_t>(product) << 16 | release.fallback->upgradeVersion);
    }
    OutcomeTable outcomes(std::numeric_limits<std::size_t>::max());
    std::uint64_t reports = 0;

    std::set<std::uint32_t> granted;
    for (int round = 0; round < kMaxRequests && !in.Empty(); ++round) {
        const std::uint8_t flags = in.Byte();
        Packet request{};
        for (std::uint8_t& b : request) b = in.Byte();
        if ((flags & 2) != 0 && !releases.empty()) {
            request[3] = std::next(releases.begin(), (flags >> 4) % releases.size())->first;
        }
        if ((flags & 4) != 0 && epoch != 0) {
            request[kPollKeyEpochOffset] = epoch;
            FUZZ_CHECK(MarkPoll(hmac, secretOf(BigEndian32(&request[8])), request));
        }
        if ((flags & 8) != 0) request[kPollMarkOffset + (flags >> 4) % kPollMarkSize] ^= 0x01;
        if ((flags & 1) != 0) SealFrame(request);
        const std::uint32_t installed = in.Big32();

        HandledRequest handled = HandleRequest(request, releases, &keys);
        const HandledRequest keyless = HandleRequest(request, releases);
        FUZZ_CHECK(keyless.reply == handled.reply && keyless.outcome == handled.outcome);
        FUZZ_CHECK(keyless.standing == PollStanding::Unmarked);
        FUZZ_CHECK(handled.command == request[1] && handled.product == request[3]);
        const std::string name = OutcomeName(handled.outcome);
        FUZZ_CHECK(!name.empty() && name != "unknown");

        if (!IsValidRequest(request)) {
            FUZZ_CHECK(handled.outcome == Outcome::Malformed && !handled.reply);
            continue;
        }
        if (request[1] == kCmdRegister) {
            FUZZ_CHECK(handled.outcome == Outcome::GrantNeeded && !handled.reply && handled.identifier == 0);
            AnswerGrant(handled, next <= kTop ? static_cast<std::uint32_t>(next) : 0, &keys);
        }
        FUZZ_CHECK(handled.reply.has_value());
        ReplyState state{};
        state.upgradeVersion = installed;
        const ReplyResult judged = ProcessReply(*handled.reply, state);

        if (request[1] == kCmdRegister) {
            if (next <= kTop) {
                FUZZ_CHECK(handled.outcome == Outcome::IdentifierGranted);
                FUZZ_CHECK(handled.identifier == next && handled.identifier != 0);
                FUZZ_CHECK(granted.insert(handled.identifier).second);
                FUZZ_CHECK(judged == ReplyResult::UidGranted && BigEndian32(state.uid) == handled.identifier);
                const InstallationSecret expected = epoch != 0 ? secretOf(handled.identifier) : InstallationSecret{};
                FUZZ_CHECK(std::equal(expected.begin(), expected.end(), std::begin(state.secret)));
                FUZZ_CHECK(state.keyEpoch == epoch);
                ++next;
            } else {
                FUZZ_CHECK(handled.outcome == Outcome::IdentifiersUsedUp);
                FUZZ_CHECK(judged == ReplyResult::Rejected);
            }
            continue;
        }

        FUZZ_CHECK(request[1] == kCmdPoll);
        FUZZ_CHECK(handled.identifier == BigEndian32(&request[8]));
        if (epoch == 0 || IsUnmarked(request)) {
            FUZZ_CHECK(handled.standing == PollStanding::Unmarked);
        } else {
            const bool genuine = handled.identifier != 0 && request[kPollKeyEpochOffset] == epoch &&
                                 PollMarkMatches(hmac, secretOf(handled.identifier), request);
            FUZZ_CHECK(handled.standing == (genuine ? PollStanding::Verified : PollStanding::Forged));
        }
        // As the loop counts it: every answered poll that carries a report.
        const PollRequest poll = ParsePollRequest(request);
        FUZZ_CHECK(poll.outcome.code == request[16]);
        FUZZ_CHECK(poll.outcome.upgradeVersion == ((request[17] << 8) | request[18]));
        if (poll.outcome.code != 0) {
            const std::int32_t version = offeredVersions.CountedVersion(poll.productId, poll.outcome.upgradeVersion);
            const bool wasOffered =
                offeredKeys.count(static_cast<std::uint32_t>(poll.productId) << 16 | poll.outcome.upgradeVersion) != 0;
            FUZZ_CHECK(version == (wasOffered ? poll.outcome.upgradeVersion : kOtherVersion));
            const std::uint8_t code = CountedOutcomeCode(poll.outcome.code);
            FUZZ_CHECK(code == (poll.outcome.code <= kLastKnownOutcome ? poll.outcome.code : kOtherOutcomeCode));
            FUZZ_CHECK(!OutcomeName(code).empty() && !OutcomeDescription(code).empty());
            FUZZ_CHECK(outcomes.Note(poll.productId, version, code));
            ++reports;
        }
        const auto found = releases.find(request[3]);
        if (found == releases.end()) {
            FUZZ_CHECK(handled.outcome == Outcome::NoReleaseForProduct && !handled.reportsOnOffer);
            FUZZ_CHECK(judged == ReplyResult::Acknowledged);
            continue;
        }
        const Release& current = found->second;
        const std::uint32_t identifier = handled.identifier;
        const bool inRollout = IsInRollout(current, request[3], identifier);
        FUZZ_CHECK(handled.reportsOnOffer == (poll.outcome.code != 0 && identifier != 0 && inRollout &&
                                              poll.outcome.upgradeVersion == current.upgradeVersion));
        if (current.rolloutPercent == 100 ||
            (identifier != 0 &&
             std::find(current.testers.begin(), current.testers.end(), identifier) != current.testers.end())) {
            FUZZ_CHECK(inRollout);
        }
        if (identifier == 0 && current.rolloutPercent < 100) FUZZ_CHECK(!inRollout);
        const Release* offered = inRollout ? &current : current.fallback.get();
        if (offered == nullptr) {
            FUZZ_CHECK(handled.outcome == Outcome::NotInRollout);
            FUZZ_CHECK(judged == ReplyResult::Acknowledged);
            continue;
        }
        // A launcher moving on is never sent back to the mirror it names: with no other, the release goes
        // as if it were not published (its fallback, or nothing).
        const std::uint32_t avoided = (poll.extras.flags & kPollFlagMovingOn) != 0 ? poll.extras.mirrorIp : 0;
        if (avoided != 0 && avoided == BigEndian32(offered->ftpAddress.data())) {
            FUZZ_CHECK(handled.outcome == Outcome::FallbackOffered || handled.outcome == Outcome::NoReadyMirror);
            if (judged == ReplyResult::UpdateTaken) FUZZ_CHECK(BigEndian32(state.ftpIp) != avoided);
            continue;
        }
        FUZZ_CHECK(handled.outcome == (inRollout ? Outcome::ReleaseOffered : Outcome::FallbackOffered));
        const Release& release = *offered;
        FUZZ_CHECK(state.serverUpgradeVersion == release.upgradeVersion);
        if (release.updateMode == 0 && installed >= release.upgradeVersion) {
            // The launcher already has this upgrade and the server does not insist.
            FUZZ_CHECK(judged == ReplyResult::Rejected);
            continue;
        }
        FUZZ_CHECK(judged == ReplyResult::UpdateTaken);
        FUZZ_CHECK(std::memcmp(state.ftpIp, release.ftpAddress.data(), 4) == 0);
        FUZZ_CHECK(state.ftpPort == release.ftpPort && state.updateMode == release.updateMode);
        FUZZ_CHECK(state.exampleVersion == release.exampleVersion);
    }

    const OutcomeCounts counted = outcomes.Take();
    std::uint64_t total = 0;
    std::set<std::uint8_t> products;
    for (const auto& [key, n] : counted) {
        const auto& [product, version, code] = key;
        FUZZ_CHECK(n > 0);
        FUZZ_CHECK(version == kOtherVersion || offeredKeys.count(static_cast<std::uint32_t>(product) << 16 |
                                                                 static_cast<std::uint32_t>(version)) != 0);
        FUZZ_CHECK(code == kOtherOutcomeCode || (code >= 1 && code <= kLastKnownOutcome));
        products.insert(product);
        total += n;
    }
    FUZZ_CHECK(total == reports);
    FUZZ_CHECK(counted.size() <= products.size() * (offeredKeys.size() + 1) * (kLastKnownOutcome + 1u));
}

}  // namespace
}  // namespace mivora

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mivora::fuzz::ByteReader in(data, size);
    mivora::Fuzz(in);
    return 0;
}
