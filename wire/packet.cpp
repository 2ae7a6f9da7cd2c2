/*
 * Writes and reads the fixed 32-byte frames at their byte offsets. A builder starts from a zeroed
 * frame with its three header bytes set, fills in its fields and seals last, because the checksum
 * covers what was written before it. A request has to pass IsValidRequest before a parser picks
 * out its fields, since the parsers check nothing themselves. A reply goes through ProcessReply,
 * which tests marker and checksum before the command picks the function that changes the caller's
 * ReplyState.
 */
#include "wire/packet.h"

namespace mivora {

// The sum wraps at 256: 0x61 + 0x1C + 0x83 = 0x100 gives 0. The bound on p.size() ends the loop at
// byte 31 however large last is.
std::uint8_t Sum8(const Packet& p, std::size_t first, std::size_t last) {
    std::uint8_t sum = 0;
    for (std::size_t i = first; i <= last && i < p.size(); ++i) sum = static_cast<std::uint8_t>(sum + p[i]);
    return sum;
}

// Has to be the last write to a frame, since a byte from 1 to 30 changed afterwards breaks the
// sum. The marker in byte 0 is not covered.
void SealFrame(Packet& p) { p[31] = Sum8(p, 1, 30); }

namespace {

Packet StartFrame(std::uint8_t marker, std::uint8_t command) {
    // Bytes a builder leaves unwritten must be zero: they count in the checksum and the other side
    // reads them.
    Packet p{};
    p[0] = marker;
    p[1] = command;
    p[2] = kFrameLength;
    return p;
}

}  // namespace

Packet BuildRegisterPacket(std::uint8_t productId, const std::uint8_t clientVer[4], std::uint8_t osCode,
                           std::uint32_t volumeSerial) {
    Packet p = StartFrame(kRequestMarker, kCmdRegister);
    p[3] = productId;
    for (int i = 0; i < 4; ++i) p[4 + i] = clientVer[i];
    p[8] = osCode;
    PutBigEndian32(&p[9], volumeSerial);
    SealFrame(p);
    return p;
}

Packet BuildPollPacket(std::uint8_t productId, const std::uint8_t clientVer[4], const std::uint8_t uid[4],
                       std::int32_t exampleVersion, std::uint32_t upgradeVersion, OutcomeReport report,
                       PollExtras extras) {
    Packet p = StartFrame(kRequestMarker, kCmdPoll);
    p[3] = productId;
    for (int i = 0; i < 4; ++i) p[4 + i] = clientVer[i];
    for (int i = 0; i < 4; ++i) p[8 + i] = uid[i];
    // Only the low 16 bits of each version travel.
    const auto example = static_cast<std::uint32_t>(exampleVersion);
    // 0x12345 goes out as 0x23, 0x45 and reads back as 0x2345; -1 travels as 0xFFFF.
    p[12] = static_cast<std::uint8_t>(example >> 8);
    p[13] = static_cast<std::uint8_t>(example);
    p[14] = static_cast<std::uint8_t>(upgradeVersion >> 8);
    p[15] = static_cast<std::uint8_t>(upgradeVersion);
    p[kOutcomeCodeOffset] = report.code;
    p[kOutcomeVersionOffset] = static_cast<std::uint8_t>(report.upgradeVersion >> 8);
    p[kOutcomeVersionOffset + 1] = static_cast<std::uint8_t>(report.upgradeVersion);
    PutBigEndian32(&p[kPollMirrorOffset], extras.mirrorIp);
    p[kPollFlagsOffset] = extras.flags;
    p[kPollKeyEpochOffset] = extras.keyEpoch;
    SealFrame(p);
    return p;
}

bool IsValidRequest(const Packet& p) {
    return p[0] == kRequestMarker && p[2] == kFrameLength && p[31] == Sum8(p, 1, 30) &&
           (p[1] == kCmdRegister || p[1] == kCmdPoll);
}

RegisterRequest ParseRegisterRequest(const Packet& p) {
    RegisterRequest r{};
    r.productId = p[3];
    for (int i = 0; i < 4; ++i) r.clientVer[i] = p[4 + i];
    r.osCode = p[8];
    r.volumeSerial = BigEndian32(&p[9]);
    return r;
}

PollRequest ParsePollRequest(const Packet& p) {
    PollRequest r{};
    r.productId = p[3];
    for (int i = 0; i < 4; ++i) r.clientVer[i] = p[4 + i];
    r.uid = BigEndian32(&p[8]);
    r.exampleVersion = static_cast<std::uint16_t>((p[12] << 8) | p[13]);
    r.upgradeVersion = static_cast<std::uint16_t>((p[14] << 8) | p[15]);
    r.outcome.code = p[kOutcomeCodeOffset];
    r.outcome.upgradeVersion =
        static_cast<std::uint16_t>((p[kOutcomeVersionOffset] << 8) | p[kOutcomeVersionOffset + 1]);
    r.extras.mirrorIp = BigEndian32(&p[kPollMirrorOffset]);
    r.extras.flags = p[kPollFlagsOffset];
    r.extras.keyEpoch = p[kPollKeyEpochOffset];
    for (std::size_t i = 0; i < kPollMarkSize; ++i) r.mark[i] = p[kPollMarkOffset + i];
    return r;
}

Packet BuildUidReply(bool granted, std::uint32_t uid, const std::uint8_t* secret, std::uint8_t keyEpoch) {
    Packet p = StartFrame(kReplyMarker, kReplyUid);
    p[3] = granted ? 1 : 0;
    if (granted) PutBigEndian32(&p[4], uid);
    // The epoch goes in with the secret or not at all, so an epoch passed with a null secret is
    // dropped.
    if (granted && secret != nullptr) {
        for (std::size_t i = 0; i < kInstallationSecretSize; ++i) p[kUidReplySecretOffset + i] = secret[i];
        p[kUidReplyKeyEpochOffset] = keyEpoch;
    }
    SealFrame(p);
    return p;
}

Packet BuildUpdateReply(std::uint8_t updateMode, const std::uint8_t ftpIp[4], std::uint16_t ftpPort,
                        std::uint16_t exampleVersion, std::uint16_t upgradeVersion) {
    Packet p = StartFrame(kReplyMarker, kReplyUpdate);
    p[4] = updateMode;
    for (int i = 0; i < 4; ++i) p[5 + i] = ftpIp[i];
    p[9] = static_cast<std::uint8_t>(ftpPort >> 8);
    p[10] = static_cast<std::uint8_t>(ftpPort);
    p[16] = static_cast<std::uint8_t>(exampleVersion >> 8);
    p[17] = static_cast<std::uint8_t>(exampleVersion);
    p[18] = static_cast<std::uint8_t>(upgradeVersion >> 8);
    p[19] = static_cast<std::uint8_t>(upgradeVersion);
    SealFrame(p);
    return p;
}

Packet BuildAckReply() {
    Packet p = StartFrame(kReplyMarker, kReplyAck);
    SealFrame(p);
    return p;
}

bool CheckReplySum(const Packet& r) {
    const auto length = static_cast<std::int8_t>(r[2]);
    // A length of 29 or more would put the checksum past the 32 bytes we keep; negative lengths are
    // never valid either.
    if (length < 0 || length > static_cast<std::int8_t>(kFrameLength)) return false;
    // NOLINTNEXTLINE(bugprone-signed-char-misuse): length is 0 to 28 here, as checked just above.
    const auto l = static_cast<std::size_t>(length);
    // For L = 5 bytes 1 to 7 are summed and compared with byte 8; for L = 28, the largest let
    // through, the checksum is the array's last byte.
    return Sum8(r, 1, l + 2) == r[l + 3];
}

// Relies on ProcessReply having checked the frame. Any nonzero flag grants. Secret and epoch are
// copied even when zero, so a grant without a secret overwrites one already in s.
ReplyResult ApplyUidReply(const Packet& r, ReplyState& s) {
    if (r[3] == 0) return ReplyResult::Rejected;
    for (int i = 0; i < 4; ++i) s.uid[i] = r[4 + i];
    for (std::size_t i = 0; i < kInstallationSecretSize; ++i) s.secret[i] = r[kUidReplySecretOffset + i];
    s.keyEpoch = r[kUidReplyKeyEpochOffset];
    return ReplyResult::UidGranted;
}

ReplyResult ApplyUpdateReply(const Packet& r, ReplyState& s) {
    // Stored before the test, so the caller learns the server's version even from a refused reply.
    s.serverUpgradeVersion = static_cast<std::uint32_t>(r[18]) * 256u + r[19];
    // Mode 0 needs a higher server version: with 7 stored, 7 is refused and 8 taken, while any
    // other mode is taken at 7 too. The stored version is compared at its full 32 bits and is not
    // changed here.
    if (r[4] == 0 && s.upgradeVersion >= s.serverUpgradeVersion) return ReplyResult::Rejected;
    for (int i = 0; i < 4; ++i) s.ftpIp[i] = r[5 + i];
    s.ftpPort = static_cast<std::uint16_t>(r[9] * 256 + r[10]);
    s.updateMode = r[4];
    s.exampleVersion = r[16] * 256 + r[17];
    return ReplyResult::UpdateTaken;
}

ReplyResult ProcessReply(const Packet& r, ReplyState& s) {
    if (r[0] != kReplyMarker) return ReplyResult::Rejected;
    if (!CheckReplySum(r)) return ReplyResult::Rejected;
    switch (r[1]) {
        case kReplyUid: return ApplyUidReply(r, s);
        case kReplyUpdate: return ApplyUpdateReply(r, s);
        case kReplyAck: return ReplyResult::Acknowledged;
        default: return ReplyResult::Rejected;
    }
}

}  // namespace mivora
