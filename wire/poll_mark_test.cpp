/*
 * Holds the secrets and marks to fixed tables, using OpenSSL for the hashing so that the code
 * under test supplies just the message, the key and the cut. Further tests change a marked poll
 * byte by byte to show what the mark covers, and replace the HMAC with one that fails to show that
 * nothing is written or accepted then. The last test follows a secret through the register reply
 * into the launcher's state. Hex helpers turn the tables' strings into bytes and results back into
 * strings.
 */
#include "wire/poll_mark.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

namespace mivora {
namespace {

// The server's HMAC, so that the launcher's own (CryptoAPI) is held to the same table on its preset.
class OpenSslHmac final : public HmacSha256 {
public:
    bool Compute(const std::uint8_t* key, std::size_t keySize, const std::uint8_t* data, std::size_t dataSize,
                 HmacSha256Digest& digest) override {
        unsigned int length = 0;
        // HMAC returns null on failure, which becomes false here. It takes the key's length as an
        // int, hence the cast, and writes 32 bytes for SHA-256, exactly the size of the digest
        // array.
        return HMAC(EVP_sha256(), key, static_cast<int>(keySize), data, dataSize, digest.data(), &length) != nullptr &&
               length == digest.size();
    }
};

// An HMAC that cannot be made (a provider without SHA-256).
class BrokenHmac final : public HmacSha256 {
public:
    bool Compute(const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t, HmacSha256Digest&) override {
        return false;
    }
};

std::vector<std::uint8_t> FromHex(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    // Takes two digits a time, so "6b" gives the single byte 0x6B; a last digit without a partner
    // is dropped.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string ToHex(const std::uint8_t* bytes, std::size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < size; ++i) {
        // High half first and in lower case, as the tables are written, because the results are
        // compared as strings.
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 15];
    }
    return hex;
}

InstallationSecret SecretFromHex(const std::string& hex) {
    InstallationSecret secret{};
    const std::vector<std::uint8_t> bytes = FromHex(hex);
    // The string may hold at most 32 digits, since the copy is not bounded by the secret's 16
    // bytes. A shorter one leaves the rest zero.
    std::copy(bytes.begin(), bytes.end(), secret.begin());
    return secret;
}

// Expected values made with Python's hmac module, independently of this code.
TEST(PollMarkTest, SecretsOfTheTable) {
    struct Case {
        std::string fleetKey;
        std::uint32_t identifier;
        std::string secret;
    };
    // The first two rows share a key and differ in identifier, the first and third share an
    // identifier and differ in key, so both inputs are seen to matter. The last row has a key of
    // one byte, which shows that the key's size is passed on and not assumed to be 32.
    const Case cases[] = {
        {"009e604a6e419cd6a010ed980eea3d8a101112131415161718191a1b1c1d1e1f", 1, "a1cbfecb71c1767e0ecb3f929975686e"},
        {"009e604a6e419cd6a010ed980eea3d8a101112131415161718191a1b1c1d1e1f", 0xFFFFFFFFu,
         "1992bb9563ebc06a4dd20bd0a7079b62"},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 1, "62c25f19c3dda49ab431f73640cf29f8"},
        {"6b", 12345, "e9fd099bcc322cacd2d8db712658ccd8"},
    };
    OpenSslHmac hmac;
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> key = FromHex(c.fleetKey);
        InstallationSecret secret{};
        ASSERT_TRUE(DeriveInstallationSecret(hmac, key.data(), key.size(), c.identifier, secret));
        EXPECT_EQ(ToHex(secret.data(), secret.size()), c.secret) << c.fleetKey << " " << c.identifier;
        EXPECT_FALSE(IsNoSecret(secret));
    }
}

TEST(PollMarkTest, MarksOfTheTable) {
    struct Case {
        std::uint8_t product;
        std::uint8_t clientVersion[4];
        std::uint32_t identifier;
        std::int32_t exampleVersion;
        std::uint32_t upgradeVersion;
        OutcomeReport report;
        PollExtras extras;
        std::string secret;
        std::string mark;
    };
    // The first two rows share a secret, and the second adds a report, a mirror, a flag and
    // another epoch, which changes the mark. The third puts the largest value in every field but
    // product and client version.
    const Case cases[] = {
        {16, {1, 2, 3, 4}, 1, 7, 8, {}, {0, 0, 1}, "009e604a6e419cd6a010ed980eea3d8a", "b6d93d5d31dc"},
        {16,
         {1, 2, 3, 4},
         1,
         7,
         8,
         {7, 9},
         {0xC000020A, kPollFlagMovingOn, 2},
         "009e604a6e419cd6a010ed980eea3d8a",
         "4cb9c1378a83"},
        {200,
         {9, 9, 9, 9},
         0xFFFFFFFFu,
         65535,
         65535,
         {255, 65535},
         {0xFFFFFFFF, 0xFF, 255},
         "ffffffffffffffffffffffffffffffff",
         "18107dfa2927"},
    };
    OpenSslHmac hmac;
    for (const Case& c : cases) {
        std::uint8_t uid[4];
        // Written high byte first, as the poll carries it, so that the identifier parsed back
        // further down equals the one in the table.
        PutBigEndian32(uid, c.identifier);
        Packet poll =
            BuildPollPacket(c.product, c.clientVersion, uid, c.exampleVersion, c.upgradeVersion, c.report, c.extras);
        // The builder leaves bytes 25 to 30 zero, which is how a poll without a secret looks until
        // MarkPoll fills them.
        EXPECT_TRUE(IsUnmarked(poll));
        const InstallationSecret secret = SecretFromHex(c.secret);
        ASSERT_TRUE(MarkPoll(hmac, secret, poll));
        EXPECT_EQ(ToHex(poll.data() + kPollMarkOffset, kPollMarkSize), c.mark) << c.mark;
        // Still a request the server answers, its fields read as before.
        EXPECT_TRUE(IsValidRequest(poll));
        EXPECT_FALSE(IsUnmarked(poll));
        EXPECT_EQ(ParsePollRequest(poll).uid, c.identifier);
        EXPECT_EQ(ToHex(ParsePollRequest(poll).mark.data(), kPollMarkSize), c.mark);
        EXPECT_TRUE(PollMarkMatches(hmac, secret, poll));
    }
}

