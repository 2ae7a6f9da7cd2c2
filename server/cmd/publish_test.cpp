// The publish command's arguments become one release, or a change to the one published.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "server/cmd/publish.h"
#include "wire/delta_index.h"
#include "wire/manifest.h"

namespace mivora {
namespace {

// The optional flags get values other than their defaults (261 and 16 against 0, 2121 against 21),
// so a flag that is accepted but not stored fails an assertion here.
TEST(PublishCommand, FullRelease) {
    PublishCommand parsed;
    std::string error;
    // ASSERT rather than EXPECT: after a refusal the fields below would say nothing useful, and
    // `error` in the failure output gives the parser's own reason.
    ASSERT_TRUE(ParsePublishCommand(
        {"--database", "postgresql://db/m", "--product", "16", "--upgrade-version", "515", "--example-version", "261",
         "--update-mode", "16", "--ftp-address", "192.0.2.10", "--ftp-port", "2121"},
        parsed, error))
        << error;
    EXPECT_EQ(parsed.database, "postgresql://db/m");
    EXPECT_EQ(parsed.product, 16);
    EXPECT_FALSE(parsed.withdraw);
    EXPECT_EQ(parsed.release.upgradeVersion, 515);
    EXPECT_EQ(parsed.release.exampleVersion, 261);
    EXPECT_EQ(parsed.release.updateMode, 16);
    // The dotted address is kept as four bytes in the order written, not as text or as one
    // integer.
    EXPECT_EQ(parsed.release.ftpAddress, (std::array<std::uint8_t, 4>{192, 0, 2, 10}));
    EXPECT_EQ(parsed.release.ftpPort, 2121);
}

TEST(PublishCommand, DefaultsAndWithdraw) {
    PublishCommand parsed;
    std::string error;
    ASSERT_TRUE(ParsePublishCommand(
        {"--database", "postgres://db/m", "--product", "0", "--upgrade-version", "65535", "--ftp-address", "10.0.0.1"},
        parsed, error))
        << error;
    EXPECT_EQ(parsed.release.exampleVersion, 0);
    EXPECT_EQ(parsed.release.updateMode, 0);
    EXPECT_EQ(parsed.release.ftpPort, 21);

    // A separate command object, so that nothing parsed above can stand in for a missing value. A
    // withdrawal needs just the database and the product; a version or a rollout share beside it
    // is refused, as the table below shows.
    PublishCommand withdraw;
    ASSERT_TRUE(
        ParsePublishCommand({"--database", "postgres://db/m", "--product", "255", "--withdraw"}, withdraw, error))
        << error;
    EXPECT_TRUE(withdraw.withdraw);
    EXPECT_EQ(withdraw.product, 255);
}

TEST(PublishCommand, RefusesBadArguments) {
    // A new row should break one rule and be complete otherwise. The loop checks that there is a
    // refusal, not which one, so a row that also lacks, say, its database would pass even if the
    // rule it was written for were gone. Several rows sit one step outside a range: 256 for a
    // product, 65536 for a version, 101 for a share, 4294967296 (2 to the 32nd) for a tester.
    const std::vector<std::vector<std::string>> cases = {
        {"--product", "16", "--upgrade-version", "1", "--ftp-address", "10.0.0.1"},  // no database
        {"--database", "/tmp/grants.sqlite3", "--product", "16", "--upgrade-version", "1", "--ftp-address",
         "10.0.0.1"},  // releases of a SQLite server live in its config file
        {"--database", "postgresql://db/m", "--upgrade-version", "1", "--ftp-address", "10.0.0.1"},
        {"--database", "postgresql://db/m", "--product", "16", "--ftp-address", "10.0.0.1"},
        {"--database", "postgresql://db/m", "--product", "16", "--upgrade-version", "1"},
        {"--database", "postgresql://db/m", "--product", "256", "--upgrade-version", "1", "--ftp-address", "10.0.0.1"},
        {"--database", "postgresql://db/m", "--product", "-1", "--upgrade-version", "1", "--ftp-address", "10.0.0.1"},
        {"--database", "postgresql://db/m", "--product", "16", "--upgrade-version", "65536", "--ftp-address",
         "10.0.0.1"},
        {"--database", "postgresql://db/m", "--product", "16", "--upgrade-version", "1", "--ftp-address",
         "ftp.example.com"},
        {"--database", "postgresql://db/m", "--product", "16", "--upgrade-version", "1", "--ftp-address", "10.0.0.1",
         "--ftp-port", "0"},
        {"--database", "postgresql://db/m", "--product", "16", "--upgrade-version", "1", "--ftp-address", "10.0.0.1",
         "--update-mode", "256"},
        {"--database", "postgresql://db/m", "--product", "16", "--product", "17", "--upgrade-version", "1",
         "--ftp-address", "10.0.0.1"},
        {"--database", "postgresql://db/m", "--product", "16", "--withdraw", "--upgrade-version", "1"},
        {"--database", "postgresql://db/m", "--product", "16", "--upgrade-version", "1", "--ftp-address", "10.0.0.1",
         "--colour", "red"},
        {"--database", "postgresql://db/m", "--product"},
        // Rollouts.
        {"--database", "postgresql://db/m", "--product", "16", "--rollout-percent", "101"},
        {"--database", "postgresql://db/m", "--product", "16", "--rollout-percent", ""},
        {"--database", "postgresql://db/m", "--product", "16", "--testers", "0"},
        {"--database", "postgresql://db/m", "--product", "16", "--testers", "4294967296"},
        {"--database", "postgresql://db/m", "--product", "16", "--testers", "7,,8"},
        {"--database", "postgresql://db/m", "--product", "16", "--testers", "7,8,7"},
        {"--database", "postgresql://db/m", "--product", "16", "--testers", "7,"},
        {"--database", "postgresql://db/m", "--product", "16", "--withdraw", "--rollout-percent", "5"},
        {"--database", "postgresql://db/m", "--rollout-percent", "5"},
        {"--product", "16", "--rollout-percent", "5"},
        // A share with some of a release's fields but no upgrade version is a slip, not a change of share.
        {"--database", "postgresql://db/m", "--product", "16", "--rollout-percent", "5", "--ftp-address", "10.0.0.1"},
        // Ramps.
        {"--database", "postgresql://db/m", "--product", "16", "--ramp", "1,5,100", "--step", "1h"},
        {"--database", "postgresql://db/m", "--product", "16", "--upgrade-version", "1", "--ftp-address", "10.0.0.1",
         "--ramp", "1,5,100"},
        {"--database", "postgresql://db/m", "--product", "16", "--upgrade-version", "1", "--ftp-address", "10.0.0.1",
         "--ramp", "5,1", "--step", "1h"},
        {"--database", "postgresql://db/m", "--product", "16", "--upgrade-version", "1", "--ftp-address", "10.0.0.1",
         "--ramp", "1,5", "--step", "1w"},
        {"--database", "postgresql://db/m", "--product", "16", "--upgrade-version", "1", "--ftp-address", "10.0.0.1",
         "--ramp", "1,5", "--step", "1h", "--rollout-percent", "5"},
        {"--database", "postgresql://db/m", "--product", "16", "--upgrade-version", "1", "--ftp-address", "10.0.0.1",
         "--ramp", "1,5", "--step", "1h", "--halt-above", "3"},
        {"--database", "postgresql://db/m", "--product", "16", "--upgrade-version", "1", "--ftp-address", "10.0.0.1",
         "--ramp", "1,5", "--step", "1h", "--halt-min-reports", "0"},
        {"--database", "postgresql://db/m", "--product", "16", "--upgrade-version", "1", "--ftp-address", "10.0.0.1",
         "--ramp", "1,5", "--step", "1h", "--halt-network-cap", "0"},
        {"--database", "postgresql://db/m", "--product", "16", "--upgrade-version", "1", "--ftp-address", "10.0.0.1",
         "--ramp", "1,5", "--step", "1h", "--halt-min-networks", "65537"},
        {"--database", "postgresql://db/m", "--product", "16", "--upgrade-version", "1", "--ftp-address", "10.0.0.1",
         "--halt-min-networks", "3"},
        {"--database", "postgresql://db/m", "--product", "16", "--upgrade-version", "1", "--ftp-address", "10.0.0.1",
         "--step", "1h"},
        {"--database", "postgresql://db/m", "--product", "16", "--upgrade-version", "1", "--ftp-address", "10.0.0.1",
         "--halt-above", "3%"},
        {"--database", "postgresql://db/m", "--product", "16", "--halt", "--resume"},
        {"--database", "postgresql://db/m", "--product", "16", "--halt", "--halt"},
        {"--database", "postgresql://db/m", "--product", "16", "--halt", "--rollout-percent", "5"},
        {"--database", "postgresql://db/m", "--halt"},
        {"--database", "postgresql://db/m", "--product", "16", "--resume", "--withdraw"},
        {"--config", "/etc/m.json", "--product", "16", "--rollout-percent", "5"},
        {"--config", "/etc/m.json", "--database", "postgresql://db/m", "--product", "16", "--halt"},
        {"--config", "/etc/m.json", "--halt"},
    };
    for (const auto& arguments : cases) {
        // Declared inside the loop so that an error text left by the previous row cannot satisfy
        // the check that `error` is set.
        PublishCommand parsed;
        std::string error;
        std::string joined;
        // The rows have no names, so the joined arguments identify the failing one in the output.
        for (const std::string& a : arguments) joined += a + " ";
        // EXPECT lets the remaining rows run after a failure, so one run lists all the rows that
        // were wrongly accepted.
        EXPECT_FALSE(ParsePublishCommand(arguments, parsed, error)) << joined;
        // The header promises a reason with each refusal; a bare false would leave the operator
        // with nothing to act on.
        EXPECT_FALSE(error.empty()) << joined;
    }
}

// The upgrade version decides which kind of command this is. With it, the share and testers belong
// to a new release; without it, they change the published one and rolloutOnly is set.
TEST(PublishCommand, RolloutOfANewReleaseOrOfThePublishedOne) {
    // `arguments` holds what follows the database and product, which the loop puts in front of
    // every row. The two Given flags are needed because the values alone are ambiguous: a share of
    // 100 may have been asked for or may be the default.
    struct Case {
        std::vector<std::string> arguments;
        bool rolloutOnly;
        bool percentGiven;
        bool testersGiven;
        int percent;
        std::vector<std::uint32_t> testers;
    };
    // In the first row the testers come back in ascending order, not as typed:
    // 90000,1042,4294967295 becomes 1042, 90000, 4294967295, the last being the largest number
    // accepted. With "--testers 7" alone the percent is 100 but percentGiven is false, so that 100
    // is no request to change the share. An empty --testers value is valid and yields an empty
    // list with testersGiven set, whereas an empty --rollout-percent is refused.
    const Case cases[] = {
        {{"--upgrade-version", "516", "--ftp-address", "10.0.0.1", "--rollout-percent", "5", "--testers",
          "90000,1042,4294967295"},
         false,
         true,
         true,
         5,
         {1042, 90000, 4294967295}},
        {{"--upgrade-version", "516", "--ftp-address", "10.0.0.1"}, false, false, false, 100, {}},
        {{"--rollout-percent", "30"}, true, true, false, 30, {}},
        {{"--rollout-percent", "0"}, true, true, false, 0, {}},
        {{"--testers", "7"}, true, false, true, 100, {7}},
        {{"--testers", "", "--rollout-percent", "100"}, true, true, true, 100, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"--database", "postgresql://db/m", "--product", "16"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        std::string joined;
        for (const std::string& a : c.arguments) joined += a + " ";
        // Several assertions follow for one row, and the trace adds the row's arguments to the
        // message of whichever fails.
        SCOPED_TRACE(joined);
        PublishCommand parsed;
        std::string error;
        // A refusal here returns from the whole test, so the rows after it are not tried until
        // this one is mended.
        ASSERT_TRUE(ParsePublishCommand(arguments, parsed, error)) << error;
        EXPECT_EQ(parsed.rolloutOnly, c.rolloutOnly);
        EXPECT_EQ(parsed.percentGiven, c.percentGiven);
        EXPECT_EQ(parsed.testersGiven, c.testersGiven);
        EXPECT_EQ(parsed.release.rolloutPercent, c.percent);
        EXPECT_EQ(parsed.release.testers, c.testers);
    }
}

// Covers a ramp with all its settings, then one with the defaults, then the commands that halt and
// resume a ramp.
TEST(PublishCommand, RampHaltAndResume) {
    PublishCommand parsed;
    std::string error;
    ASSERT_TRUE(ParsePublishCommand({"--database",
                                     "postgresql://db/m",
                                     "--product",
                                     "16",
                                     "--upgrade-version",
                                     "8",
                                     "--ftp-address",
                                     "10.0.0.1",
                                     "--ramp",
                                     "1,5,20,50,100",
                                     "--step",
                                     "24h",
                                     "--halt-above",
                                     "3%",
                                     "--halt-min-reports",
                                     "40",
                                     "--halt-network-cap",
                                     "2",
                                     "--halt-min-networks",
                                     "9"},
                                    parsed, error))
        << error;
    // The checks below dereference `ramp`, so the test has to stop here if it is unset.
    ASSERT_TRUE(parsed.release.ramp);
    EXPECT_EQ(parsed.release.ramp->steps, (std::vector<std::uint8_t>{1, 5, 20, 50, 100}));
    // Steps are stored in seconds whatever unit was typed: 24h is 24 * 3600 = 86400.
    EXPECT_EQ(parsed.release.ramp->stepSeconds, 86400);
    // The percentage is stored in basis points, hundredths of a percent, so 3% becomes 300. The
    // percent sign is part of the syntax: the refusal table has a plain 3.
    EXPECT_EQ(parsed.release.ramp->haltAboveBasisPoints, 300u);
    EXPECT_EQ(parsed.release.ramp->haltMinReports, 40u);
    EXPECT_EQ(parsed.release.ramp->networkCap, 2u);
    EXPECT_EQ(parsed.release.ramp->minNetworks, 9u);
    // A ramp sets the release's share to its first step, here 1. A separate --rollout-percent
    // would compete with that, and the two together are refused.
    EXPECT_EQ(parsed.release.rolloutPercent, 1);

    // --ramp and --step are the least a ramp needs; either one without the other is refused.
    PublishCommand defaults;
    ASSERT_TRUE(ParsePublishCommand({"--database", "postgresql://db/m", "--product", "16", "--upgrade-version", "8",
                                     "--ftp-address", "10.0.0.1", "--ramp", "10,100", "--step", "90s"},
                                    defaults, error))
        << error;
    ASSERT_TRUE(defaults.release.ramp);
    // 10000 basis points are 100%, the top of the scale. These four numbers apply whenever an
    // operator leaves the flags out, so changing a default in the parser must be matched here.
    EXPECT_EQ(defaults.release.ramp->haltAboveBasisPoints, 10000u);
    EXPECT_EQ(defaults.release.ramp->haltMinReports, 50u);
    EXPECT_EQ(defaults.release.ramp->networkCap, 5u);
    EXPECT_EQ(defaults.release.ramp->minNetworks, 5u);

    // PostgreSQL's directly; a SQLite server's through the server its config names.
    for (const std::vector<std::string>& where : {std::vector<std::string>{"--database", "postgresql://db/m"},
                                                  std::vector<std::string>{"--config", "/etc/mivora-updated.json"}}) {
        std::vector<std::string> arguments = where;
        // The action goes last on purpose: the second half of the loop body swaps it through
        // back() and keeps the rest of the command.
        arguments.insert(arguments.end(), {"--product", "16", "--halt"});
        PublishCommand halt;
        ASSERT_TRUE(ParsePublishCommand(arguments, halt, error)) << error;
        EXPECT_TRUE(halt.halt);
        EXPECT_FALSE(halt.resume);
        // With --database the config path must stay empty. Naming both places in one command is
        // refused, so one of the two strings tells where the ramp lives.
        EXPECT_EQ(halt.configPath, where[0] == "--config" ? where[1] : "");
        arguments.back() = "--resume";
        PublishCommand resume;
        ASSERT_TRUE(ParsePublishCommand(arguments, resume, error)) << error;
        EXPECT_TRUE(resume.resume);
        // Resuming has no upgrade version either, yet it must not be taken for a change of share,
        // which is also recognised by that absence.
        EXPECT_FALSE(resume.rolloutOnly);
    }
    // A file path as the database means a SQLite server, whose ramp is halted through its running
    // server. The refusal has to point the operator to --config instead of merely rejecting the
    // path.
    PublishCommand sqlite;
    EXPECT_FALSE(
        ParsePublishCommand({"--database", "/var/lib/grants.sqlite3", "--product", "16", "--halt"}, sqlite, error));
    EXPECT_NE(error.find("give its --config"), std::string::npos) << error;
}

}  // namespace
}  // namespace mivora

namespace mivora {
namespace {

// A mirror is written as address, then optionally :port, then optionally =weight. The three
// mirrors here cover neither part, both parts, and a weight without a port.
TEST(PublishCommand, SeveralMirrorsEachWithPortAndWeight) {
    PublishCommand parsed;
    std::string error;
    ASSERT_TRUE(
        ParsePublishCommand({"--database", "postgresql://db/m", "--product", "16", "--upgrade-version", "7", "--mirror",
                             "192.0.2.10", "--mirror", "192.0.2.11:2121=3", "--mirror", "198.51.100.7=2"},
                            parsed, error))
        << error;
    EXPECT_EQ(parsed.release.mirrors,
              (std::vector<Mirror>{{{192, 0, 2, 10}, 21, 1}, {{192, 0, 2, 11}, 2121, 3}, {{198, 51, 100, 7}, 21, 2}}));
    // The single-address field is still filled when mirrors are used, from the first one given, so
    // the order of the --mirror flags matters.
    EXPECT_EQ(parsed.release.ftpAddress, (std::array<std::uint8_t, 4>{192, 0, 2, 10}));
    // Without --folder there are no file hashes to record.
    EXPECT_FALSE(parsed.release.folder.Known());

    // The one-server form stays, as one mirror.
    PublishCommand single;
    ASSERT_TRUE(ParsePublishCommand({"--database", "postgresql://db/m", "--product", "16", "--upgrade-version", "7",
                                     "--ftp-address", "192.0.2.10", "--ftp-port", "2121"},
                                    single, error))
        << error;
    EXPECT_EQ(single.release.mirrors, (std::vector<Mirror>{{{192, 0, 2, 10}, 2121, 1}}));

    // `errorMentions` is a fragment searched for in the message, so the wording around it can
    // change without breaking the test.
    struct Case {
        std::vector<std::string> extra;
        const char* errorMentions;
    };
    const Case cases[] = {
        {{"--mirror", "192.0.2.10", "--mirror", "192.0.2.10:2121"}, "two mirrors on 192.0.2.10"},
        {{"--mirror", "192.0.2.10", "--ftp-address", "192.0.2.11"}, "give --mirror or --ftp-address"},
        {{"--mirror", "192.0.2.10", "--ftp-port", "2121"}, "give --mirror or --ftp-address"},
        {{"--mirror", "ftp.example.com"}, "--mirror \"ftp.example.com\""},
        {{"--mirror", "192.0.2.10=0"}, "weight"},
        {{"--mirror", "192.0.2.10:0"}, "port"},
        {{"--mirror"}, "--mirror needs a value"},
        {{"--mirror", ""}, "--mirror needs a value"},
        {{}, "--ftp-address or --mirror is required"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"--database", "postgresql://db/m", "--product",
                                              "16",         "--upgrade-version", "7"};
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        SCOPED_TRACE(c.errorMentions);
        PublishCommand refused;
        EXPECT_FALSE(ParsePublishCommand(arguments, refused, error));
        EXPECT_NE(error.find(c.errorMentions), std::string::npos) << error;
    }
    PublishCommand withdraw;
    EXPECT_FALSE(ParsePublishCommand(
        {"--database", "postgresql://db/m", "--product", "16", "--withdraw", "--mirror", "192.0.2.10"}, withdraw,
        error));
    EXPECT_NE(error.find("--mirror goes with --upgrade-version"), std::string::npos) << error;
}

// A folder as mivora-release leaves it, in a temporary folder of the test's own.
class SignedFolder {
public:
    // mkdtemp writes the generated name over the X characters, so `path` has to be a writable
    // array and not a pointer to a literal.
    explicit SignedFolder(std::uint32_t version) {
        char path[] = "/tmp/mivora-publish-folder-XXXXXX";
        m_path = ::mkdtemp(path);
        // Upgrader.exe is listed but never created: the tests read the manifest and the other head
        // files, not the files it lists.
        Manifest manifest{version, {{"Upgrader.exe", 3, {}}}};
        Write(std::string(kManifestFileName), FormatManifest(manifest));
        // Any bytes will do, because ReadPublishedFolder hashes this file without parsing it.
        // Changing them changes the signature hash expected below.
        Write(std::string(kSignatureFileName), std::string(384, 's'));
    }
    // Runs on an early return from a failed ASSERT too, so the folder does not outlive the test.
    // The object owns the folder and should not be copied, since the first copy destroyed would
    // delete it for the other.
    ~SignedFolder() { std::filesystem::remove_all(m_path); }
    // Replaces a file that exists. The stream is a temporary, closed at the end of the statement,
    // so the bytes are in place before the parser opens the file. It is const because it changes
    // the disk and not the object.
    void Write(const std::string& name, const std::string& bytes) const {
        std::ofstream(m_path + "/" + name, std::ios::binary) << bytes;
    }
    void Remove(const std::string& name) const { std::filesystem::remove(m_path + "/" + name); }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// One folder goes through three stages: the two required files, then the optional ones added, then
// damage step by step. Later stages depend on what earlier ones left on disk.
TEST(PublishCommand, FolderRecordsTheHashesOfItsHeadFiles) {
    const SignedFolder folder(7);
    const std::vector<std::string> base = {
        "--database", "postgresql://db/m", "--product",  "16",       "--upgrade-version",
        "7",          "--mirror",          "192.0.2.10", "--folder", folder.path()};
    PublishCommand parsed;
    std::string error;
    ASSERT_TRUE(ParsePublishCommand(base, parsed, error)) << error;
    // What sha256sum prints for these bytes.
    EXPECT_EQ(FormatManifest(Manifest{7, {{"Upgrader.exe", 3, {}}}}),
              "mivora-upgrade-manifest 1\nversion 7\nfile 3 " + std::string(64, '0') + " Upgrader.exe\n");
    EXPECT_EQ(parsed.release.folder.manifestSha256, "7574c2c0eb22290d6845eb8af4e8ea83556d8acbe84637bac16d9ff324a97999");
    EXPECT_EQ(parsed.release.folder.signatureSha256,
              "3cfb309d86ab804da8adbc24e92b23daa8d03af747f1444771be5b50dc25c18f");
    // An absent optional file is no error; its hash stays empty.
    EXPECT_EQ(parsed.release.folder.certificateSha256, "");
    EXPECT_EQ(parsed.release.folder.deltasSha256, "");

    // The index and its signature are added together, since one without the other is refused.
    folder.Write(std::string(kCertificateFileName), "certificate");
    folder.Write(std::string(kDeltaIndexFileName), "deltas");
    folder.Write(std::string(kDeltaIndexSignatureFileName), "deltas signature");
    ASSERT_TRUE(ParsePublishCommand(base, parsed, error)) << error;
    EXPECT_EQ(parsed.release.folder.certificateSha256,
              "03d66dd08835c1ca3f128cceacd1f31ac94163096b20f445ae84285bc0832d72");
    EXPECT_EQ(parsed.release.folder.deltasSha256, "0c98d7436fbbd6d3d13e2da1cff1b65598889f28c3d9b506d8bed4af2ed1fbae");
    EXPECT_EQ(parsed.release.folder.deltasSignatureSha256,
              "ef1834d837f4729076fefb9a4353d8b147dc48bc39dabb7875ae2a3a710301f4");

    struct Case {
        std::function<void()> spoil;
        const char* errorMentions;
    };
    // The order of the rows matters, because no damage is undone. After the first row the index
    // still lacks its signature, but the second expects the missing manifest signature to be
    // reported, as that is checked before the pair. The last three rows spoil the manifest, which
    // is read before anything else and so hides the earlier damage. The fourth makes it valid
    // again, but for upgrade 6.
    const Case cases[] = {
        {[&] { folder.Remove(std::string(kDeltaIndexSignatureFileName)); }, "go together"},
        {[&] { folder.Remove(std::string(kSignatureFileName)); }, "Upgrade.manifest.sig is missing"},
        {[&] { folder.Write(std::string(kManifestFileName), "not a manifest\n"); }, "Upgrade.manifest: "},
        {[&] {
             folder.Write(std::string(kManifestFileName), FormatManifest(Manifest{6, {{"Upgrader.exe", 3, {}}}}));
         },
         "is upgrade 6, not 7"},
        {[&] { folder.Remove(std::string(kManifestFileName)); }, "Upgrade.manifest is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errorMentions);
        c.spoil();
        PublishCommand refused;
        EXPECT_FALSE(ParsePublishCommand(base, refused, error));
        // The folder reader's message arrives behind the command and flag names, so the operator
        // can see which argument was at fault.
        EXPECT_NE(error.find("publish: --folder: "), std::string::npos) << error;
        EXPECT_NE(error.find(c.errorMentions), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace mivora
