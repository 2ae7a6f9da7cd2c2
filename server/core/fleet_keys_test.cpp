/*
 * Checks the verdicts on marked and unmarked polls, and which key the secrets come from. The polls
 * are built and marked with the wire functions and OpenSSL's HMAC: key and identifier give the
 * secret, and the secret gives the mark, which Judge then has to reproduce.
 */
#include "server/core/fleet_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mivora {
namespace {

// A key of 32 equal bytes; a different `fill` makes a different key.
FleetKey KeyOf(std::uint8_t epoch, std::uint8_t fill) { return {epoch, std::vector<std::uint8_t>(32, fill)}; }

// Carries no mark, even when `epoch` is set.
Packet Poll(std::uint32_t identifier, std::uint8_t epoch) {
    const std::uint8_t version[4] = {1, 0, 0, 1};
    std::uint8_t uid[4];
    PutBigEndian32(uid, identifier);
    return BuildPollPacket(16, version, uid, 1, 7, {7, 8}, {0, 0, epoch});
}

// A poll marked as the launcher marks it, with the secret made under `key`.
Packet Marked(const FleetKey& key, std::uint32_t identifier, std::uint8_t epoch) {
    // The epoch comes from the argument and not from `key`, so a test can name one that does not
    // belong to the key used.
    OpenSslHmacSha256 hmac;
    InstallationSecret secret{};
    EXPECT_TRUE(DeriveInstallationSecret(hmac, key.bytes.data(), key.bytes.size(), identifier, secret));
    Packet poll = Poll(identifier, epoch);
    EXPECT_TRUE(MarkPoll(hmac, secret, poll));
    return poll;
}

TEST(FleetKeys, JudgesEachPollByItsMark) {
    const FleetKey current = KeyOf(2, 0xC2);
    const FleetKey previous = KeyOf(1, 0xC1);
    // Shares epoch 2 with `current`, so Judge does find a key for it and only the mark can give it
    // away.
    const FleetKey stranger = KeyOf(2, 0x55);
    Packet wrongByte = Marked(current, 42, 2);
    wrongByte[kPollMarkOffset + 5] ^= 1;
    SealFrame(wrongByte);
    // The mark was made for 42, but Judge derives the secret from the 43 now in the poll.
    Packet otherIdentifier = Marked(current, 42, 2);
    PutBigEndian32(&otherIdentifier[8], 43);
    SealFrame(otherIdentifier);
    struct Case {
        const char* what;
        Packet poll;
        PollStanding standing;
    };
    // The mark on identifier 0 is correctly made; Judge refuses the identifier before it derives a
    // secret.
    const Case cases[] = {
        {"no mark", Poll(42, 0), PollStanding::Unmarked},
        {"no mark, an epoch named", Poll(42, 2), PollStanding::Unmarked},
        {"marked under the current key", Marked(current, 42, 2), PollStanding::Verified},
        {"marked under the previous key", Marked(previous, 42, 1), PollStanding::Verified},
        {"the previous key's secret, the current epoch named", Marked(previous, 42, 2), PollStanding::Forged},
        {"an epoch neither key has", Marked(current, 42, 3), PollStanding::Forged},
        {"another fleet's key", Marked(stranger, 42, 2), PollStanding::Forged},
        {"a mark one bit off", wrongByte, PollStanding::Forged},
        {"another installation's mark", otherIdentifier, PollStanding::Forged},
        {"identifier 0, marked", Marked(current, 0, 2), PollStanding::Forged},
    };
    FleetKeys keys(current, previous);
    FleetKeys none;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(keys.Judge(c.poll), c.standing);
        // Without a key nothing can be checked: every poll counts as one without a mark.
        EXPECT_EQ(none.Judge(c.poll), PollStanding::Unmarked);
    }
}

// The same identifier has to give the same secret each time, since Judge derives it anew for a
// poll instead of looking it up.
TEST(FleetKeys, SecretsComeFromTheCurrentKeyOnly) {
    FleetKeys keys(KeyOf(2, 0xC2), KeyOf(1, 0xC1));
    EXPECT_EQ(keys.CurrentEpoch(), 2);
    InstallationSecret secret{};
    ASSERT_TRUE(keys.SecretFor(42, secret));
    EXPECT_FALSE(IsNoSecret(secret));
    InstallationSecret again{};
    ASSERT_TRUE(keys.SecretFor(42, again));
    EXPECT_EQ(secret, again);
    ASSERT_TRUE(keys.SecretFor(43, again));
    EXPECT_NE(secret, again);
    EXPECT_FALSE(keys.SecretFor(0, again));
    FleetKeys none;
    EXPECT_TRUE(none.Empty());
    EXPECT_FALSE(none.SecretFor(42, again));
    // A previous key of the same epoch would be checked at random; it is dropped.
    FleetKeys clash(KeyOf(2, 0xC2), KeyOf(2, 0xC1));
    EXPECT_EQ(clash.Judge(Marked(KeyOf(2, 0xC1), 42, 2)), PollStanding::Forged);
}

}  // namespace
}  // namespace mivora