// Any change to the bytes the mark covers, or to the mark, or another secret, and it no longer matches;
// the checksum byte is outside it.
TEST(PollMarkTest, EveryMarkedByteMatters) {
    OpenSslHmac hmac;
    const std::uint8_t version[4] = {1, 0, 0, 0};
    const std::uint8_t uid[4] = {0, 0, 0, 42};
    const InstallationSecret secret = SecretFromHex("009e604a6e419cd6a010ed980eea3d8a");
    Packet marked = BuildPollPacket(16, version, uid, 7, 8, {6, 8}, {0, 0, 1});
    ASSERT_TRUE(MarkPoll(hmac, secret, marked));
    // Runs over bytes 0 to 30. A change in 0 to 24 gives a different expected mark, while a change
    // in 25 to 30 spoils the mark carried. The frame is not sealed again, because PollMarkMatches
    // does not look at the checksum.
    for (std::size_t at = 0; at < kPollMarkOffset + kPollMarkSize; ++at) {
        Packet changed = marked;
        changed[at] ^= 0x01;
        EXPECT_FALSE(PollMarkMatches(hmac, secret, changed)) << "byte " << at;
    }
    Packet resealed = marked;
    // Flipping every bit is sure to make the checksum wrong, yet the mark still matches: the
    // frame's own validity is for IsValidRequest to judge.
    resealed[31] ^= 0xFF;
    EXPECT_TRUE(PollMarkMatches(hmac, secret, resealed));
    InstallationSecret other = secret;
    // A single bit in the secret's last byte, which also shows that the key is used to its full 16
    // bytes.
    other[15] ^= 0x80;
    EXPECT_FALSE(PollMarkMatches(hmac, other, marked));
}

TEST(PollMarkTest, AFailedHmacMarksNothingAndMatchesNothing) {
    BrokenHmac broken;
    const std::uint8_t version[4] = {1, 0, 0, 0};
    const std::uint8_t uid[4] = {0, 0, 0, 42};
    const InstallationSecret secret = SecretFromHex("009e604a6e419cd6a010ed980eea3d8a");
    Packet poll = BuildPollPacket(16, version, uid, 7, 8);
    // The copy is compared as a whole, so a failed MarkPoll may change neither the mark bytes nor
    // the checksum.
    const Packet before = poll;
    EXPECT_FALSE(MarkPoll(broken, secret, poll));
    EXPECT_EQ(poll, before);
    // The poll's mark is zero here and so is the expected mark before hashing. The failure has to
    // be returned before the comparison, or the two would match.
    EXPECT_FALSE(PollMarkMatches(broken, secret, poll));
    InstallationSecret made{};
    const std::uint8_t key[1] = {1};
    EXPECT_FALSE(DeriveInstallationSecret(broken, key, 1, 1, made));
}

TEST(PollMarkTest, RegisterReplyCarriesSecretAndEpochWithinTheFrame) {
    const InstallationSecret secret = SecretFromHex("a1cbfecb71c1767e0ecb3f929975686e");
    const Packet reply = BuildUidReply(true, 12345, secret.data(), 3);
    EXPECT_TRUE(CheckReplySum(reply));
    ReplyState state{};
    ASSERT_EQ(ProcessReply(reply, state), ReplyResult::UidGranted);
    EXPECT_EQ(BigEndian32(state.uid), 12345u);
    // The secret sits in bytes 8 to 23 and the epoch in byte 24, inside the summed range, so the
    // same checksum covers them.
    EXPECT_EQ(ToHex(state.secret, kInstallationSecretSize), "a1cbfecb71c1767e0ecb3f929975686e");
    EXPECT_EQ(state.keyEpoch, 3);
    // Without a secret, or refused, the bytes stay zero: the original frame.
    const Packet plain = BuildUidReply(true, 12345);
    // A secret and an epoch are passed here on purpose: without a grant the builder must ignore
    // both.
    const Packet refused = BuildUidReply(false, 0, secret.data(), 3);
    for (std::size_t at = kUidReplySecretOffset; at <= kUidReplyKeyEpochOffset; ++at) {
        EXPECT_EQ(plain[at], 0) << at;
        EXPECT_EQ(refused[at], 0) << at;
    }
    ReplyState none{};
    // A grant without a secret is still a grant. The launcher gets its identifier and finds out
    // from the zero bytes that it has no secret to mark polls with.
    ASSERT_EQ(ProcessReply(plain, none), ReplyResult::UidGranted);
    InstallationSecret kept{};
    // ReplyState keeps the secret in a plain array, while IsNoSecret takes a std::array, so it is
    // copied over first.
    std::copy(std::begin(none.secret), std::end(none.secret), kept.begin());
    EXPECT_TRUE(IsNoSecret(kept));
}

}  // namespace
}  // namespace mivora
