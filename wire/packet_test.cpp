/*
 * Pins the frame format from both ends. Frames built by the code are compared with bytes and
 * checksums worked out by hand, and are read back through the parsers, so a builder and a parser
 * that shared the same wrong offset would still be caught by the literal bytes. Replies are put
 * together by small helpers, some of them deliberately malformed, and run through ProcessReply
 * against a fresh ReplyState, checking both the verdict and what the state holds afterwards. The
 * outcome codes carried in a poll are checked here too, by name and by whether they count as
 * failures.
 */
#include "wire/packet.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace mivora {
namespace {

// Builds a 32-byte packet from leading bytes; the rest is zero.
Packet Bytes(std::initializer_list<int> lead) {
    // The list may hold at most 32 values, as the loop below does not check the index. No checksum
    // is added, which lets a test state its own.
    Packet p{};
    std::size_t i = 0;
    for (int b : lead) p[i++] = static_cast<std::uint8_t>(b);
    return p;
}

// Takes the packet by value, so the caller's copy keeps its old byte 31. The checksum is given as
// a literal and not computed, so that Sum8 is tested against numbers it did not make.
Packet WithLast(Packet p, int last) {
    p[31] = static_cast<std::uint8_t>(last);
    return p;
}

TEST(RequestTest, WorkedExamplesByteForByte) {
    const std::uint8_t zeroVer[4] = {0, 0, 0, 0};
    const std::uint8_t ver1003[4] = {1, 0, 0, 3};
    const std::uint8_t zeroUid[4] = {0, 0, 0, 0};

    // 0x40 + 0x1C + 0x10 = 0x6C; the marker 0xA0 is not part of the sum.
    EXPECT_EQ(BuildRegisterPacket(16, zeroVer, 0, 0), WithLast(Bytes({0xA0, 0x40, 0x1C, 0x10}), 0x6C));
    // Adding version, system code and serial to the 0x6C above gives 0x6C + 0x04 + 0x0A + 0x12 +
    // 0x34 + 0x56 + 0x78 = 0x18E, of which the low byte 0x8E is kept.
    EXPECT_EQ(BuildRegisterPacket(16, ver1003, 10, 0x12345678),
              WithLast(Bytes({0xA0, 0x40, 0x1C, 0x10, 0x01, 0x00, 0x00, 0x03, 0x0A, 0x12, 0x34, 0x56, 0x78}), 0x8E));
    EXPECT_EQ(BuildPollPacket(16, zeroVer, zeroUid, 0, 0), WithLast(Bytes({0xA0, 0x50, 0x1C, 0x10}), 0x7C));
    EXPECT_EQ(BuildAckReply(), WithLast(Bytes({0xA8, 0x61, 0x1C}), 0x7D));
}

TEST(RequestTest, PollCarriesUidAndLow16BitsOfVersions) {
    const std::uint8_t ver[4] = {1, 2, 3, 4};
    const std::uint8_t uid[4] = {0x80, 0x00, 0x30, 0x39};
    // Both versions are wider than 16 bits, so their upper halves must be lost: 0x12345 leaves
    // 0x2345 and 0xFFFFFFFF leaves 0xFFFF. The identifier has its top bit set, which would show up
    // a signed step in joining its bytes.
    Packet p = BuildPollPacket(16, ver, uid, 0x12345, 0xFFFFFFFFu);
    EXPECT_EQ(p[8], 0x80);
    EXPECT_EQ(p[11], 0x39);
    EXPECT_EQ(p[12], 0x23);
    EXPECT_EQ(p[13], 0x45);
    EXPECT_EQ(p[14], 0xFF);
    EXPECT_EQ(p[15], 0xFF);
    EXPECT_EQ(p[30], 0);
    EXPECT_TRUE(IsValidRequest(p));
    PollRequest r = ParsePollRequest(p);
    EXPECT_EQ(r.uid, 0x80003039u);
    EXPECT_EQ(r.exampleVersion, 0x2345);
    EXPECT_EQ(r.upgradeVersion, 0xFFFF);
}

TEST(RequestTest, PollCarriesTheLastAttemptsOutcomeInBytesSixteenToEighteen) {
    const std::uint8_t ver[4] = {1, 0, 0, 3};
    const std::uint8_t uid[4] = {0, 0, 0, 7};
    struct Case {
        OutcomeReport report;
        std::uint8_t byte16, byte17, byte18;
    };
    // The version 0x1234 has two different bytes, so swapping bytes 17 and 18 would fail the test;
    // 8 alone would not show a swap of two equal bytes.
    const Case cases[] = {
        {{}, 0, 0, 0},
        {{static_cast<std::uint8_t>(UpgradeOutcome::RefusedFile), 8}, 7, 0, 8},
        {{static_cast<std::uint8_t>(UpgradeOutcome::Upgraded), 0x1234}, 1, 0x12, 0x34},
        {{0xFF, 0xFFFF}, 0xFF, 0xFF, 0xFF},  // a code of a newer launcher travels as it is
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.report.code));
        const Packet p = BuildPollPacket(16, ver, uid, 5, 8, c.report);
        EXPECT_EQ(p[16], c.byte16);
        EXPECT_EQ(p[17], c.byte17);
        EXPECT_EQ(p[18], c.byte18);
        // No extras are passed and the builder writes no mark, so everything between the report
        // and the checksum has to stay zero.
        for (std::size_t i = 19; i <= 30; ++i) EXPECT_EQ(p[i], 0) << i;
        // The checksum rule is the frame's: a server that ignores the new bytes still takes the poll.
        EXPECT_TRUE(IsValidRequest(p));
        const PollRequest r = ParsePollRequest(p);
        EXPECT_EQ(r.outcome.code, c.report.code);
        EXPECT_EQ(r.outcome.upgradeVersion, c.report.upgradeVersion);
        // The poll's own upgrade version in bytes 14 and 15 stays 8 whatever version the report in
        // bytes 17 and 18 concerns.
        EXPECT_EQ(r.upgradeVersion, 8);
        EXPECT_EQ(r.uid, 7u);
    }
}

