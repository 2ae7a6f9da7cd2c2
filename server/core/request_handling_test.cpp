/*
 * Runs requests built in memory through HandleRequest and AnswerGrant and compares the outcome,
 * the identifier and the whole reply frame, with no socket or store involved. The tables go from
 * single requests to rollout shares, fallbacks, testers, votes and poll marks. A register takes
 * two steps, HandleRequest first and then AnswerGrant on the same HandledRequest, as it has no
 * reply before the grant. A poll is finished after the first step.
 */
#include "server/core/request_handling.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "server/core/rollout.h"

namespace mivora {
namespace {

constexpr std::uint8_t kProduct = 16;

// No mirrors are listed, so a reply carries ftpAddress and ftpPort themselves. rolloutPercent
// stays at its default, under which the plain polls below, from identifier 9, are offered the
// release.
ReleaseTable PublishedReleases() {
    Release release;
    release.upgradeVersion = 0x0203;
    release.exampleVersion = 0x0105;
    release.updateMode = 0x10;
    release.ftpAddress = {192, 0, 2, 7};
    release.ftpPort = 2121;
    return {{kProduct, release}};
}

Packet Register(std::uint8_t product) {
    const std::uint8_t version[4] = {1, 0, 0, 1};
    return BuildRegisterPacket(product, version, 6, 0x12345678);
}

Packet Poll(std::uint8_t product) {
    const std::uint8_t version[4] = {1, 0, 0, 1};
    const std::uint8_t uid[4] = {0, 0, 0, 9};
    return BuildPollPacket(product, version, uid, 1, 2);
}

Packet PollFrom(std::uint32_t identifier) {
    const std::uint8_t version[4] = {1, 0, 0, 1};
    // Splits the identifier with the highest byte first: 1042 = 0x0412 becomes {0, 0, 4, 18}.
    const std::uint8_t uid[4] = {static_cast<std::uint8_t>(identifier >> 24),
                                 static_cast<std::uint8_t>(identifier >> 16),
                                 static_cast<std::uint8_t>(identifier >> 8), static_cast<std::uint8_t>(identifier)};
    return BuildPollPacket(kProduct, version, uid, 1, 2);
}

// Written out byte by byte so that the test does not share the reply builders with the code under test.
Packet Bytes(std::initializer_list<std::pair<std::size_t, std::uint8_t>> set) {
    // Bytes not listed are zero, so comparing whole packets also requires the unused bytes of a
    // reply to be zero.
    Packet p{};
    for (const auto& [index, value] : set) p[index] = value;
    return p;
}

// In each of the five frames here byte 31 is the sum of bytes 0 to 30 plus 0x58, modulo 256. For
// kAckReply, 0xA8 + 0x61 + 0x1C = 0x125, then 0x17D with the addition, which leaves 0x7D. An
// edited byte therefore needs a new byte 31. The port is big-endian: 0x0849 is 2121.
const Packet kReleaseReply = Bytes({{0, 0xA8},
                                    {1, 0x51},
                                    {2, 0x1C},
                                    {4, 0x10},  // mode
                                    {5, 192},
                                    {6, 0},
                                    {7, 2},
                                    {8, 7},  // FTP address
                                    {9, 0x08},
                                    {10, 0x49},  // port 2121
                                    {16, 0x01},
                                    {17, 0x05},
                                    {18, 0x02},
                                    {19, 0x03},
                                    {31, 0xA2}});
// The release before the published one, at 100 %: upgrade 0x0202, example 0x0104, mode 0, 192.0.2.8:21.
const Packet kFallbackReply = Bytes({{0, 0xA8},
                                     {1, 0x51},
                                     {2, 0x1C},
                                     {5, 192},
                                     {7, 2},
                                     {8, 8},
                                     {10, 21},
                                     {16, 0x01},
                                     {17, 0x04},
                                     {18, 0x02},
                                     {19, 0x02},
                                     {31, 0x55}});
const Packet kAckReply = Bytes({{0, 0xA8}, {1, 0x61}, {2, 0x1C}, {31, 0x7D}});
// Byte 3 is the grant flag and bytes 4 to 7 hold the identifier, here 77; the refused frame has
// both at zero.
const Packet kGrant77Reply = Bytes({{0, 0xA8}, {1, 0x41}, {2, 0x1C}, {3, 1}, {7, 77}, {31, 0xAB}});
const Packet kRefusedReply = Bytes({{0, 0xA8}, {1, 0x41}, {2, 0x1C}, {31, 0x5D}});

// Sealing after the change makes the checksum correct again, so a refusal comes from the changed
// field itself.
Packet Resealed(Packet p, std::size_t index, std::uint8_t value) {
    p[index] = value;
    SealFrame(p);
    return p;
}
// Leaves the old checksum in place, so the frame no longer matches it.
Packet Changed(Packet p, std::size_t index, std::uint8_t value) {
    p[index] = value;
    return p;
}

// A register is answered only after its commit, so HandleRequest gives it neither a reply nor an
// identifier; a poll's identifier is the one it presents.
struct Case {
    const char* name;
    Packet request;
    Outcome outcome;
    std::optional<Packet> reply;
    std::uint32_t identifier;
};

TEST(HandleRequest, AnswersEachKindOfRequest) {
    // A malformed request keeps identifier 0, even a poll that carries 9, because HandleRequest
    // returns before parsing it. 0x51 and 0x41 are command bytes of replies, and requests with
    // them are refused. Product 99 has no release: its register still asks for a grant, and its
    // poll gets an acknowledgement.
    const Case cases[] = {
        {"register", Register(kProduct), Outcome::GrantNeeded, std::nullopt, 0},
        {"register, product without release", Register(99), Outcome::GrantNeeded, std::nullopt, 0},
        {"poll", Poll(kProduct), Outcome::ReleaseOffered, kReleaseReply, 9},
        {"poll, product without release", Poll(99), Outcome::NoReleaseForProduct, kAckReply, 9},
        {"bad marker", Resealed(Poll(kProduct), 0, 0xA8), Outcome::Malformed, std::nullopt, 0},
        {"bad length", Resealed(Register(kProduct), 2, 27), Outcome::Malformed, std::nullopt, 0},
        {"bad checksum", Changed(Register(kProduct), 31, Register(kProduct)[31] ^ 1), Outcome::Malformed, std::nullopt,
         0},
        {"payload changed after sealing", Changed(Poll(kProduct), 20, 1), Outcome::Malformed, std::nullopt, 0},
        {"unknown command", Resealed(Poll(kProduct), 1, 0x51), Outcome::Malformed, std::nullopt, 0},
        {"reply marker and command", Resealed(Resealed(Poll(kProduct), 0, 0xA8), 1, 0x41), Outcome::Malformed,
         std::nullopt, 0},
        {"all zero", Packet{}, Outcome::Malformed, std::nullopt, 0},
    };
    const ReleaseTable releases = PublishedReleases();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HandledRequest handled = HandleRequest(c.request, releases);
        EXPECT_EQ(handled.outcome, c.outcome);
        EXPECT_EQ(handled.reply, c.reply);
        EXPECT_EQ(handled.identifier, c.identifier);
        // The command is copied before validation, so it is there for the log even when the frame
        // is malformed.
        EXPECT_EQ(handled.command, c.request[1]);
    }
}

// The store's identifier becomes the reply; 0 from the store means the identifiers are used up.
TEST(AnswerGrant, RepliesWithTheIdentifierTheCommitStored) {
    struct GrantCase {
        std::uint32_t stored;
        Outcome outcome;
        Packet reply;
    };
    const GrantCase cases[] = {
        {77, Outcome::IdentifierGranted, kGrant77Reply},
        {0, Outcome::IdentifiersUsedUp, kRefusedReply},
    };
    for (const GrantCase& c : cases) {
        SCOPED_TRACE(c.stored);
        // AnswerGrant completes the result of HandleRequest and leaves the product untouched,
        // which is why 99 is still there below.
        HandledRequest handled = HandleRequest(Register(99), PublishedReleases());
        AnswerGrant(handled, c.stored);
        EXPECT_EQ(handled.outcome, c.outcome);
        EXPECT_EQ(handled.reply, c.reply);
        EXPECT_EQ(handled.identifier, c.stored);
        EXPECT_EQ(handled.product, 99);
    }
    HandledRequest granted = HandleRequest(Register(kProduct), PublishedReleases());
    AnswerGrant(granted, 4294967295u);
    ASSERT_TRUE(granted.reply.has_value());
    EXPECT_NE((*granted.reply)[3], 0) << "grant flag";
    EXPECT_EQ(BigEndian32(&(*granted.reply)[4]), 4294967295u);
}

TEST(HandleRequest, PollAnswersTheReleaseOfItsOwnProduct) {
    ReleaseTable releases = PublishedReleases();
    // A copy that differs in upgradeVersion and address, so the bytes checked below tell the two
    // products apart: 0x0900 puts 9 in byte 18 and 0 in byte 19.
    Release other = releases.at(kProduct);
    other.upgradeVersion = 0x0900;
    other.ftpAddress = {10, 1, 2, 3};
    releases[17] = other;
    const HandledRequest forProduct16 = HandleRequest(Poll(kProduct), releases);
    const HandledRequest forProduct17 = HandleRequest(Poll(17), releases);
    ASSERT_TRUE(forProduct16.reply && forProduct17.reply);
    EXPECT_EQ(*forProduct16.reply, kReleaseReply);
    EXPECT_EQ((*forProduct17.reply)[5], 10);
    EXPECT_EQ((*forProduct17.reply)[18], 0x09);
    EXPECT_EQ((*forProduct17.reply)[19], 0x00);
}

TEST(HandleRequest, OffersARolledOutReleaseToItsShareAndTheFallbackToTheRest) {
    // Places in the rollout of upgrade 0x0203 of product 16, out of 10000: 10 % offers places below 1000.
    constexpr std::uint32_t kFarInside = 21, kJustInside = 11, kJustOutside = 1, kFarOutside = 6;
    // The cases below rest on these places, so a change to the hash stops the test here instead of
    // failing rows for an unclear reason. Place 986 lies under 10 % of 10000 and 1034 does not,
    // but 1034 lies under 11 %, which is 1100.
    ASSERT_EQ(RolloutPlace(kFarInside, kProduct, 0x0203), 17u);
    ASSERT_EQ(RolloutPlace(kJustInside, kProduct, 0x0203), 986u);
    ASSERT_EQ(RolloutPlace(kJustOutside, kProduct, 0x0203), 1034u);
    ASSERT_EQ(RolloutPlace(kFarOutside, kProduct, 0x0203), 9333u);

    // updateMode and ftpPort keep their defaults, which kFallbackReply expects to be 0 and 21.
    Release fallback;
    fallback.upgradeVersion = 0x0202;
    fallback.exampleVersion = 0x0104;
    fallback.ftpAddress = {192, 0, 2, 8};
    const auto full = std::make_shared<const Release>(fallback);

    struct RolloutCase {
        const char* name;
        std::vector<std::uint32_t> testers;
        std::uint32_t identifier;
        std::uint8_t percent;
        bool withFallback;
        Outcome outcome;
        Packet reply;
    };
    // A tester gets the release even while the rollout is paused at 0 %, but the list changes
    // nothing for an installation that is not on it. Identifier 0 has no place in the rollout: it
    // is outside at 99 % and inside at 100 %.
    const RolloutCase cases[] = {
        {"inside", {}, kFarInside, 10, true, Outcome::ReleaseOffered, kReleaseReply},
        {"inside, last place", {}, kJustInside, 10, true, Outcome::ReleaseOffered, kReleaseReply},
        {"outside, first place", {}, kJustOutside, 10, true, Outcome::FallbackOffered, kFallbackReply},
        {"outside, no fallback", {}, kJustOutside, 10, false, Outcome::NotInRollout, kAckReply},
        {"raised past the place", {}, kJustOutside, 11, true, Outcome::ReleaseOffered, kReleaseReply},
        {"tester outside the share",
         {3, kFarOutside, 4000},
         kFarOutside,
         10,
         true,
         Outcome::ReleaseOffered,
         kReleaseReply},
        {"someone else's testers", {3, 4000}, kFarOutside, 10, true, Outcome::FallbackOffered, kFallbackReply},
        {"no identifier", {}, 0, 10, true, Outcome::FallbackOffered, kFallbackReply},
        {"no identifier, no fallback", {}, 0, 99, false, Outcome::NotInRollout, kAckReply},
        {"no identifier, finished", {}, 0, 100, true, Outcome::ReleaseOffered, kReleaseReply},
        {"paused", {kFarOutside}, kFarInside, 0, true, Outcome::FallbackOffered, kFallbackReply},
        {"paused, no fallback", {}, kFarInside, 0, false, Outcome::NotInRollout, kAckReply},
        {"paused, tester", {kFarOutside}, kFarOutside, 0, false, Outcome::ReleaseOffered, kReleaseReply},
        {"finished, fallback unused", {}, kFarOutside, 100, true, Outcome::ReleaseOffered, kReleaseReply},
    };
    for (const RolloutCase& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseTable releases = PublishedReleases();
        Release& release = releases.at(kProduct);
        release.rolloutPercent = c.percent;
        release.testers = c.testers;
        // Without this the pointer stays null, and an installation outside the share gets an
        // acknowledgement instead of an older release.
        if (c.withFallback) release.fallback = full;
        const HandledRequest handled = HandleRequest(PollFrom(c.identifier), releases);
        EXPECT_EQ(handled.outcome, c.outcome);
        EXPECT_EQ(handled.reply, c.reply);
        EXPECT_EQ(handled.identifier, c.identifier);
    }
}

// A report is a vote on the release only when it names the release the product has now and the
// installation is offered it; the mark's standing travels with the answer, which is the same whatever it.
TEST(HandleRequest, TellsWhichReportsVoteAndHowThePollIsMarked) {
    constexpr std::uint32_t kInside = 21, kOutside = 6;  // places 17 and 9333 at 10 % (see above)
    const FleetKey key{1, std::vector<std::uint8_t>(32, 0x42)};
    FleetKeys keys(key, std::nullopt);
    OpenSslHmacSha256 hmac;
    struct VoteCase {
        const char* what;
        std::uint32_t identifier;
        OutcomeReport report;
        std::vector<std::uint32_t> testers;
        bool votes;
    };
    // A vote needs a nonzero outcome code, a nonzero identifier, the version now published, and an
    // installation inside the share or among the testers. The report {7, 0x0203} is code 7 about
    // upgrade 0x0203; the rows after the first take one condition away or, for the tester, put it
    // back.
    const VoteCase cases[] = {
        {"inside, about the release", kInside, {7, 0x0203}, {}, true},
        {"inside, nothing to report", kInside, {0, 0x0203}, {}, false},
        {"inside, about another version", kInside, {7, 0x0202}, {}, false},
        {"outside the share", kOutside, {7, 0x0203}, {}, false},
        {"a tester outside the share", kOutside, {7, 0x0203}, {kOutside}, true},
        {"identifier 0", 0, {7, 0x0203}, {}, false},
    };
    for (const VoteCase& c : cases) {
        SCOPED_TRACE(c.what);
        ReleaseTable releases = PublishedReleases();
        releases.at(kProduct).rolloutPercent = 10;
        releases.at(kProduct).testers = c.testers;
        const std::uint8_t version[4] = {1, 0, 0, 1};
        std::uint8_t uid[4];
        PutBigEndian32(uid, c.identifier);
        const Packet plain = BuildPollPacket(kProduct, version, uid, 1, 2, c.report, {0, 0, 1});
        Packet marked = plain;
        InstallationSecret secret{};
        // Identifier 0 is given no secret to mark with, so its marked packet stays equal to the
        // plain one and is expected to read as unmarked.
        if (c.identifier != 0) {
            ASSERT_TRUE(DeriveInstallationSecret(hmac, key.bytes.data(), key.bytes.size(), c.identifier, secret));
            ASSERT_TRUE(MarkPoll(hmac, secret, marked));
        }
        Packet forged = plain;
        // One nonzero byte in the mark field is enough to be judged as a mark. Sealing comes last,
        // since a stale checksum would make the packet malformed before its mark is judged.
        forged[kPollMarkOffset] = 0x5A;
        SealFrame(forged);
        const HandledRequest unmarked = HandleRequest(plain, releases, &keys);
        const HandledRequest verified = HandleRequest(marked, releases, &keys);
        const HandledRequest wrong = HandleRequest(forged, releases, &keys);
        // HandleRequest works out reportsOnOffer without looking at the mark, so a caller that
        // counts votes has to look at standing as well.
        EXPECT_EQ(unmarked.reportsOnOffer, c.votes);
        EXPECT_EQ(verified.reportsOnOffer, c.votes);
        EXPECT_EQ(unmarked.standing, PollStanding::Unmarked);
        EXPECT_EQ(verified.standing, c.identifier != 0 ? PollStanding::Verified : PollStanding::Unmarked);
        EXPECT_EQ(wrong.standing, PollStanding::Forged);
        // A mark that fails changes no byte of the answer: the poll still gets the release or the
        // acknowledgement its place calls for.
        EXPECT_EQ(wrong.reply, unmarked.reply);
        EXPECT_EQ(verified.reply, unmarked.reply);
    }
}

TEST(AnswerGrant, HandsTheNewInstallationItsSecretUnderTheCurrentKey) {
    const FleetKey key{3, std::vector<std::uint8_t>(32, 0x42)};
    // The second key has other bytes, so a secret derived from it would not match the one expected
    // from key 3.
    FleetKeys keys(key, FleetKey{2, std::vector<std::uint8_t>(32, 0x41)});
    HandledRequest granted = HandleRequest(Register(kProduct), PublishedReleases(), &keys);
    AnswerGrant(granted, 77, &keys);
    ASSERT_TRUE(granted.reply.has_value());
    const Packet& reply = *granted.reply;
    EXPECT_TRUE(CheckReplySum(reply));
    EXPECT_EQ(BigEndian32(&reply[4]), 77u);
    OpenSslHmacSha256 hmac;
    InstallationSecret expected{};
    ASSERT_TRUE(DeriveInstallationSecret(hmac, key.bytes.data(), key.bytes.size(), 77, expected));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), reply.begin() + kUidReplySecretOffset));
    EXPECT_EQ(reply[kUidReplyKeyEpochOffset], 3);
    // Refused, or without keys: the original frame, nothing in bytes 8 to 24.
    HandledRequest refused = HandleRequest(Register(kProduct), PublishedReleases(), &keys);
    // AnswerGrant returns on identifier 0 before it consults the keys, so a refusal carries
    // neither secret nor epoch.
    AnswerGrant(refused, 0, &keys);
    EXPECT_EQ(refused.reply, kRefusedReply);
    HandledRequest keyless = HandleRequest(Register(99), PublishedReleases());
    AnswerGrant(keyless, 77);
    EXPECT_EQ(keyless.reply, kGrant77Reply);
}

}  // namespace
}  // namespace mivora
