// The 32-byte exchange frames (wire/packet.h): what one side builds, the other side must judge as
// meant, and the launcher's judgement of any 32 bytes whatever must follow the frame rules.
//
// - Requests built from any field values are valid requests, checksummed, and parse back to those
//   fields (versions cut to their low 16 bits, as they travel).
// - Every valid request parses to fields that build the same frame again, up to the bytes that no
//   field carries.
// - Replies built from any field values are judged by ProcessReply as the kind they were built as,
//   and set exactly the fields they carry.
// - Any 32 bytes, judged against a plain model of the frame rules: marker, signed length 0..28,
//   checksum over bytes 1..L+2 at L+3, command, grant flag, version rule; a rejected reply changes
//   nothing but the server's announced version.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "wire/packet.h"

namespace mivora {
namespace {

std::uint8_t ModelSum(const Packet& p, std::size_t first, std::size_t last) {
    unsigned sum = 0;
    for (std::size_t i = first; i <= last; ++i) sum += p[i];
    return static_cast<std::uint8_t>(sum % 256);
}

bool SameState(const ReplyState& a, const ReplyState& b) {
    return std::memcmp(a.uid, b.uid, 4) == 0 && a.exampleVersion == b.exampleVersion &&
           a.upgradeVersion == b.upgradeVersion && a.serverUpgradeVersion == b.serverUpgradeVersion &&
           std::memcmp(a.ftpIp, b.ftpIp, 4) == 0 && a.ftpPort == b.ftpPort && a.updateMode == b.updateMode;
}

ReplyState SomeState(FuzzedDataProvider& in) {
    ReplyState s{};
    for (std::uint8_t& b : s.uid) b = in.ConsumeIntegral<std::uint8_t>();
    s.exampleVersion = in.ConsumeIntegral<std::int32_t>();
    // The stored upgrade version is a 32-bit settings value; near the 16-bit versions the server sends
    // is where the comparison matters.
    s.upgradeVersion =
        in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t>(0, 65536) : in.ConsumeIntegral<std::uint32_t>();
    s.serverUpgradeVersion = in.ConsumeIntegral<std::uint32_t>();
    for (std::uint8_t& b : s.ftpIp) b = in.ConsumeIntegral<std::uint8_t>();
    s.ftpPort = in.ConsumeIntegral<std::uint16_t>();
    s.updateMode = in.ConsumeIntegral<std::uint8_t>();
    return s;
}

void CheckRequestFrame(const Packet& p, std::uint8_t command) {
    FUZZ_CHECK(p[0] == kRequestMarker && p[1] == command && p[2] == kFrameLength);
    FUZZ_CHECK(p[31] == ModelSum(p, 1, 30));
    FUZZ_CHECK(Sum8(p, 1, 30) == p[31]);
    FUZZ_CHECK(IsValidRequest(p));
    // A request is no reply: the launcher must never take its own frame for an answer.
    ReplyState s{};
    FUZZ_CHECK(ProcessReply(p, s) == ReplyResult::Rejected);
}

void FuzzRequests(FuzzedDataProvider& in) {
    const std::uint8_t product = in.ConsumeIntegral<std::uint8_t>();
    std::uint8_t version[4];
    for (std::uint8_t& b : version) b = in.ConsumeIntegral<std::uint8_t>();

    const std::uint8_t osCode = in.ConsumeIntegral<std::uint8_t>();
    const std::uint32_t serial = in.ConsumeIntegral<std::uint32_t>();
    const Packet reg = BuildRegisterPacket(product, version, osCode, serial);
    CheckRequestFrame(reg, kCmdRegister);
    const RegisterRequest r = ParseRegisterRequest(reg);
    FUZZ_CHECK(r.productId == product && std::memcmp(r.clientVer, version, 4) == 0);
    FUZZ_CHECK(r.osCode == osCode && r.volumeSerial == serial);
    for (std::size_t i = 13; i < 31; ++i) FUZZ_CHECK(reg[i] == 0);

    std::uint8_t uid[4];
    for (std::uint8_t& b : uid) b = in.ConsumeIntegral<std::uint8_t>();
    const std::int32_t example = in.ConsumeIntegral<std::int32_t>();
    const std::uint32_t upgrade = in.ConsumeIntegral<std::uint32_t>();
    const Packet poll = BuildPollPacket(product, version, uid, example, upgrade);
    CheckRequestFrame(poll, kCmdPoll);
    const PollRequest q = ParsePollRequest(poll);
    FUZZ_CHECK(q.productId == product && std::memcmp(q.clientVer, version, 4) == 0);
    FUZZ_CHECK(q.uid == BigEndian32(uid));
    FUZZ_CHECK(q.exampleVersion == (static_cast<std::uint32_t>(example) & 0xFFFF));
    FUZZ_CHECK(q.upgradeVersion == (upgrade & 0xFFFF));
    for (std::size_t i = 16; i < 31; ++i) FUZZ_CHECK(poll[i] == 0);
}

void FuzzReplies(FuzzedDataProvider& in) {
    const ReplyState before = SomeState(in);

    const bool granted = in.ConsumeBool();
    const std::uint32_t uid = in.ConsumeIntegral<std::uint32_t>();
    const Packet uidReply = BuildUidReply(granted, uid);
    FUZZ_CHECK(uidReply[0] == kReplyMarker && uidReply[1] == kReplyUid && CheckReplySum(uidReply));
    FUZZ_CHECK(!IsValidRequest(uidReply));
    ReplyState s = before;
    if (granted) {
        FUZZ_CHECK(ProcessReply(uidReply, s) == ReplyResult::UidGranted);
        FUZZ_CHECK(BigEndian32(s.uid) == uid);
        std::memcpy(s.uid, before.uid, 4);
    } else {
        FUZZ_CHECK(ProcessReply(uidReply, s) == ReplyResult::Rejected);
    }
    FUZZ_CHECK(SameState(s, before));

    const std::uint8_t mode = in.ConsumeIntegral<std::uint8_t>();
    std::uint8_t ip[4];
    for (std::uint8_t& b : ip) b = in.ConsumeIntegral<std::uint8_t>();
    const std::uint16_t port = in.ConsumeIntegral<std::uint16_t>();
    const std::uint16_t example = in.ConsumeIntegral<std::uint16_t>();
    const std::uint16_t upgrade = in.ConsumeIntegral<std::uint16_t>();
    const Packet updateReply = BuildUpdateReply(mode, ip, port, example, upgrade);
    FUZZ_CHECK(updateReply[0] == kReplyMarker && updateReply[1] == kReplyUpdate && CheckReplySum(updateReply));
    s = before;
    const ReplyResult result = ProcessReply(updateReply, s);
    FUZZ_CHECK(s.serverUpgradeVersion == upgrade);
    // Taken when the server insists (any mode) or has a newer upgrade than the one installed.
    if (mode != 0 || before.upgradeVersion < upgrade) {
        FUZZ_CHECK(result == ReplyResult::UpdateTaken);
        FUZZ_CHECK(std::memcmp(s.ftpIp, ip, 4) == 0 && s.ftpPort == port && s.updateMode == mode);
        FUZZ_CHECK(s.exampleVersion == example);
        s.exampleVersion = before.exampleVersion;
        std::memcpy(s.ftpIp, before.ftpIp, 4);
        s.ftpPort = before.ftpPort;
        s.updateMode = before.updateMode;
    } else {
        FUZZ_CHECK(result == ReplyResult::Rejected);
    }
    s.serverUpgradeVersion = before.serverUpgradeVersion;
    FUZZ_CHECK(SameState(s, before));

    const Packet ack = BuildAckReply();
    s = before;
    FUZZ_CHECK(ProcessReply(ack, s) == ReplyResult::Acknowledged);
    FUZZ_CHECK(SameState(s, before));
}

// The launcher's judgement of a reply, from the frame rules alone.
ReplyResult ModelJudgement(const Packet& r, const ReplyState& s) {
    if (r[0] != 0xA8) return ReplyResult::Rejected;
    const int length = r[2] < 128 ? r[2] : r[2] - 256;
    if (length < 0 || length > 28) return ReplyResult::Rejected;
    if (ModelSum(r, 1, static_cast<std::size_t>(length) + 2) != r[static_cast<std::size_t>(length) + 3]) {
        return ReplyResult::Rejected;
    }
    switch (r[1]) {
        case 'A': return r[3] != 0 ? ReplyResult::UidGranted : ReplyResult::Rejected;
        case 'Q': {
            const std::uint32_t offered = r[18] * 256u + r[19];
            return (r[4] != 0 || s.upgradeVersion < offered) ? ReplyResult::UpdateTaken : ReplyResult::Rejected;
        }
        case 'a': return ReplyResult::Acknowledged;
        default: return ReplyResult::Rejected;
    }
}

void FuzzAnyFrame(FuzzedDataProvider& in) {
    const ReplyState before = SomeState(in);
    Packet r{};
    const std::vector<std::uint8_t> bytes = in.ConsumeBytes<std::uint8_t>(kPacketSize);
    std::copy(bytes.begin(), bytes.end(), r.begin());
    // Frames with a good checksum are where the judgement gets past its first test.
    if (in.ConsumeBool()) {
        const auto length = static_cast<std::size_t>(r[2] % 29);
        r[2] = static_cast<std::uint8_t>(length);
        r[length + 3] = ModelSum(r, 1, length + 2);
    }

    FUZZ_CHECK(Sum8(r, 1, 30) == ModelSum(r, 1, 30));
    ReplyState s = before;
    const ReplyResult result = ProcessReply(r, s);
    FUZZ_CHECK(result == ModelJudgement(r, before));
    ReplyState expected = before;
    if (r[0] == kReplyMarker && CheckReplySum(r) && r[1] == kReplyUpdate) {
        expected.serverUpgradeVersion = r[18] * 256u + r[19];
    }
    if (result == ReplyResult::UidGranted) std::memcpy(expected.uid, &r[4], 4);
    if (result == ReplyResult::UpdateTaken) {
        std::memcpy(expected.ftpIp, &r[5], 4);
        expected.ftpPort = static_cast<std::uint16_t>(r[9] * 256 + r[10]);
        expected.updateMode = r[4];
        expected.exampleVersion = r[16] * 256 + r[17];
    }
    FUZZ_CHECK(SameState(s, expected));

    // The server's side of the same bytes.
    const bool valid = r[0] == 0xA0 && r[2] == 28 && r[31] == ModelSum(r, 1, 30) && (r[1] == '@' || r[1] == 'P');
    FUZZ_CHECK(IsValidRequest(r) == valid);
    if (valid && r[1] == kCmdRegister) {
        const RegisterRequest req = ParseRegisterRequest(r);
        Packet carried = r;
        for (std::size_t i = 13; i < 31; ++i) carried[i] = 0;
        SealFrame(carried);
        FUZZ_CHECK(BuildRegisterPacket(req.productId, req.clientVer, req.osCode, req.volumeSerial) == carried);
    } else if (valid) {
        const PollRequest req = ParsePollRequest(r);
        std::uint8_t uid[4];
        PutBigEndian32(uid, req.uid);
        Packet carried = r;
        for (std::size_t i = 16; i < 31; ++i) carried[i] = 0;
        SealFrame(carried);
        FUZZ_CHECK(BuildPollPacket(req.productId, req.clientVer, uid, req.exampleVersion, req.upgradeVersion) ==
                   carried);
    }

    // A sealed frame of length 28 passes the launcher's checksum test whatever else it holds.
    Packet sealed = r;
    sealed[2] = kFrameLength;
    SealFrame(sealed);
    FUZZ_CHECK(CheckReplySum(sealed));
}

}  // namespace
}  // namespace mivora

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    mivora::FuzzAnyFrame(in);
    mivora::FuzzRequests(in);
    mivora::FuzzReplies(in);
    return 0;
}