TEST(RequestTest, PollCarriesTheMirrorFlagsAndKeyEpochInBytesNineteenToTwentyFour) {
    const std::uint8_t ver[4] = {1, 0, 0, 3};
    const std::uint8_t uid[4] = {0, 0, 0, 7};
    const OutcomeReport report{static_cast<std::uint8_t>(UpgradeOutcome::DownloadFailed), 8};
    const Packet p = BuildPollPacket(16, ver, uid, 5, 8, report, {0xC000020A, kPollFlagMovingOn, 3});
    const std::uint8_t expected[] = {5, 0, 8, 192, 0, 2, 10, 1, 3};
    for (std::size_t i = 0; i < sizeof expected; ++i) EXPECT_EQ(p[16 + i], expected[i]) << 16 + i;
    // The mark is made over the finished bytes 0 to 24, so the builder leaves it zero.
    for (std::size_t i = kPollMarkOffset; i < kPollMarkOffset + kPollMarkSize; ++i) EXPECT_EQ(p[i], 0) << i;
    EXPECT_TRUE(IsValidRequest(p));

    Packet marked = p;
    // Six different values, 0xA1 to 0xA6, stand in for an HMAC here, so a mark read from a shifted
    // offset or in another order would not compare equal.
    for (std::size_t i = 0; i < kPollMarkSize; ++i) marked[kPollMarkOffset + i] = static_cast<std::uint8_t>(0xA1 + i);
    SealFrame(marked);
    const PollRequest r = ParsePollRequest(marked);
    EXPECT_EQ(r.extras.mirrorIp, 0xC000020Au);
    EXPECT_EQ(r.extras.flags, kPollFlagMovingOn);
    EXPECT_EQ(r.extras.keyEpoch, 3);
    EXPECT_EQ(r.mark, (std::array<std::uint8_t, kPollMarkSize>{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}));
    EXPECT_EQ(r.outcome.code, report.code);
}

