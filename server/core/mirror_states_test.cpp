// A poll is answered with a ready mirror only, chosen per installation; one moving on never gets back
// the mirror it names.
#include "server/core/mirror_states.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/core/rendezvous.h"
#include "server/core/request_handling.h"

namespace mivora {
namespace {

constexpr std::uint8_t kProduct = 16;
constexpr std::array<std::uint8_t, 4> kA = {192, 0, 2, 10};
constexpr std::array<std::uint8_t, 4> kB = {192, 0, 2, 11};
constexpr std::array<std::uint8_t, 4> kC = {198, 51, 100, 7};
// Differs from the three addresses above, so the address in a reply is enough to tell the fallback
// from the release.
constexpr std::array<std::uint8_t, 4> kOld = {192, 0, 2, 20};

// Upgrade 7 on three mirrors, checked; its fallback 6 on one mirror, checked too.
ReleaseTable Published(std::uint8_t percent = 100) {
    Release release;
    release.upgradeVersion = 7;
    // The weights add up to 6, so with all three ready about a sixth of the installations go to A,
    // half to B and a third to C. B alone has another port, which shows up a reply that pairs one
    // mirror's address with another's port.
    SetMirrors(release, {{kA, 21, 1}, {kB, 2121, 3}, {kC, 21, 2}});
    // With the folder's hashes present the release counts as checked, so its mirrors are offered
    // only when the states passed along say they are ready.
    release.folder = {std::string(64, 'a'), std::string(64, 'b'), "", "", ""};
    // At 0 the release is offered to nobody and every poll turns to the fallback.
    release.rolloutPercent = percent;
    Release fallback;
    fallback.upgradeVersion = 6;
    SetMirrors(fallback, {{kOld, 21, 1}});
    fallback.folder = {std::string(64, 'c'), std::string(64, 'd'), "", "", ""};
    release.fallback = std::make_shared<const Release>(fallback);
    return {{kProduct, release}};
}

// Builds the check results that go with Published(): those of upgrade 7's mirrors named in ready7
// are ready, the others were checked and found not ready. That differs from having no entry, which
// a case below sets up by hand.
MirrorStates Ready(const std::vector<std::array<std::uint8_t, 4>>& ready7, bool fallbackReady = true) {
    MirrorStates states;
    for (const auto& address : {kA, kB, kC}) states[{kProduct, 7}][address] = {false, "no answer in 10 s", 100};
    // Has to follow the loop above, because it overwrites the failed entries of the mirrors that
    // are ready.
    for (const auto& address : ready7) states[{kProduct, 7}][address] = {true, "", 100};
    states[{kProduct, 6}][kOld] = {fallbackReady, fallbackReady ? "" : "login refused (530)", 100};
    return states;
}

std::uint32_t AsNumber(const std::array<std::uint8_t, 4>& a) {
    return std::uint32_t{a[0]} << 24 | std::uint32_t{a[1]} << 16 | std::uint32_t{a[2]} << 8 | a[3];
}

// Spreads the identifier over the four uid bytes, highest first, so that counting identifiers up
// plays a different installation each time. The outcome report is left empty: these polls ask for
// an offer and report no upgrade.
Packet Poll(std::uint32_t identifier, PollExtras extras = {}) {
    const std::uint8_t version[4] = {1, 0, 0, 1};
    const std::uint8_t uid[4] = {static_cast<std::uint8_t>(identifier >> 24),
                                 static_cast<std::uint8_t>(identifier >> 16),
                                 static_cast<std::uint8_t>(identifier >> 8), static_cast<std::uint8_t>(identifier)};
    return BuildPollPacket(kProduct, version, uid, 1, 2, OutcomeReport{}, extras);
}

// The reply's FTP address (bytes 5-8), port (9-10) and upgrade version (18-19).
struct Offer {
    std::array<std::uint8_t, 4> address;
    std::uint16_t port;
    std::uint16_t upgrade;
};
// Both numbers are sent high byte first: 8 and 73 make port 8 * 256 + 73 = 2121. The kind of reply
// is not looked at here, so a caller that may get a bare acknowledgement has to rule that out
// first.
Offer OfferOf(const Packet& reply) {
    return {{reply[5], reply[6], reply[7], reply[8]},
            static_cast<std::uint16_t>(reply[9] << 8 | reply[10]),
            static_cast<std::uint16_t>(reply[18] << 8 | reply[19])};
}

// Polls each case with 3000 identifiers. All of them must get the same outcome and upgrade, while
// the mirror may differ from one to the next within the allowed set.
TEST(MirrorChoice, APollIsSentToAReadyMirrorOnlyOrOfferedAsIfNothingWerePublished) {
    struct Case {
        const char* text;
        ReleaseTable releases;
        MirrorStates states;
        std::vector<std::array<std::uint8_t, 4>> allowed;  // empty: no "Q"
        std::uint16_t upgrade;
        Outcome outcome;
    };
    // Taken by copy from a fresh table, so clearing the folder here leaves the other cases alone.
    // It keeps its fallback, which shows that an unchecked release is preferred to a fallback with
    // no ready mirror.
    Release unchecked = Published().at(kProduct);
    unchecked.folder = {};
    Release alone = Published().at(kProduct);
    alone.fallback = nullptr;
    // The two ways of having no ready mirror are both covered: entries that say not ready, and no
    // entry for upgrade 7 at all. In the cases with a rollout of 0, A is ready but must not be
    // offered, since readiness does not widen the rollout.
    const Case cases[] = {
        {"all three ready", Published(), Ready({kA, kB, kC}), {kA, kB, kC}, 7, Outcome::ReleaseOffered},
        {"the stale and the dead one left out", Published(), Ready({kB}), {kB}, 7, Outcome::ReleaseOffered},
        {"none ready: the fallback", Published(), Ready({}), {kOld}, 6, Outcome::FallbackOffered},
        {"none checked yet: the fallback",
         Published(),
         {{{kProduct, 6}, {{kOld, {true, "", 1}}}}},
         {kOld},
         6,
         Outcome::FallbackOffered},
        {"none ready, nor the fallback's", Published(), Ready({}, false), {}, 0, Outcome::NoReadyMirror},
        {"none ready and no fallback", {{kProduct, alone}}, Ready({}), {}, 0, Outcome::NoReadyMirror},
        {"published without its folder: every mirror, unchecked",
         {{kProduct, unchecked}},
         {},
         {kA, kB, kC},
         7,
         Outcome::ReleaseOffered},
        {"outside the rollout: the fallback's ready mirror",
         Published(0),
         Ready({kA}),
         {kOld},
         6,
         Outcome::FallbackOffered},
        {"outside the rollout, the fallback's mirror not ready",
         Published(0),
         Ready({kA}, false),
         {},
         0,
         Outcome::NoReadyMirror},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Counts the installations sent to each mirror, afresh for every case.
        std::map<std::array<std::uint8_t, 4>, int> sent;
        for (std::uint32_t id = 1; id <= 3000; ++id) {
            const HandledRequest handled = HandleRequest(Poll(id), c.releases, c.states);
            ASSERT_EQ(handled.outcome, c.outcome) << id;
            ASSERT_TRUE(handled.reply);
            // A plain acknowledgement carries no offer to decode, so its kind is all there is to
            // check.
            if (c.allowed.empty()) {
                ASSERT_EQ((*handled.reply)[1], kReplyAck) << id;
                continue;
            }
            const Offer offer = OfferOf(*handled.reply);
            EXPECT_EQ(offer.upgrade, c.upgrade);
            // The mirror the handler names to its caller must be the one written into the reply.
            EXPECT_EQ(offer.address, handled.mirror);
            ++sent[offer.address];
            // A plain search of the allowed list; stopping at the first stray address keeps a
            // broken choice from printing thousands of failures.
            bool allowed = false;
            for (const auto& address : c.allowed) allowed = allowed || offer.address == address;
            ASSERT_TRUE(allowed) << id;
        }
        // Every allowed mirror gets installations.
        for (const auto& address : c.allowed) EXPECT_GT(sent[address], 0);
    }
}

TEST(MirrorChoice, TheReplyCarriesTheChosenMirrorsPortAndTheRendezvousChoice) {
    const ReleaseTable releases = Published();
    const Release& release = releases.at(kProduct);
    for (std::uint32_t id = 1; id <= 300; ++id) {
        const HandledRequest handled = HandleRequest(Poll(id), releases, Ready({kA, kB, kC}));
        const Offer offer = OfferOf(*handled.reply);
        // Asks the rendezvous directly with every mirror usable, which is what Ready({kA, kB, kC})
        // amounts to. The handler must arrive at the same mirror from the same identifier, so
        // nothing else about the poll may sway the choice.
        const std::size_t expected = *ChooseMirror(id, release.mirrors, std::vector<bool>{true, true, true});
        EXPECT_EQ(offer.address, release.mirrors[expected].address) << id;
        EXPECT_EQ(offer.port, release.mirrors[expected].port) << id;
    }
}

// Each case names one mirror in the poll's extras and checks where 2000 installations are sent.
// The second and last cases have the same states and named mirror and differ only in the flag, so
// the change from upgrade 7 to the fallback is the flag's doing.
TEST(MirrorChoice, MovingOnIsNeverSentBackToTheMirrorItNames) {
    struct Case {
        const char* text;
        MirrorStates states;
        std::array<std::uint8_t, 4> named;
        std::uint8_t flags;
        bool another;  // false: offered as if not published (the fallback here)
    };
    const Case cases[] = {
        {"moving on from A with B and C ready", Ready({kA, kB, kC}), kA, kPollFlagMovingOn, true},
        {"moving on from B with only B ready: the fallback", Ready({kB}), kB, kPollFlagMovingOn, false},
        {"moving on from C with A ready", Ready({kA, kC}), kC, kPollFlagMovingOn, true},
        // A report naming the mirror without the flag is no request to move on.
        {"not flagged", Ready({kB}), kB, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        for (std::uint32_t id = 1; id <= 2000; ++id) {
            const HandledRequest handled =
                HandleRequest(Poll(id, PollExtras{AsNumber(c.named), c.flags, 0}), Published(), c.states);
            const Offer offer = OfferOf(*handled.reply);
            // Left out for the unflagged case, where B is the only ready mirror and so the right
            // answer.
            if (c.flags != 0) {
                ASSERT_NE(offer.address, c.named) << id;
            }
            // Upgrade 7 means that another ready mirror was found, or, unflagged, the named one
            // itself. Upgrade 6 means that avoiding the named mirror left none, which is handled
            // like a release with no ready mirror.
            if (c.another) {
                ASSERT_EQ(offer.upgrade, 7) << id;
                ASSERT_EQ(handled.outcome, Outcome::ReleaseOffered);
            } else {
                ASSERT_EQ(offer.upgrade, 6) << id;
                ASSERT_EQ(handled.outcome, Outcome::FallbackOffered);
            }
        }
    }
    // An installation moving on goes to its own next choice: the one it would get were the named mirror
    // not ready at all.
    for (std::uint32_t id = 1; id <= 2000; ++id) {
        // Avoiding A with all three ready, and A being not ready with nothing avoided, leave the
        // same usable set, B and C. The rendezvous then has the same input both times, so each
        // identifier must land on the same mirror.
        const Offer moved = OfferOf(
            *HandleRequest(Poll(id, PollExtras{AsNumber(kA), kPollFlagMovingOn, 0}), Published(), Ready({kA, kB, kC}))
                 .reply);
        const Offer without = OfferOf(*HandleRequest(Poll(id), Published(), Ready({kB, kC})).reply);
        ASSERT_EQ(moved.address, without.address) << id;
    }
}

TEST(MirrorChoice, AReleaseOfOneFtpServerIsOfferedAsBefore) {
    // Has no mirror list, folder hashes or fallback, so the choice rests on ftpAddress and ftpPort
    // alone and needs no check results.
    Release release;
    release.upgradeVersion = 3;
    release.ftpAddress = {10, 0, 0, 1};
    release.ftpPort = 2121;
    const ReleaseTable releases = {{kProduct, release}};
    const HandledRequest handled = HandleRequest(Poll(42), releases);
    EXPECT_EQ(handled.outcome, Outcome::ReleaseOffered);
    const Offer offer = OfferOf(*handled.reply);
    EXPECT_EQ(offer.address, (std::array<std::uint8_t, 4>{10, 0, 0, 1}));
    EXPECT_EQ(offer.port, 2121);
    // Moving on from its one server leaves nothing to offer.
    const HandledRequest moving = HandleRequest(Poll(42, PollExtras{0x0A000001u, kPollFlagMovingOn, 0}), releases);
    EXPECT_EQ(moving.outcome, Outcome::NoReadyMirror);
    EXPECT_EQ((*moving.reply)[1], kReplyAck);
}

}  // namespace
}  // namespace mivora

namespace mivora {
namespace {

// Runs each report through building and parsing a packet, so the mirror's address has to survive
// the trip as a number and still match its key in the states. The states are shared by all cases,
// and the function only reads them.
TEST(ReportSetAgainstMirror, OnlyMovingOnAndFailuresOnAMirrorFoundNotReadyAreExcused) {
    // Upgrade 7's mirror B is not ready (a check found it so), A is ready; C was never checked.
    MirrorStates states;
    states[{kProduct, 7}][kA] = {true, "", 100};
    states[{kProduct, 7}][kB] = {false, "no answer in 10 s", 100};
    struct Case {
        const char* text;
        UpgradeOutcome outcome;
        std::uint16_t version;
        std::array<std::uint8_t, 4> mirror;
        std::uint8_t flags;
        bool againstMirror;
    };
    // The flagged cases use A, which is ready, and C, which has no entry, to show that the check
    // results have no say once a launcher is moving on. The unflagged ones need both a login or
    // download failure and a failed check. B's failed check is filed under upgrade 7, so a report
    // about upgrade 6 finds nothing and counts against the release.
    const Case cases[] = {
        {"moving on from a good mirror: a file refused there", UpgradeOutcome::RefusedFile, 7, kA, kPollFlagMovingOn,
         true},
        {"moving on: login failed", UpgradeOutcome::FtpLoginFailed, 7, kA, kPollFlagMovingOn, true},
        {"moving on: a signature refused", UpgradeOutcome::RefusedSignature, 7, kC, kPollFlagMovingOn, true},
        {"moving on without naming a mirror",
         UpgradeOutcome::DownloadFailed,
         7,
         {0, 0, 0, 0},
         kPollFlagMovingOn,
         false},
        {"moving on reporting a success", UpgradeOutcome::Upgraded, 7, kA, kPollFlagMovingOn, false},
        {"download failed on the mirror found not ready", UpgradeOutcome::DownloadFailed, 7, kB, 0, true},
        {"login failed on the mirror found not ready", UpgradeOutcome::FtpLoginFailed, 7, kB, 0, true},
        {"download failed on a ready mirror", UpgradeOutcome::DownloadFailed, 7, kA, 0, false},
        {"download failed on a mirror never checked", UpgradeOutcome::DownloadFailed, 7, kC, 0, false},
        {"download failed on B, but about another version", UpgradeOutcome::DownloadFailed, 6, kB, 0, false},
        // A launcher that ran out of mirrors reports at its next start, unflagged: the release's.
        {"a refused file on the mirror found not ready, unflagged", UpgradeOutcome::RefusedFile, 7, kB, 0, false},
        {"a refused signature, unflagged", UpgradeOutcome::RefusedSignature, 7, kB, 0, false},
        {"a refused publisher, unflagged", UpgradeOutcome::RefusedPublisher, 7, kB, 0, false},
        {"a full disk, unflagged", UpgradeOutcome::LocalFileError, 7, kB, 0, false},
        {"nothing to report", UpgradeOutcome::None, 7, kB, kPollFlagMovingOn, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The program version and the uid have no bearing on the verdict, which uses the product,
        // the reported outcome and the extras, so one fixed pair does for every case.
        const std::uint8_t version[4] = {1, 0, 0, 1};
        const std::uint8_t uid[4] = {0, 0, 4, 18};
        const PollRequest poll = ParsePollRequest(BuildPollPacket(
            kProduct, version, uid, 1, 2, OutcomeReport{static_cast<std::uint8_t>(c.outcome), c.version},
            PollExtras{AsNumber(c.mirror), c.flags, 0}));
        EXPECT_EQ(ReportSetAgainstMirror(poll, states), c.againstMirror);
    }
}

}  // namespace
}  // namespace mivora
