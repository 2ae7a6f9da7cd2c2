/*
 * Tests reading, validating and writing a delta index, and holding it against a manifest.
 * DeltaLine and WithDeltas assemble index text from single values, and kValid is the well-formed
 * index that most cases spoil in one place. The parser tests work on text, while the
 * ValidateDeltaIndex and ValidateDeltaIndexFor tests parse kValid and then change the structures
 * in memory. A failure has to carry the expected fragment of the message, which shows that the
 * intended rule was the one that answered.
 */
#include "wire/delta_index.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

namespace mivora {
namespace {

const std::string kHashA(64, 'a');
// Hashes sort as B, A, C, because '0' is below 'a' and 'a' below 'c'. The order of the lines below
// depends on this.
const std::string kHashB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kHashC(64, 'c');

// The parameters are not in the order of the line: the hash and name come first here, while the
// text puts the base size before the base hash.
std::string DeltaLine(const std::string& target, const std::string& baseHash, const std::string& name,
                      const std::string& baseSize = "100", const std::string& deltaSize = "10",
                      const std::string& deltaHash = kHashC) {
    return "delta " + target + " " + baseSize + " " + baseHash + " " + deltaSize + " " + deltaHash + " " + name + "\n";
}

// lines must bring their own LF at each end. The default version 7 is also the one given to
// MakeManifest.
std::string WithDeltas(const std::string& lines, const std::string& version = "7") {
    return "mivora-upgrade-deltas 1\nversion " + version + "\n" + lines;
}

const std::string kLineA = DeltaLine("Game.dll", kHashB, "Game.dll.0123456789abcdef.bsdiff");
// Same target as kLineA with a higher base hash, so it has to follow it; swapping the two gives
// the "out of order" case.
const std::string kLineB = DeltaLine("Game.dll", kHashC, "Game.dll.cccccccccccccccc.bsdiff");
// Holds both ends of the size range: a base of 0 bytes and a delta of 4294967295, which is 2^32 -
// 1.
const std::string kLineC = DeltaLine("Upgrader.exe", kHashA, "Upgrader.exe.aaaaaaaaaaaaaaaa.bsdiff", "0", "4294967295");
const std::string kValid = WithDeltas(kLineA + kLineB + kLineC);

// Expects 64 hex digits and turns each pair into a byte: kHashB begins "0123", giving 0x01 and
// 0x23. It does not use the parser's own hex reader, so the two check each other.
std::array<uint8_t, 32> Digest(const std::string& hex) {
    std::array<uint8_t, 32> out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

TEST(ParseDeltaIndex, ReadsEveryField) {
    DeltaIndex index;
    std::string error;
    ASSERT_TRUE(ParseDeltaIndex(kValid, index, &error)) << error;
    EXPECT_EQ(index.version, 7u);
    // ASSERT, since the lines below index up to deltas[2].
    ASSERT_EQ(index.deltas.size(), 3u);
    const DeltaEntry& first = index.deltas[0];
    EXPECT_EQ(first.target, "Game.dll");
    EXPECT_EQ(first.baseSize, 100u);
    EXPECT_EQ(first.baseSha256, Digest(kHashB));
    EXPECT_EQ(first.deltaSize, 10u);
    EXPECT_EQ(first.deltaSha256, Digest(kHashC));
    EXPECT_EQ(first.deltaName, "Game.dll.0123456789abcdef.bsdiff");
    EXPECT_EQ(index.deltas[2].baseSize, 0u);
    EXPECT_EQ(index.deltas[2].deltaSize, 0xFFFFFFFFu);
    // No deltas at all is an index too: a release whose files all changed beyond a delta's worth.
    ASSERT_TRUE(ParseDeltaIndex(WithDeltas("", "65535"), index, &error)) << error;
    EXPECT_EQ(index.version, 65535u);
    // index still held three deltas from the first parse, so this also shows that a parse replaces
    // the old content and does not add to it.
    EXPECT_TRUE(index.deltas.empty());
}

// Each case is the valid index with one fault; `reason` is a piece of the expected message.
TEST(ParseDeltaIndex, RejectsEveryMalformedIndex) {
    struct Case {
        const char* what;
        std::string text;
        const char* reason;
    };
    const Case cases[] = {
        {"empty text", "", "empty"},
        {"header only", "mivora-upgrade-deltas 1\n", "no version line"},
        {"manifest header", "mivora-upgrade-manifest 1\nversion 7\n", "line 1: expected"},
        {"other format version", "mivora-upgrade-deltas 2\nversion 7\n", "line 1: expected"},
        {"byte-order mark", "\xEF\xBB\xBF" + kValid, "line 1: expected"},
        {"no final LF", kValid.substr(0, kValid.size() - 1), "line 5: does not end with LF"},
        {"CRLF", "mivora-upgrade-deltas 1\r\nversion 7\r\n", "line 1: contains CR"},
        {"trailing empty line", kValid + "\n", "line 6: unknown line"},
        {"version missing", "mivora-upgrade-deltas 1\n" + kLineA, "line 2: expected \"version"},
        {"version leading zero", WithDeltas(kLineA, "07"), "line 2: version"},
        {"version above 16 bits", WithDeltas(kLineA, "65536"), "line 2: version"},
        {"unknown keyword", WithDeltas("file 10 " + kHashA + " Game.dll\n"), "line 3: unknown line"},
        {"five fields", WithDeltas("delta Game.dll 100 " + kHashB + " 10 " + kHashC + "\n"),
         "line 3: expected \"delta"},
        {"two blanks", WithDeltas("delta Game.dll  100 " + kHashB + " 10 " + kHashC + " d\n"), "base size"},
        {"a blank in the delta name", WithDeltas(DeltaLine("Game.dll", kHashB, "a b")), "blank"},
        {"base size leading zero", WithDeltas(DeltaLine("Game.dll", kHashB, "d", "0100")), "base size"},
        {"base size 2^64", WithDeltas(DeltaLine("Game.dll", kHashB, "d", "18446744073709551616")), "base size"},
        {"base size 4 GiB", WithDeltas(DeltaLine("Game.dll", kHashB, "d", "4294967296")), "4 GiB"},
        {"delta size 4 GiB", WithDeltas(DeltaLine("Game.dll", kHashB, "d", "1", "4294967296")), "4 GiB"},
        {"delta size not a number", WithDeltas(DeltaLine("Game.dll", kHashB, "d", "1", "-1")), "delta size"},
        {"base hash capitals", WithDeltas(DeltaLine("Game.dll", std::string(64, 'A'), "d")), "base SHA-256"},
        {"base hash short", WithDeltas(DeltaLine("Game.dll", kHashB.substr(1), "d")), "base SHA-256"},
        {"delta hash not hex", WithDeltas(DeltaLine("Game.dll", kHashB, "d", "1", "1", std::string(64, 'g'))),
         "delta SHA-256"},
        {"target dot-dot", WithDeltas(DeltaLine("..", kHashB, "d")), "target name is \".\" or \"..\""},
        {"target with a backslash", WithDeltas(DeltaLine("..\\Launcher.exe", kHashB, "d")), "target name contains"},
        {"delta name a device", WithDeltas(DeltaLine("Game.dll", kHashB, "LPT1.bsdiff")), "device name"},
        {"delta name a path", WithDeltas(DeltaLine("Game.dll", kHashB, "..\\x")), "contains '\\'"},
        {"delta name the manifest", WithDeltas(DeltaLine("Game.dll", kHashB, "upgrade.MANIFEST")), "kept"},
        {"delta name the certificate", WithDeltas(DeltaLine("Game.dll", kHashB, "Upgrade.cert")), "kept"},
        {"delta name the index", WithDeltas(DeltaLine("Game.dll", kHashB, "Upgrade.deltas")), "kept"},
        {"delta name the index's signature", WithDeltas(DeltaLine("Game.dll", kHashB, "upgrade.deltas.sig")), "kept"},
        {"targets out of order", WithDeltas(kLineC + kLineA), "out of order"},
        {"bases out of order", WithDeltas(kLineB + kLineA), "out of order"},
        {"the same base twice", WithDeltas(kLineA + DeltaLine("Game.dll", kHashB, "other")), "same base"},
        {"one delta name twice", WithDeltas(kLineA + DeltaLine("Game.dll", kHashC, "game.DLL.0123456789ABCDEF.bsdiff")),
         "one file on Windows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeltaIndex index;
        // A value that no case contains, so the check at the end of the loop notices any write to
        // the output.
        index.version = 99;
        std::string error;
        EXPECT_FALSE(ParseDeltaIndex(c.text, index, &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        // The message must stay on one line, even when it quotes a piece of the bad text.
        EXPECT_EQ(error.find('\n'), std::string::npos);
        EXPECT_EQ(index.version, 99u);  // untouched
    }
    DeltaIndex index;
    // A null error must be accepted on the failing path as well.
    EXPECT_FALSE(ParseDeltaIndex(WithDeltas(kLineB + kLineA), index, nullptr));
    // The run of x alone is as long as the limit, and the header and version lines push the text
    // over it. It is also an unknown line without LF, but the size has to be what is reported.
    const std::string tooLong = WithDeltas(std::string(kMaxDeltaIndexBytes, 'x'));
    std::string error;
    EXPECT_FALSE(ParseDeltaIndex(tooLong, index, &error));
    EXPECT_NE(error.find("larger than"), std::string::npos) << error;
}

TEST(FormatDeltaIndex, RoundTripsToTheSameBytes) {
    // Includes the smallest index, version 0 with no deltas, beside the full one.
    for (const std::string& text : {kValid, WithDeltas("", "0"), WithDeltas(kLineC, "1")}) {
        DeltaIndex index;
        std::string error;
        ASSERT_TRUE(ParseDeltaIndex(text, index, &error)) << error;
        EXPECT_EQ(FormatDeltaIndex(index), text);
    }
}

// Lists the two targets of kValid under the same spelling, with sizes and hashes that differ from
// every base there, so the unchanged pair is valid.
Manifest MakeManifest(uint32_t version) {
    Manifest manifest{};
    manifest.version = version;
    manifest.files.push_back({"Game.dll", 200, Digest(kHashA)});
    manifest.files.push_back({"Upgrader.exe", 50, Digest(kHashB)});
    return manifest;
}

TEST(ValidateDeltaIndexFor, HoldsTheIndexToItsManifest) {
    DeltaIndex valid;
    ASSERT_TRUE(ParseDeltaIndex(kValid, valid, nullptr));
    struct Case {
        const char* what;
        // Alters the case's own copies of the index and manifest, so no change carries over to the
        // next case.
        std::function<void(DeltaIndex&, Manifest&)> change;
        const char* reason;  // null: valid
    };
    const Case cases[] = {
        {"as made", [](DeltaIndex&, Manifest&) {}, nullptr},
        {"no deltas", [](DeltaIndex& i, Manifest&) { i.deltas.clear(); }, nullptr},
        {"another version", [](DeltaIndex& i, Manifest&) { i.version = 8; }, "not the manifest's 7"},
        {"a target not listed", [](DeltaIndex&, Manifest& m) { m.files.erase(m.files.begin()); }, "does not list"},
        {"a target in other letters", [](DeltaIndex& i, Manifest&) { i.deltas[0].target = "GAME.dll"; },
         "does not list"},
        {"a base that is the target",
         [](DeltaIndex& i, Manifest&) {
             // 50 and kHashB are what MakeManifest gives Upgrader.exe, the target of deltas[2], so
             // base and target become the same file.
             i.deltas[2].baseSize = 50;
             i.deltas[2].baseSha256 = Digest(kHashB);
         },
         "the base is the target itself"},
        {"the same hash, another size",
         [](DeltaIndex& i, Manifest&) {
             // One byte off the target's 50: with only the hash equal, the base still counts as a
             // different file.
             i.deltas[2].baseSize = 51;
             i.deltas[2].baseSha256 = Digest(kHashB);
         },
         nullptr},
        {"a delta named as a listed file",
         [](DeltaIndex& i, Manifest& m) {
             m.files.insert(m.files.begin(), {i.deltas[0].deltaName, 1, {}});
         },
         "lists a file of that name"},
        {"the index listed",
         [](DeltaIndex&, Manifest& m) {
             // Lowercase on purpose: the index's own name is "Upgrade.deltas", and letter case
             // must not hide the clash.
             m.files.push_back({"upgrade.deltas", 1, {}});
         },
         "the delta index's own file"},
        {"its signature listed",
         [](DeltaIndex&, Manifest& m) {
             m.files.push_back({"Upgrade.deltas.sig", 1, {}});
         },
         "the delta index's own file"},
        {"an invalid index", [](DeltaIndex& i, Manifest&) { std::swap(i.deltas[0], i.deltas[2]); }, "out of order"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeltaIndex index = valid;
        Manifest manifest = MakeManifest(7);
        c.change(index, manifest);
        std::string error;
        // A case without a reason must be accepted, and a case with one refused.
        EXPECT_EQ(ValidateDeltaIndexFor(index, manifest, &error), c.reason == nullptr) << error;
        if (c.reason) {
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        }
    }
}

TEST(ValidateDeltaIndex, KeepsVersionAndSizesInRange) {
    DeltaIndex index;
    ASSERT_TRUE(ParseDeltaIndex(kValid, index, nullptr));
    std::string error;
    // One past the largest version, 65535. It is set in memory because the parser already refuses
    // 65536 on the version line.
    index.version = 65536;
    EXPECT_FALSE(ValidateDeltaIndex(index, &error));
    EXPECT_NE(error.find("out of range"), std::string::npos) << error;
    // Put back so that the size set next is the only fault.
    index.version = 7;
    // 2^32 = 4294967296, one more than the largest delta size in kValid.
    index.deltas[1].deltaSize = uint64_t{1} << 32;
    EXPECT_FALSE(ValidateDeltaIndex(index, &error));
    EXPECT_NE(error.find("4 GiB"), std::string::npos) << error;
    index.deltas[1].deltaSize = 1;
    // With both values back in range the same index passes, so the refusals above came from those
    // two values alone.
    EXPECT_TRUE(ValidateDeltaIndex(index, &error)) << error;
}

}  // namespace
}  // namespace mivora