TEST(OutcomeTest, NamesDescriptionsAndWhichCountAsFailures) {
    struct Case {
        std::string_view name;
        std::uint8_t code;
        bool failure;
    };
    const Case cases[] = {
        {"none", 0, false},
        {"upgraded", 1, false},
        {"declined", 2, false},
        {"downloaded", 3, false},
        {"ftp_login_failed", 4, true},
        {"download_failed", 5, true},
        {"refused_signature", 6, true},
        {"refused_file", 7, true},
        {"local_file_error", 8, true},
        {"upgrader_not_started", 9, true},
        {"refused_publisher", 10, true},
        // A code this build does not know is counted, never judged a failure: anyone may send one.
        {"other", 11, false},
        {"other", 200, false},
        {"other", 255, false},
    };
    // Names are checked for unknown codes as well, so a code from a newer launcher still gets a
    // name and a nonempty description.
    for (const Case& c : cases) {
        EXPECT_EQ(OutcomeName(c.code), c.name) << int{c.code};
        EXPECT_EQ(IsFailureOutcome(c.code), c.failure) << int{c.code};
        EXPECT_FALSE(OutcomeDescription(c.code).empty()) << int{c.code};
    }
    EXPECT_EQ(OutcomeDescription(7), "a file did not match the manifest");
}

TEST(RequestTest, ServerSideValidation) {
    const std::uint8_t ver[4] = {1, 0, 0, 3};
    Packet good = BuildRegisterPacket(16, ver, 10, 0x12345678);
    ASSERT_TRUE(IsValidRequest(good));
    RegisterRequest r = ParseRegisterRequest(good);
    EXPECT_EQ(r.productId, 16);
    EXPECT_EQ(r.osCode, 10);
    EXPECT_EQ(r.volumeSerial, 0x12345678u);

    struct Case {
        const char* what;
        int index;
        int value;
    };
    // Each case spoils one field of a good frame. The marker lies outside the sum, so changing it
    // leaves the checksum right. The good frame's checksum is 0x8E, so 0 is a wrong one. 0x41 is a
    // reply's command and must not pass as a request.
    for (const Case& c : {Case{"reply marker", 0, 0xA8}, Case{"length 27", 2, 27}, Case{"bad sum", 31, 0},
                          Case{"unknown command", 1, 0x41}}) {
        Packet bad = good;
        bad[c.index] = static_cast<std::uint8_t>(c.value);
        // The command counts in the sum; sealing again makes the command the reason for the
        // refusal, not a stale checksum.
        if (c.index == 1) SealFrame(bad);
        EXPECT_FALSE(IsValidRequest(bad)) << c.what;
    }
}

// A sealed reply with command, payload bytes at given offsets.
Packet Reply(int command, std::initializer_list<std::pair<int, int>> fields) {
    Packet p{};
    p[0] = kReplyMarker;
    p[1] = static_cast<std::uint8_t>(command);
    p[2] = kFrameLength;
    for (auto [at, v] : fields) p[at] = static_cast<std::uint8_t>(v);
    // Sealing comes after the fields, so a reply from this helper has a right checksum and is
    // judged on its contents. A test that wants a bad frame changes it afterwards.
    SealFrame(p);
    return p;
}

ReplyState State(std::uint32_t upgradeVersion) {
    ReplyState s{};
    s.upgradeVersion = upgradeVersion;
    return s;
}

