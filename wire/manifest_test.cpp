/*
 * Checks the manifest code from both sides: text that must parse or be refused, and objects that
 * must format to the canonical bytes. FileLine and WithFiles assemble the texts from string
 * pieces, so a case can put a malformed value in one field and keep the rest valid. Most rules are
 * tested through ParseManifest, which reaches ValidateManifest and IsPlainFileName on the way; the
 * lookups and name rules also have tests that call them directly. The tests share only constants,
 * so their order does not matter.
 */
#include "wire/manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace mivora {
namespace {

// The parentheses matter: braces would pick the initializer-list constructor and make a string of
// two characters.
const std::string kHashA(64, 'a');
// The bytes differ within each group of eight, so a digest stored in reverse shows up; kHashA
// looks the same in either direction.
const std::string kHashB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The size is a string so that cases can pass "-1", "010" or a number too big for any integer
// type.
std::string FileLine(const std::string& name, const std::string& size = "10", const std::string& hash = kHashA) {
    return "file " + size + " " + hash + " " + name + "\n";
}

// Adds no line feed after the file lines, so a case can leave out the last one or append stray
// text.
std::string WithFiles(const std::string& fileLines, const std::string& version = "7") {
    return "mivora-upgrade-manifest 1\nversion " + version + "\n" + fileLines;
}

// The names are in byte order: 'D' is 0x44, 'U' is 0x55 and 'r' is 0x72. This initializer uses
// kHashA and kHashB, so it must stay below them: globals of one source file are initialized from
// top to bottom.
const std::string kValid =
    WithFiles(FileLine("Data_file.bin", "0") + FileLine("Upgrader.exe", "123456", kHashB) + FileLine("readme.txt"));

TEST(ParseManifest, ReadsVersionSizesHashesAndNames) {
    Manifest manifest{};
    std::string error;
    ASSERT_TRUE(ParseManifest(kValid, manifest, &error)) << error;
    EXPECT_EQ(manifest.version, 7u);
    // ASSERT, not EXPECT: the indexing below would run past the vector if entries were missing.
    ASSERT_EQ(manifest.files.size(), 3u);
    EXPECT_EQ(manifest.files[0].name, "Data_file.bin");
    EXPECT_EQ(manifest.files[0].size, 0u);
    EXPECT_EQ(manifest.files[1].name, "Upgrader.exe");
    EXPECT_EQ(manifest.files[1].size, 123456u);
    // The first and last bytes pin the direction: the digits "01" go to index 0 and "ef" to index
    // 31.
    EXPECT_EQ(manifest.files[1].sha256[0], 0x01);
    EXPECT_EQ(manifest.files[1].sha256[31], 0xef);
    EXPECT_EQ(Sha256Hex(manifest.files[1].sha256), kHashB);
}

// The lowest and highest values that pass. The next ones up, 65536 and 4294967296, are among the
// rejected cases below.
TEST(ParseManifest, AcceptsTheExtremesOfEveryNumber) {
    struct Case {
        std::string version;
        std::string size;
        uint32_t expectedVersion;
        uint64_t expectedSize;
    };
    const Case cases[] = {
        {"0", "0", 0, 0},
        {"65535", "4294967295", 65535, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        Manifest manifest{};
        std::string error;
        ASSERT_TRUE(ParseManifest(WithFiles(FileLine("Upgrader.exe", c.size), c.version), manifest, &error))
            << c.version << " " << c.size << ": " << error;
        EXPECT_EQ(manifest.version, c.expectedVersion);
        EXPECT_EQ(manifest.files[0].size, c.expectedSize);
    }
}

// FindEntry folds letter case, so "UPGRADER.EXE" satisfies the rule that the upgrader must be
// listed.
TEST(ParseManifest, FindsUpgraderWhateverItsLetterCase) {
    Manifest manifest{};
    std::string error;
    EXPECT_TRUE(ParseManifest(WithFiles(FileLine("UPGRADER.EXE")), manifest, &error)) << error;
}

// Every case is the valid manifest with one fault; `reason` is a piece of the expected message, so
// that each case fails for the fault it is about and not for an earlier one.
TEST(ParseManifest, RejectsEveryMalformedManifest) {
    struct Case {
        const char* what;
        // A std::string and not a char pointer, because one case carries a NUL byte inside a name
        // and a pointer would end the text there.
        std::string text;
        const char* reason;
    };
    const std::string upgrader = FileLine("Upgrader.exe");
    const Case cases[] = {
        {"empty text", "", "empty"},
        {"header only", "mivora-upgrade-manifest 1\n", "no version line"},
        {"byte-order mark", "\xEF\xBB\xBF" + WithFiles(upgrader), "line 1: expected"},
        {"other format version", "mivora-upgrade-manifest 2\nversion 7\n" + upgrader, "line 1: expected"},
        {"header with trailing blank", "mivora-upgrade-manifest 1 \nversion 7\n" + upgrader, "line 1"},
        {"CRLF line ends", "mivora-upgrade-manifest 1\r\nversion 7\r\n" + upgrader, "line 1: contains CR"},
        {"missing final LF", WithFiles("file 10 " + kHashA + " Upgrader.exe"), "line 3: does not end with LF"},
        {"trailing garbage", WithFiles(upgrader) + "garbage", "line 4: does not end with LF"},
        {"trailing empty line", WithFiles(upgrader) + "\n", "line 4: unknown line"},
        {"unknown keyword", WithFiles(upgrader + "link 10 " + kHashA + " x\n"), "line 4: unknown line"},
        {"keyword in capitals", WithFiles("FILE 10 " + kHashA + " Upgrader.exe\n"), "line 3: unknown line"},
        {"second version line", WithFiles(upgrader + "version 8\n"), "line 4: unknown line"},
        {"version line missing", "mivora-upgrade-manifest 1\n" + upgrader, "line 2: expected \"version"},
        {"version not a number", WithFiles(upgrader, "seven"), "line 2: version"},
        {"version empty", WithFiles(upgrader, ""), "line 2: version"},
        {"version negative", WithFiles(upgrader, "-1"), "line 2: version"},
        {"version with plus", WithFiles(upgrader, "+7"), "line 2: version"},
        {"version with leading zero", WithFiles(upgrader, "07"), "line 2: version"},
        {"version above 16 bits", WithFiles(upgrader, "65536"), "line 2: version"},
        {"version far too big", WithFiles(upgrader, "99999999999999999999999"), "line 2: version"},
        {"version in hex", WithFiles(upgrader, "0x7"), "line 2: version"},
        {"two blanks after version", WithFiles(upgrader, " 7"), "line 2: version"},
        {"size not a number", WithFiles(FileLine("Upgrader.exe", "ten")), "line 3: size"},
        {"size negative", WithFiles(FileLine("Upgrader.exe", "-1")), "line 3: size"},
        {"size with leading zero", WithFiles(FileLine("Upgrader.exe", "010")), "line 3: size"},
        {"size 2^64", WithFiles(FileLine("Upgrader.exe", "18446744073709551616")), "line 3: size"},
        {"size far too big", WithFiles(FileLine("Upgrader.exe", "184467440737095516150")), "line 3: size"},
        {"size missing", WithFiles("file " + kHashA + " Upgrader.exe\n"), "line 3: size"},
        {"file line without fields", WithFiles("file 10\n"), "line 3: expected"},
        {"file line without name", WithFiles("file 10 " + kHashA + "\n"), "line 3: expected"},
        {"hash in capitals", WithFiles(FileLine("Upgrader.exe", "10", std::string(64, 'A'))), "line 3: SHA-256"},
        {"hash not hex", WithFiles(FileLine("Upgrader.exe", "10", std::string(63, 'a') + "g")), "line 3: SHA-256"},
        {"hash too short", WithFiles(FileLine("Upgrader.exe", "10", std::string(62, 'a'))), "line 3: SHA-256"},
        {"hash too long", WithFiles(FileLine("Upgrader.exe", "10", std::string(66, 'a'))), "line 3: SHA-256"},
        {"two blanks before hash", WithFiles("file 10  " + kHashA + " Upgrader.exe\n"), "line 3: SHA-256"},
        {"empty name", WithFiles(upgrader + FileLine("")), "name is empty"},
        {"name dot", WithFiles(FileLine(".") + upgrader), "\".\" or \"..\""},
        {"name dot dot", WithFiles(FileLine("..") + upgrader), "\".\" or \"..\""},
        {"name with slash", WithFiles(FileLine("../Launcher.exe") + upgrader), "'/'"},
        {"name with backslash", WithFiles(FileLine("..\\Launcher.exe") + upgrader), "'\\'"},
        {"name with drive colon", WithFiles(FileLine("C:x.dll") + upgrader), "':'"},
        {"alternate data stream", WithFiles(upgrader + FileLine("a.txt:Zone.Identifier")), "':'"},
        {"name with wildcard", WithFiles(upgrader + FileLine("a*.dll")), "'*'"},
        {"name with tab", WithFiles(upgrader + FileLine("a\tb")), "control character"},
        {"name with NUL", WithFiles(upgrader + FileLine(std::string("a\0b", 3))), "control character"},
        {"name with DEL", WithFiles(upgrader + FileLine("a\x7f")), "control character"},
        {"name with C1 control", WithFiles(upgrader + FileLine("a\xC2\x85")), "not ASCII"},
        {"leading blank", WithFiles(FileLine(" Upgrader.exe")), "blank"},
        {"trailing blank", WithFiles(FileLine("Upgrader.exe ")), "blank"},
        {"blank inside", WithFiles(FileLine("Data file.bin") + upgrader), "blank"},
        {"Korean name", WithFiles(upgrader + FileLine("\xED\x95\x9C\xEA\xB8\x80.txt")), "not ASCII"},
        {"Latin-1 name", WithFiles(upgrader + FileLine("\xC3\x89t\xC3\xA9.txt")), "not ASCII"},
        {"trailing dot", WithFiles(FileLine("Upgrader.exe.")), "dot"},
        {"device name", WithFiles(FileLine("Upgrader.exe") + FileLine("nul")), "device"},
        {"device name with extension", WithFiles(FileLine("LPT1.dll") + upgrader), "device"},
        {"device name in other case", WithFiles(FileLine("Com7") + upgrader), "device"},
        {"invalid UTF-8", WithFiles(upgrader + FileLine("a\xFF")), "not ASCII"},
        {"overlong UTF-8 slash", WithFiles(upgrader + FileLine("a\xC0\xAF")), "not ASCII"},
        {"file of 4 GiB", WithFiles("file 4294967296 " + kHashA + " Upgrader.exe\n"), "4 GiB"},
        {"name too long", WithFiles(upgrader + FileLine(std::string(256, 'x'))), "longer than 255"},
        {"manifest listed", WithFiles(FileLine("Upgrade.manifest") + upgrader), "kept for the manifest"},
        {"signature listed", WithFiles(FileLine("Upgrade.manifest.sig") + upgrader), "kept for the manifest"},
        {"certificate listed", WithFiles(FileLine("Upgrade.cert") + upgrader), "kept for the manifest"},
        {"manifest name in other case", WithFiles(upgrader + FileLine("upgrade.manifest")), "kept for the manifest"},
        {"duplicate name", WithFiles(upgrader + upgrader), "listed twice"},
        {"unsorted names", WithFiles(upgrader + FileLine("A.dll")), "out of order"},
        {"names differing in case", WithFiles(FileLine("A.dll") + upgrader + FileLine("a.dll")), "letter case"},
        {"no files", WithFiles(""), "Upgrader.exe is not listed"},
        {"no upgrader", WithFiles(FileLine("Setup.exe")), "Upgrader.exe is not listed"},
        {"upgrader with other extension", WithFiles(FileLine("Upgrader.exe.txt")), "Upgrader.exe is not listed"},
        {"larger than the launcher reads", WithFiles(upgrader) + std::string(kMaxManifestBytes, 'x'), "larger than"},
    };
    for (const Case& c : cases) {
        Manifest manifest{};
        // A marker set before the call, so that the last check of the loop can tell an untouched
        // output from an overwritten one.
        manifest.version = 99;
        std::string error;
        // EXPECT lets the loop go on after a failure, so one run reports every case that broke;
        // c.what says which.
        EXPECT_FALSE(ParseManifest(c.text, manifest, &error)) << c.what;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": message was: " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.what << ": message spans lines: " << error;
        EXPECT_EQ(manifest.version, 99u) << c.what << ": a rejected manifest must leave the output alone";
    }
}

// A null error string must be accepted on the failing path too, where there is a reason to report
// and nowhere to put it.
TEST(ParseManifest, WorksWithoutAnErrorString) {
    Manifest manifest{};
    EXPECT_FALSE(ParseManifest("garbage", manifest, nullptr));
    EXPECT_TRUE(ParseManifest(kValid, manifest, nullptr));
}

// The signature covers exact bytes, so comparing the parsed fields would not be enough; the whole
// text must come back the same.
TEST(FormatManifest, RoundTripsToTheSameBytes) {
    Manifest parsed{};
    ASSERT_TRUE(ParseManifest(kValid, parsed, nullptr));
    EXPECT_EQ(FormatManifest(parsed), kValid);
}

// Goes the other way from the test above: it starts from an object and checks that the fields
// survive being written and read.
TEST(FormatManifest, WritesWhatParseReadsBack) {
    Manifest manifest{};
    manifest.version = 65535;
    ManifestEntry upgrader{"Upgrader.exe", kMaxManifestFileSize, {}};
    // Gives 32 different bytes from 7 (0x07) to 31 * 8 + 7 = 255 (0xff), so the hex needs a
    // leading zero at the start and the full range of a byte at the end.
    for (std::size_t i = 0; i < upgrader.sha256.size(); ++i) upgrader.sha256[i] = static_cast<uint8_t>(i * 8 + 7);
    // The second name gathers punctuation that the name rules allow. 'U' sorts before 'a', so the
    // list is in the order that ParseManifest demands.
    manifest.files = {upgrader, ManifestEntry{"a.b..c~!#$%&'()+,;=@[]^_`{}.dat", 0, {}}};

    const std::string text = FormatManifest(manifest);
    // 43 characters are the header (25), a line feed, the version line (13), a line feed and
    // "fil", enough to pin where the first file line starts.
    EXPECT_EQ(text.substr(0, 43), "mivora-upgrade-manifest 1\nversion 65535\nfil");
    Manifest back{};
    std::string error;
    ASSERT_TRUE(ParseManifest(text, back, &error)) << error;
    EXPECT_EQ(back.version, manifest.version);
    ASSERT_EQ(back.files.size(), 2u);
    for (std::size_t i = 0; i < back.files.size(); ++i) {
        EXPECT_EQ(back.files[i].name, manifest.files[i].name);
        EXPECT_EQ(back.files[i].size, manifest.files[i].size);
        EXPECT_EQ(back.files[i].sha256, manifest.files[i].sha256);
    }
}

TEST(FindEntry, IgnoresLetterCaseAsWindowsDoes) {
    Manifest manifest{};
    // Going through ParseManifest means the lookup runs on a list that has passed validation;
    // "Upgrader.exe" comes first because 'U' (0x55) sorts before 'd' (0x64).
    ASSERT_TRUE(ParseManifest(WithFiles(FileLine("Upgrader.exe") + FileLine("data.TXT")), manifest, nullptr));
    struct Case {
        const char* name;
        const char* expected;  // null: not found
    };
    // The found cases expect the spelling stored in the manifest, not the one asked for. The
    // others are near misses: one character short, or one blank or non-ASCII byte too many.
    const Case cases[] = {
        {"Upgrader.exe", "Upgrader.exe"},
        {"upgrader.EXE", "Upgrader.exe"},
        {"DATA.txt", "data.TXT"},
        {"Upgrader.ex", nullptr},
        {"Upgrader.exe ", nullptr},
        {"Upgrader.exe\xFF", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        const ManifestEntry* entry = FindEntry(manifest, c.name);
        if (c.expected) {
            // Stops the test on a null result, which the next line would otherwise dereference.
            ASSERT_NE(entry, nullptr) << c.name;
            EXPECT_EQ(entry->name, c.expected);
        } else {
            EXPECT_EQ(entry, nullptr) << c.name;
        }
    }
}

TEST(SameFileName, FoldsOnlyLetterCase) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // '@' (0x40) and '`' (0x60) are 0x20 apart, just like 'A' and 'a', and so are '[' and '{'.
    // Folding that flips this bit without checking for a letter would wrongly make them equal.
    const Case cases[] = {
        {"abc", "ABC", true},   {"abc", "abd", false}, {"a-Z_09.txt", "A-z_09.TXT", true},
        {"@[`{", "@[`{", true}, {"@", "`", false},  // the neighbours of the letters do not fold
        {"[", "{", false},      {"a", "a ", false},
    };
    for (const Case& c : cases) EXPECT_EQ(SameFileName(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(IsPlainFileName, AcceptsOrdinaryNames) {
    // Several names sit just outside a rule: "con1.txt" has the stem "con1", "COM0" has a digit
    // below 1, "LPT10.dll" has a stem of five characters, and "...a" has dots but does not end
    // with one.
    for (const char* name : {"Upgrader.exe", "a", "...a", "a..b", "con1.txt", "COM0", "LPT10.dll", "nul_x", ".hidden",
                             "~$a[1]{2}+=,;'!#%&@^`"}) {
        std::string why;
        EXPECT_TRUE(IsPlainFileName(name, &why)) << name << ": " << why;
    }
    // Both sides of the length limit, with a null reason, which must work whether the name passes
    // or fails.
    EXPECT_TRUE(IsPlainFileName(std::string(255, 'x'), nullptr));
    EXPECT_FALSE(IsPlainFileName(std::string(256, 'x'), nullptr));
}

}  // namespace
}  // namespace mivora
