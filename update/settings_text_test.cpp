/*
 * Checks the setting readers against tables of texts and the results they must give, mostly edge
 * cases: missing pieces, signs, stray spaces, wrong lengths and values just past a limit. The
 * secret and the identifier bytes are also compared byte by byte, and the secret is taken through
 * formatting and back. The tests share no data, so a new case is one more row in its table.
 */
#include "update/settings_text.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace mivora {
namespace {

TEST(SettingsTextTest, ClientVersion) {
    struct Case {
        const wchar_t* text;
        std::array<std::uint8_t, 4> want;
    };
    // The text is cut at the dots before a part is read, so the empty piece in "1..3" gives 0
    // without shifting the 3, and " 9 " skips its leading space and stops at the trailing one. 300
    // is 256 + 44, hence 44.
    const Case cases[] = {
        {L"1.2.3.4", {1, 2, 3, 4}},
        {L"1.2", {1, 2, 0, 0}},
        {L"1.2.3.4.5", {1, 2, 3, 4}},
        {L"300.1.1.1", {44, 1, 1, 1}},
        {L"", {0, 0, 0, 0}},
        {L"0.0.0", {0, 0, 0, 0}},
        {L"1..3", {1, 0, 3, 0}},
        {L"a.b.7.x", {0, 0, 7, 0}},
        {L" 9 . 8", {9, 8, 0, 0}},
        // Texts of ten characters or more are read whole.
        {L"10.20.30.40", {10, 20, 30, 40}},
        {L"100.200.255.254", {100, 200, 255, 254}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseClientVersion(c.text), c.want) << std::string(c.text, c.text + wcslen(c.text));
}

TEST(SettingsTextTest, VersionNumbersReadLikeWtoi) {
    struct Case {
        const wchar_t* text;
        std::uint32_t want;
    };
    const Case cases[] = {
        {L"", 0},
        {L"12", 12},
        {L"3.5", 3},
        {L"-1", 4294967295u},
        {L"0.0.0", 0},
        {L"  +7x", 7},
        {L"x7", 0},
        {L"1234567890", 1234567890u},
        {L"99999999999", static_cast<std::uint32_t>(99999999999ull)},  // wraps to the low 32 bits
    };
    // Compared as unsigned so that wrapped values can be written plainly: "-1" is expected as
    // 4294967295.
    for (const Case& c : cases) EXPECT_EQ(static_cast<std::uint32_t>(LeadingNumber(c.text)), c.want);
}

TEST(SettingsTextTest, UidRoundTripsThroughSignedText) {
    struct Case {
        const wchar_t* text;
        std::uint32_t uid;
        std::array<std::uint8_t, 4> bytes;
    };
    // 12345 is 0x3039, hence the bytes 0x30 and 0x39 at the end. "-2147483648" is the edge: its
    // magnitude, 0x80000000, is its own negation in 32 bits.
    const Case cases[] = {
        {L"12345", 12345u, {0x00, 0x00, 0x30, 0x39}},
        {L"-2147483647", 0x80000001u, {0x80, 0x00, 0x00, 0x01}},
        {L"-1", 0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF}},
        {L"-2147483648", 0x80000000u, {0x80, 0x00, 0x00, 0x00}},
        {L"", 0u, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseUid(c.text), c.uid);
        EXPECT_EQ(UidBytes(ParseUid(c.text)), c.bytes);
    }
}

// Only a plain run of up to ten digits within 32 bits is a serial; anything else leaves the floor as
// it was, which reads as no serial floor at all.
TEST(SettingsTextTest, SecretIsThirtyTwoLowercaseHexDigitsAndAllZeroMeansNoneGiven) {
    const std::array<std::uint8_t, 16> table = {0xa1, 0xf1, 0x97, 0x40, 0xd9, 0xb6, 0x44, 0x06,
                                                0x64, 0x2d, 0x6e, 0x88, 0x7c, 0xda, 0x1b, 0x4b};
    struct Case {
        const wchar_t* text;
        SecretState state;
    };
    // The last two rows have the right length, so they test the digits: "g" fails only in the
    // sixteenth pair, the space already in the first.
    const Case cases[] = {
        {L"a1cbfecb71c1767e0ecb3f929975686e", SecretState::Read},
        {L"00000000000000000000000000000000", SecretState::NoneGiven},
        {L"", SecretState::Absent},
        {L"A1B2ED6D3AF169FB49CCE2555374C37F", SecretState::Absent},   // upper case is not what is written
        {L"a1b601a654de76124df30c7dc807b80", SecretState::Absent},    // one digit short
        {L"a1974825f8de847dc42818f5894d03d83", SecretState::Absent},  // one too many
        {L"a1j57572b1e93251213x7v834fzi6z4x", SecretState::Absent},
        {L" a1b601a654de76124df30c7dc807b80", SecretState::Absent},
    };
    for (const Case& c : cases) {
        const SecretSetting read = ParseSecret(c.text);
        EXPECT_EQ(read.state, c.state) << std::wstring(c.text).size();
        // A rejected text must not leave a partial secret: the row ending in "g" has fifteen good
        // pairs before it fails.
        if (c.state != SecretState::Read) {
            EXPECT_EQ(read.secret, (std::array<std::uint8_t, 16>{}));
        }
    }
    EXPECT_EQ(ParseSecret(L"a1cbfecb71c1767e0ecb3f929975686e").secret, table);
    EXPECT_EQ(FormatSecret(table), L"a1cbfecb71c1767e0ecb3f929975686e");
    // Formatting and parsing must stay inverse, or a stored secret would not survive being read
    // again.
    EXPECT_EQ(ParseSecret(FormatSecret(table)).secret, table);
}

TEST(SettingsTextTest, CertSerialIsDigitsOnlyWithinThirtyTwoBitsAndTellsAbsentFromUnreadable) {
    constexpr CertSerialSetting kAbsent{CertSerialState::Absent, 0};
    constexpr CertSerialSetting kUnreadable{CertSerialState::Unreadable, 0};
    auto read = [](std::uint32_t serial) { return CertSerialSetting{CertSerialState::Read, serial}; };
    struct Case {
        const wchar_t* text;
        CertSerialSetting want;
    };
    // The limit of ten counts characters, not value: "0000000012" passes and "00000000001" does
    // not. 4294967295 and 4294967296 sit on either side of the 32-bit bound.
    const Case cases[] = {
        {L"0", read(0)},
        {L"7", read(7)},
        {L"0000000012", read(12)},
        {L"4294967295", read(4294967295u)},
        {L"", kAbsent},
        {L"4294967296", kUnreadable},   // beyond 32 bits
        {L"9999999999", kUnreadable},   // ten digits, still beyond 32 bits
        {L"00000000001", kUnreadable},  // eleven characters, though the value is small
        {L"-1", kUnreadable},
        {L"+5", kUnreadable},
        {L" 5", kUnreadable},
        {L"5 ", kUnreadable},
        {L"12x", kUnreadable},
        {L"0x1F", kUnreadable},
        {L"1.5", kUnreadable},
        {L"\x0663", kUnreadable},  // an Arabic-Indic three: a digit to Unicode, not here
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text, c.text + wcslen(c.text)));
        const CertSerialSetting got = ParseCertSerial(c.text);
        EXPECT_EQ(static_cast<int>(got.state), static_cast<int>(c.want.state));
        // Also checked for the refused rows, which must carry 0 and not the digits read so far,
        // such as the 12 of "12x".
        EXPECT_EQ(got.serial, c.want.serial);
    }
}

TEST(SettingsText, MirrorAddressIsADottedQuadOrNone) {
    struct Case {
        const wchar_t* text;
        uint32_t want;
    };
    const Case cases[] = {
        {L"192.0.2.10", 0xC000020Au},
        {L"127.0.0.2", 0x7F000002u},
        {L"255.255.255.255", 0xFFFFFFFFu},
        {L"0.0.0.0", 0},
        {L"010.1.1.1", 0x0A010101u},  // leading zeros read as decimal, as the launcher never writes them
        {L"0", 0},                    // a cleared record
        {L"", 0},
        {L"256.0.0.1", 0},
        {L"1.2.3", 0},
        {L"1.2.3.4.5", 0},
        {L"1.2.3.4 ", 0},
        {L" 1.2.3.4", 0},
        {L"1..2.3", 0},
        {L"1.2.3.1000", 0},
        {L"-1.2.3.4", 0},
        {L"1.2.3.4:21", 0},
        {L"mirror.example.com", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text, c.text + wcslen(c.text)));
        EXPECT_EQ(ParseMirrorAddress(c.text), c.want);
    }
}

}  // namespace
}  // namespace mivora
