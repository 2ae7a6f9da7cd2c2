/*
 * Checks the verdicts on a mirror with made-up manifests, hashes and replies, without any network.
 * Each test runs a table of cases and compares the reason word for word, or by its beginning where
 * the manifest parser supplies the rest. The head cases start from one good mirror and spoil a
 * single aspect of it, so a failing row points at one check.
 */
#include "server/core/mirror_verdict.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mivora {
namespace {

// The size cases rely on these two entries and their order: Data.bin with 2097152 bytes, then
// Upgrader.exe with 3.
const std::string kManifest7 = "mivora-upgrade-manifest 1\nversion 7\nfile 2097152 " + std::string(64, '1') +
                               " Data.bin\nfile 3 " + std::string(64, '2') + " Upgrader.exe\n";
// Differs from the manifest above in the version and in the size of Data.bin.
const std::string kManifest6 = "mivora-upgrade-manifest 1\nversion 6\nfile 1048576 " + std::string(64, '1') +
                               " Data.bin\nfile 3 " + std::string(64, '2') + " Upgrader.exe\n";

// Placeholder digests, not the real hashes of the texts above: JudgeHead compares the strings it
// is given and does no hashing itself. Good() must repeat the same letters to match.
PublishedFolder Published() { return {std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c'), "", ""}; }

// What a check of a mirror holding the published release reads.
FetchedHead Good() {
    FetchedHead head;
    head.manifest = {true, std::string(64, 'a')};
    head.manifestText = kManifest7;
    head.signature = {true, std::string(64, 'b')};
    head.certificate = {true, std::string(64, 'c')};
    return head;
}

TEST(MirrorVerdict, TheHeadFilesMustBeThePublishedOnes) {
    struct Case {
        const char* text;
        FetchedHead head;
        const char* reason;  // null: ready so far
    };
    FetchedHead stale = Good();
    stale.manifest.sha256 = std::string(64, 'f');
    stale.manifestText = kManifest6;
    // Copied from the stale head, so the hash still differs and only the text changes: the reason
    // must then say that it is no manifest.
    FetchedHead garbage = stale;
    garbage.manifestText = "<html>not found</html>";
    FetchedHead noManifest = Good();
    noManifest.manifest = {};
    FetchedHead otherSignature = Good();
    otherSignature.signature.sha256 = std::string(64, 'e');
    FetchedHead noCertificate = Good();
    noCertificate.certificate = {};
    // Keeps the published hash, so the comparison passes and the parse failure itself becomes the
    // reason.
    FetchedHead unreadable = Good();
    unreadable.manifestText = "version 7\n";
    const Case cases[] = {
        {"the published release", Good(), nullptr},
        {"the previous release", stale, "Upgrade.manifest differs from the published one (holds upgrade 6?)"},
        {"something else", garbage, "Upgrade.manifest differs from the published one (not a manifest)"},
        {"no manifest", noManifest, "Upgrade.manifest is missing"},
        {"another signature", otherSignature, "Upgrade.manifest.sig differs from the published one"},
        {"no certificate", noCertificate, "Upgrade.cert is missing"},
        {"the published hash over text that is no manifest", unreadable,
         "Upgrade.manifest is the published one but cannot be read: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts at version 0 without files, so the version and count expected below can only come
        // from JudgeHead.
        Manifest manifest{0, {}};
        const std::optional<std::string> reason = JudgeHead(Published(), c.head, manifest);
        if (c.reason == nullptr) {
            EXPECT_FALSE(reason) << *reason;
            EXPECT_EQ(manifest.version, 7u);
            EXPECT_EQ(manifest.files.size(), 2u);
        } else {
            ASSERT_TRUE(reason);
            // rfind from position 0 tests for a prefix: after "cannot be read: " come the parser's
            // own words, which are not pinned here.
            EXPECT_EQ(reason->rfind(c.reason, 0), 0u) << *reason;
        }
    }
    // A folder without a certificate does not ask for one.
    PublishedFolder bare = Published();
    bare.certificateSha256.clear();
    Manifest manifest{0, {}};
    // The same head was refused above with "Upgrade.cert is missing"; only the published side has
    // changed.
    EXPECT_FALSE(JudgeHead(bare, noCertificate, manifest));
}

TEST(MirrorVerdict, EveryListedFileMustHaveTheManifestsSize) {
    Manifest manifest{0, {}};
    ASSERT_TRUE(ParseManifest(kManifest7, manifest, nullptr));
    struct Case {
        std::vector<std::optional<std::uint64_t>> sizes;
        const char* reason;
    };
    // A list of one size leaves Upgrader.exe without an answer, which reads as missing. With both
    // sizes 0, the first entry of the manifest is the one reported.
    const Case cases[] = {
        {{2097152, 3}, nullptr},
        {{1048576, 3}, "Data.bin: 1,048,576 bytes, the manifest says 2,097,152"},
        {{2097152, 4}, "Upgrader.exe: 4 bytes, the manifest says 3"},
        {{std::nullopt, 3}, "Data.bin is missing"},
        {{2097152}, "Upgrader.exe is missing"},
        {{0, 0}, "Data.bin: 0 bytes, the manifest says 2,097,152"},
    };
    for (const Case& c : cases) {
        const std::optional<std::string> reason = JudgeSizes(manifest, c.sizes);
        if (c.reason == nullptr) {
            EXPECT_FALSE(reason) << *reason;
        } else {
            // value_or makes a missing reason show up as a plain mismatch with "ready", where
            // reading an empty optional would be undefined.
            EXPECT_EQ(reason.value_or("ready"), c.reason);
        }
    }
}

TEST(MirrorVerdict, ReadsTheSizeReplyAndNothingElse) {
    struct Case {
        const char* line;
        std::optional<std::uint64_t> size;
    };
    // 4294967295 is taken and 4294967296 refused, which pins the largest size a manifest may list
    // to what 32 bits hold. "213-2097152" fails for want of the space after the code, and "213 "
    // for want of a digit.
    const Case cases[] = {
        {"213 2097152\r\n", 2097152},
        {"213 0\r\n", 0},
        {"213 4294967295\r\n", 4294967295u},
        {"213 4294967296\r\n", std::nullopt},
        {"213 20231218120000\r\n", std::nullopt},  // an MDTM reply is no size a manifest lists
        {"550 No such file\r\n", std::nullopt},
        {"213-2097152\r\n", std::nullopt},
        {"213 \r\n", std::nullopt},
        {"213 12ab\r\n", std::nullopt},
        {"213 -5\r\n", std::nullopt},
        {"", std::nullopt},
        {"Content-Length: 5\r\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(ParseSizeReply(c.line), c.size);
    }
    // The first comma comes with the fourth digit, and seven digits need two.
    EXPECT_EQ(GroupedNumber(0), "0");
    EXPECT_EQ(GroupedNumber(999), "999");
    EXPECT_EQ(GroupedNumber(1000), "1,000");
    EXPECT_EQ(GroupedNumber(1048576), "1,048,576");
}

}  // namespace
}  // namespace mivora
