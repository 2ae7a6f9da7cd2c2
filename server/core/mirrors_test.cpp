/*
 * Pins the text form of mirrors, the rules for a set of them, and how a release with a single FTP
 * server relates to a list of mirrors. The parsing tests are tables in which a refused text is
 * paired with a word its error must contain, so the wording may change as long as the right part
 * is named. Accepted texts are also formatted and read again, which ties the writer to the reader.
 */
#include "server/core/mirrors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/core/release.h"

namespace mivora {
namespace {

TEST(Mirrors, ReadsAddressPortAndWeightAsTheMakerWritesThem) {
    struct Case {
        const char* text;
        Mirror expected;
    };
    // Covers each optional part present and absent, with the bounds: ports 1 and 65535, weight
    // 1000. Left out, the port is 21 and the weight 1.
    const Case cases[] = {
        {"192.0.2.10", {{192, 0, 2, 10}, 21, 1}},       {"192.0.2.11:2121=3", {{192, 0, 2, 11}, 2121, 3}},
        {"198.51.100.7=2", {{198, 51, 100, 7}, 21, 2}}, {"10.0.0.1:65535", {{10, 0, 0, 1}, 65535, 1}},
        {"0.0.0.0:1=1000", {{0, 0, 0, 0}, 1, 1000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Mirror mirror;
        std::string error;
        ASSERT_TRUE(ParseMirror(c.text, mirror, error)) << error;
        EXPECT_EQ(mirror, c.expected);
        // What the database hands back reads as what was written.
        Mirror again;
        ASSERT_TRUE(ParseMirror(FormatMirror(mirror), again, error)) << error;
        EXPECT_EQ(again, mirror);
    }
}

TEST(Mirrors, RefusesWhatTheReplyCannotCarryNamingThePart) {
    struct Case {
        const char* text;
        const char* errorMentions;
    };
    // The word expected follows the order in which ParseMirror cuts the text: weight, port,
    // address. So "2001:db8::1" is refused for its port, since all after the first colon is taken
    // as one.
    const Case cases[] = {
        {"", "dotted IPv4"},
        {"ftp.example.com", "dotted IPv4"},
        {"2001:db8::1", "port"},
        {"192.0.2.256", "dotted IPv4"},
        {"192.0.2", "dotted IPv4"},
        {"192.0.2.10.1", "dotted IPv4"},
        {" 192.0.2.10", "dotted IPv4"},
        {"192.0.2.10:", "port"},
        {"192.0.2.10:0", "port"},
        {"192.0.2.10:65536", "port"},
        {"192.0.2.10:21:22", "port"},
        {"192.0.2.10=", "weight"},
        {"192.0.2.10=0", "weight"},
        {"192.0.2.10=1001", "weight"},
        {"192.0.2.10=-1", "weight"},
        {"192.0.2.10=2=3", "weight"},
        {"192.0.2.10=3:21", "weight"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // None of these values is a default, so a mirror that was reset, and not just one partly
        // filled in, would fail the comparison below.
        Mirror mirror{{9, 9, 9, 9}, 99, 9};
        std::string error;
        EXPECT_FALSE(ParseMirror(c.text, mirror, error));
        EXPECT_NE(error.find(c.errorMentions), std::string::npos) << error;
        EXPECT_EQ(mirror, (Mirror{{9, 9, 9, 9}, 99, 9})) << "a refused text leaves the mirror as it was";
    }
}

TEST(Mirrors, AReleaseNeedsOneToThirtyTwoMirrorsEachOnAnAddressOfItsOwn) {
    struct Case {
        const char* list;
        const char* errorMentions;  // null: accepted
    };
    // An empty list and a trailing comma both give an empty piece, so the error is that of a bad
    // address and not "no mirror".
    const Case cases[] = {
        {"192.0.2.10:21=1", nullptr},
        {"192.0.2.10:21=1,192.0.2.11:2121=3,198.51.100.7:21=2", nullptr},
        // The launcher's report names the address, not the port: two ports of one host are one mirror.
        {"192.0.2.10:21=1,192.0.2.10:2121=1", "two mirrors on 192.0.2.10"},
        {"192.0.2.10:21=1,192.0.2.11:21=1,192.0.2.10:21=1", "two mirrors on 192.0.2.10"},
        {"", "dotted IPv4"},
        {"192.0.2.10:21=1,", "dotted IPv4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        std::vector<Mirror> mirrors;
        std::string error;
        EXPECT_EQ(ParseMirrorList(c.list, mirrors, error), c.errorMentions == nullptr) << error;
        if (c.errorMentions != nullptr) {
            EXPECT_NE(error.find(c.errorMentions), std::string::npos) << error;
        }
    }
    std::vector<Mirror> many;
    // Counts up to kMaxMirrors inclusive, which makes 33 mirrors. Their last address bytes all
    // differ, so only the number can be the cause of the refusal, and dropping one must be enough
    // to pass.
    for (int i = 0; i <= static_cast<int>(kMaxMirrors); ++i) many.push_back({{10, 0, 0, std::uint8_t(i)}, 21, 1});
    std::string error;
    EXPECT_FALSE(CheckMirrorSet(many, error));
    many.pop_back();
    EXPECT_TRUE(CheckMirrorSet(many, error)) << error;
    EXPECT_FALSE(CheckMirrorSet({}, error));
}

TEST(Mirrors, AReleaseOfOneFtpServerIsOneMirrorOfWeightOne) {
    Release release;
    release.ftpAddress = {192, 0, 2, 10};
    release.ftpPort = 2121;
    // With only the single address and port set, the release must still read as a list of one.
    EXPECT_EQ(MirrorsOf(release), (std::vector<Mirror>{{{192, 0, 2, 10}, 2121, 1}}));
    SetMirrors(release, {{{192, 0, 2, 11}, 21, 3}, {{192, 0, 2, 12}, 2121, 1}});
    // The single address and port must follow the first mirror of the list, while MirrorsOf still
    // returns both.
    EXPECT_EQ(release.ftpAddress, (std::array<std::uint8_t, 4>{192, 0, 2, 11}));
    EXPECT_EQ(release.ftpPort, 21);
    EXPECT_EQ(MirrorsOf(release).size(), 2u);
}

TEST(Mirrors, Sha256IsSixtyFourLowercaseHexDigits) {
    const std::string good(64, 'a');
    EXPECT_TRUE(IsSha256Hex(good));
    // Uses all sixteen digits, four times over.
    EXPECT_TRUE(IsSha256Hex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(IsSha256Hex(std::string(63, 'a')));
    EXPECT_FALSE(IsSha256Hex(std::string(65, 'a')));
    EXPECT_FALSE(IsSha256Hex(std::string(64, 'A')));
    // The right length with g, the first letter past the range, so only the character check can
    // refuse it.
    EXPECT_FALSE(IsSha256Hex(std::string(63, 'a') + "g"));
    EXPECT_FALSE(IsSha256Hex(""));
}

}  // namespace
}  // namespace mivora