TEST(ReplyTest, JudgementTable) {
    Packet shortLength = Bytes({0xA8, 0x61, 0x05, 0, 0, 0, 0, 0, 0x66});  // L = 5: sum of bytes 1..7 at 8
    Packet negative = Reply(kReplyAck, {});
    // Byte 31 is sealed again after the length is changed, here and for 29 and 127, so the length
    // alone is what gets these replies refused.
    negative[2] = 0x80;
    SealFrame(negative);
    Packet length29 = Reply(kReplyAck, {});
    length29[2] = 29;
    SealFrame(length29);
    Packet length127 = length29;
    length127[2] = 127;
    SealFrame(length127);
    // With L = 0 the sum runs over bytes 1 and 2 only, 0x61 + 0x00, and is compared with byte 3.
    Packet zeroLength = Bytes({0xA8, 0x61, 0x00, 0x61});
    // These two look like a reply cut short after ten bytes or fewer, with zeros behind it. L is
    // still 28, so the sum is compared with byte 31, which is zero: the first sums to 0x23D, low
    // byte 0x3D, and fails, the second wraps to 0 and passes.
    Packet tenBytes = Bytes({0xA8, 0x61, 0x1C, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70});  // sum 0x61+..≠0
    Packet tenBytesZeroSum = Bytes({0xA8, 0x61, 0x1C, 0x83});                               // 0x61+0x1C+0x83 = 0x100
    Packet badMarker = Reply(kReplyAck, {});
    // Byte 0 is not summed, so the checksum stays right and the marker test has to refuse this
    // one.
    badMarker[0] = 0xA0;
    Packet badSum = Reply(kReplyAck, {});
    badSum[31] ^= 1;

    struct Case {
        const char* what;
        Packet reply;
        std::uint32_t upgrade;
        ReplyResult want;
    };
    // The third column is the launcher's stored upgrade version, which matters to the update
    // replies alone. In the last case the server's 0xFFFF widens to 65535, far below the stored
    // 0xFFFFFFFF, so it is no newer version.
    const Case cases[] = {
        {"ack worked example", BuildAckReply(), 0, ReplyResult::Acknowledged},
        {"all zero (nothing received)", Packet{}, 0, ReplyResult::Rejected},
        {"request marker", badMarker, 0, ReplyResult::Rejected},
        {"checksum off by one", badSum, 0, ReplyResult::Rejected},
        {"length 5, checksum at byte 8", shortLength, 0, ReplyResult::Acknowledged},
        {"length 0, checksum at byte 3", zeroLength, 0, ReplyResult::Acknowledged},
        {"length 29: checksum beyond 32 bytes", length29, 0, ReplyResult::Rejected},
        {"length 127", length127, 0, ReplyResult::Rejected},
        {"negative length 0x80", negative, 0, ReplyResult::Rejected},
        {"10-byte reply, nonzero sum", tenBytes, 0, ReplyResult::Rejected},
        {"10-byte reply whose sum wraps to 0", tenBytesZeroSum, 0, ReplyResult::Acknowledged},
        {"unknown command 0x42", Reply(0x42, {}), 0, ReplyResult::Rejected},
        {"A, grant flag 0", Reply(kReplyUid, {{3, 0}, {7, 9}}), 0, ReplyResult::Rejected},
        {"A, granted", Reply(kReplyUid, {{3, 1}, {6, 0x30}, {7, 0x39}}), 0, ReplyResult::UidGranted},
        {"Q, mode 0, equal versions", Reply(kReplyUpdate, {{19, 7}}), 7, ReplyResult::Rejected},
        {"Q, mode 0, one higher", Reply(kReplyUpdate, {{19, 8}}), 7, ReplyResult::UpdateTaken},
        {"Q, mode 0x10, equal versions", Reply(kReplyUpdate, {{4, 0x10}, {19, 7}}), 7, ReplyResult::UpdateTaken},
        {"Q, mode 0, stored -1", Reply(kReplyUpdate, {{18, 0xFF}, {19, 0xFF}}), 0xFFFFFFFFu, ReplyResult::Rejected},
    };
    for (const Case& c : cases) {
        // A new state for each case, because even a refused update reply writes
        // serverUpgradeVersion.
        ReplyState s = State(c.upgrade);
        EXPECT_EQ(ProcessReply(c.reply, s), c.want) << c.what;
    }
}

