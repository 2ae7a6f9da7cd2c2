// The 32-byte frame that the launcher and the update server exchange on TCP 53000.
//
// Frame: marker (0xA0 request, 0xA8 reply), command letter, length L, L payload bytes, checksum.
// The checksum is the 8-bit sum of bytes 1 to L+2. Requests always carry L = 28, so their checksum
// is byte 31. Multi-byte numbers are big-endian. Plain functions over plain data: no I/O here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "wire/outcome.h"

namespace mivora {

constexpr std::size_t kPacketSize = 32;
using Packet = std::array<std::uint8_t, kPacketSize>;

constexpr std::uint8_t kRequestMarker = 0xA0;
constexpr std::uint8_t kReplyMarker = 0xA8;
constexpr std::uint8_t kFrameLength = 28;

constexpr std::uint8_t kCmdRegister = 0x40;  // '@'
constexpr std::uint8_t kCmdPoll = 0x50;      // 'P'
constexpr std::uint8_t kReplyUid = 0x41;     // 'A'
constexpr std::uint8_t kReplyUpdate = 0x51;  // 'Q'
constexpr std::uint8_t kReplyAck = 0x61;     // 'a'

constexpr std::uint16_t kUpdateServerPort = 53000;

// 8-bit sum of p[first..last], both ends included.
std::uint8_t Sum8(const Packet& p, std::size_t first, std::size_t last);

// Sets byte 31 to the sum of bytes 1 to 30 (the frame rule for L = 28).
void SealFrame(Packet& p);

// --- requests (launcher side) ---------------------------------------------------------------
Packet BuildRegisterPacket(std::uint8_t productId, const std::uint8_t clientVer[4], std::uint8_t osCode,
                           std::uint32_t volumeSerial);

// The poll's spare bytes 16 to 30. The original frame leaves them zero, so a launcher built before a
// field existed sends zero there, and a server reads only the fields it knows:
//
//   offset  width  value
//   16      1      the last attempt's outcome code (wire/outcome.h); 0 = nothing to report
//   17      2      the upgrade version that outcome concerns, big-endian
//   19      4      the IPv4 address of the mirror the reported attempt used; 0 = none named
//   23      1      flags: bit 0 = moving on (sent within a run to ask for another mirror); others 0
//   24      1      the epoch of the fleet key the installation's secret was made under
//   25      6      the mark: HMAC-SHA-256 keyed by the installation's secret over bytes 0 to 24, cut to
//                  its first 6 bytes; all zero from a launcher that holds no secret
//   31      1      checksum of bytes 1 to 30, as for every request
constexpr std::size_t kPollMirrorOffset = 19;
constexpr std::size_t kPollFlagsOffset = 23;
constexpr std::size_t kPollKeyEpochOffset = 24;
constexpr std::size_t kPollMarkOffset = 25;
constexpr std::size_t kPollMarkSize = 6;
constexpr std::uint8_t kPollFlagMovingOn = 0x01;

// The register reply's bytes 8 to 23 hand a new installation its secret (all zero: none). A launcher
// that knows nothing of secrets reads only bytes 3 to 7 and is unaffected.
constexpr std::size_t kUidReplySecretOffset = 8;
constexpr std::size_t kInstallationSecretSize = 16;
// Byte 24 of the register reply, zero in the original frame, names the epoch of the fleet key the secret
// was made under: the launcher puts it in byte 24 of its polls, as the poll's table places it.
constexpr std::size_t kUidReplyKeyEpochOffset = 24;

struct PollExtras {
    std::uint32_t mirrorIp = 0;  // host order: 192.0.2.10 is 0xC000020A
    std::uint8_t flags = 0;
    std::uint8_t keyEpoch = 0;
};

// `report` goes in bytes 16 to 18 and `extras` in bytes 19 to 24; the defaults leave them zero. The
// mark (bytes 25 to 30) is left zero here: it is made over the finished bytes 0 to 24.
Packet BuildPollPacket(std::uint8_t productId, const std::uint8_t clientVer[4], const std::uint8_t uid[4],
                       std::int32_t exampleVersion, std::uint32_t upgradeVersion, OutcomeReport report = {},
                       PollExtras extras = {});

// --- requests (server side) -----------------------------------------------------------------
// A request the server answers: marker 0xA0, length 28, byte 31 the sum of bytes 1 to 30, and a
// command of register or poll.
bool IsValidRequest(const Packet& p);

struct RegisterRequest {
    std::uint8_t productId;
    std::uint8_t clientVer[4];
    std::uint8_t osCode;
    std::uint32_t volumeSerial;
};
struct PollRequest {
    std::uint8_t productId;
    std::uint8_t clientVer[4];
    std::uint32_t uid;
    std::uint16_t exampleVersion;
    std::uint16_t upgradeVersion;
    OutcomeReport outcome;  // code 0 when the launcher has nothing to report
    PollExtras extras;
    std::array<std::uint8_t, kPollMarkSize> mark;
};
RegisterRequest ParseRegisterRequest(const Packet& p);
PollRequest ParsePollRequest(const Packet& p);

// --- replies (server side) ------------------------------------------------------------------
// `secret` (nullptr: none, the bytes stay zero) and `keyEpoch` go in bytes 8 to 24; the frame's length and
// checksum are those of every reply, so a launcher that reads only bytes 3 to 7 is unaffected.
Packet BuildUidReply(bool granted, std::uint32_t uid, const std::uint8_t* secret = nullptr, std::uint8_t keyEpoch = 0);
Packet BuildUpdateReply(std::uint8_t updateMode, const std::uint8_t ftpIp[4], std::uint16_t ftpPort,
                        std::uint16_t exampleVersion, std::uint16_t upgradeVersion);
Packet BuildAckReply();

// --- replies (launcher side) ----------------------------------------------------------------
// Checksum test of a reply. The length byte is read as a signed 8-bit number; only lengths 0 to 28
// keep their checksum inside the 32 bytes we hold, every other length is judged invalid.
bool CheckReplySum(const Packet& r);

// What a reply may change in the launcher's state.
struct ReplyState {
    std::uint8_t uid[4];
    std::int32_t exampleVersion;
    std::uint32_t upgradeVersion;
    std::uint32_t serverUpgradeVersion;
    std::uint8_t ftpIp[4];
    std::uint16_t ftpPort;
    std::uint8_t updateMode;
    // Set by a register reply: the installation's secret (all zero: the server handed none) and the
    // epoch of the fleet key it was made under.
    std::uint8_t secret[kInstallationSecretSize];
    std::uint8_t keyEpoch;
};

enum class ReplyResult {
    Rejected,      // FALSE: bad marker, checksum, command, grant flag 0, or no newer upgrade
    Acknowledged,  // TRUE: "a", nothing changed
    UidGranted,    // TRUE: "A" with a grant; uid, secret and key epoch set, the caller stores them
    UpdateTaken,   // TRUE: "Q" taken; FTP address, port, mode and example version set
};

ReplyResult ProcessReply(const Packet& r, ReplyState& s);
ReplyResult ApplyUidReply(const Packet& r, ReplyState& s);
ReplyResult ApplyUpdateReply(const Packet& r, ReplyState& s);

inline bool Succeeded(ReplyResult r) { return r != ReplyResult::Rejected; }

inline std::uint32_t BigEndian32(const std::uint8_t b[4]) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}
inline void PutBigEndian32(std::uint8_t b[4], std::uint32_t v) {
    b[0] = static_cast<std::uint8_t>(v >> 24);
    b[1] = static_cast<std::uint8_t>(v >> 16);
    b[2] = static_cast<std::uint8_t>(v >> 8);
    b[3] = static_cast<std::uint8_t>(v);
}

}  // namespace mivora