TEST(ReplyTest, UidReplyWorkedExample) {
    Packet r = Bytes({0xA8, 0x41, 0x1C, 0x01, 0x00, 0x00, 0x30, 0x39});
    // 0x41 + 0x1C + 0x01 + 0x30 + 0x39 = 0xC7, and the identifier 0x00003039 is 12345.
    r[31] = 0xC7;
    ReplyState s{};
    ASSERT_EQ(ProcessReply(r, s), ReplyResult::UidGranted);
    EXPECT_EQ(BigEndian32(s.uid), 12345u);

    ReplyState untouched{};
    untouched.uid[3] = 5;
    // The grant flag in byte 3 is zero while byte 4 carries an identifier, so the refusal has to
    // come before the copy or the 5 would be lost.
    EXPECT_EQ(ProcessReply(Reply(kReplyUid, {{4, 1}}), untouched), ReplyResult::Rejected);
    EXPECT_EQ(untouched.uid[3], 5);
}

TEST(ReplyTest, UpdateReplyWorkedExample) {
    Packet r = Bytes(
        {0xA8, 0x51, 0x1C, 0x00, 0x10, 0xC0, 0xA8, 0x00, 0x01, 0x00, 0x15, 0, 0, 0, 0, 0, 0x00, 0x02, 0x00, 0x05});
    // The sum is 0x202, kept as 0x02. The port bytes 0x00, 0x15 make 21.
    r[31] = 0x02;
    ReplyState s = State(3);
    ASSERT_EQ(ProcessReply(r, s), ReplyResult::UpdateTaken);
    EXPECT_EQ(s.serverUpgradeVersion, 5u);
    EXPECT_EQ(s.ftpIp[0], 192);
    EXPECT_EQ(s.ftpIp[1], 168);
    EXPECT_EQ(s.ftpIp[2], 0);
    EXPECT_EQ(s.ftpIp[3], 1);
    EXPECT_EQ(s.ftpPort, 21);
    EXPECT_EQ(s.updateMode, 0x10);
    EXPECT_EQ(s.exampleVersion, 2);
}

TEST(ReplyTest, RejectedUpdateSetsOnlyServerVersion) {
    ReplyState s = State(7);
    s.ftpPort = 99;
    // Byte 9 = 1 would make the port 256, so the 99 surviving shows that the refusal comes before
    // the address and port are copied.
    EXPECT_EQ(ProcessReply(Reply(kReplyUpdate, {{9, 1}, {19, 7}}), s), ReplyResult::Rejected);
    EXPECT_EQ(s.serverUpgradeVersion, 7u);
    EXPECT_EQ(s.ftpPort, 99);
}

TEST(ReplyTest, ServerRepliesRoundTrip) {
    const std::uint8_t ip[4] = {127, 0, 0, 1};
    ReplyState s = State(5);
    // Port 2121 is 0x0849, so both of its bytes are nonzero and differ.
    EXPECT_EQ(ProcessReply(BuildUpdateReply(0x10, ip, 2121, 3, 7), s), ReplyResult::UpdateTaken);
    EXPECT_EQ(s.ftpPort, 2121);
    EXPECT_EQ(s.serverUpgradeVersion, 7u);
    EXPECT_EQ(s.exampleVersion, 3);
    ReplyState t{};
    EXPECT_EQ(ProcessReply(BuildUidReply(true, 0x80000001u), t), ReplyResult::UidGranted);
    EXPECT_EQ(BigEndian32(t.uid), 0x80000001u);
    EXPECT_EQ(ProcessReply(BuildUidReply(false, 5), t), ReplyResult::Rejected);
}

}  // namespace
}  // namespace mivora
