/*
 * Runs the outcome rules over tables: each test lists facts with the result wanted, and a loop
 * feeds each row to the function under test. The tests share no state and may run in any order,
 * since the functions compute their results from their arguments alone. Rows are filled by
 * position, so a field added to or moved within a table's struct, or PromptFacts, shifts the
 * meaning of its rows. Expectations are non-fatal and each row sets a trace, so one run reports
 * every failing row by name.
 */
#include "journal/attempt_outcome.h"

#include <gtest/gtest.h>

#include <string>

namespace mivora {
namespace {

using O = UpgradeOutcome;
using P = PackageCheck;

TEST(AttemptOutcomeTest, Refusals) {
    struct Case {
        PackageCheck check;
        UpgradeOutcome want;
        const char* file;
    };
    // One row for each check the two switches name. A new PackageCheck value needs a row here as
    // well as a case in both switches, because after its switch RefusalOutcome falls back to
    // RefusedSignature and RefusedFileOf to null.
    const Case cases[] = {
        {P::Verified, O::None, nullptr},
        {P::NoPublicKey, O::RefusedSignature, nullptr},
        {P::MissingManifest, O::DownloadFailed, "Upgrade.manifest"},
        {P::BadManifest, O::RefusedSignature, "Upgrade.manifest"},
        {P::BadSignature, O::RefusedSignature, "Upgrade.manifest.sig"},
        {P::WrongVersion, O::RefusedSignature, "Upgrade.manifest"},
        {P::FileMismatch, O::RefusedFile, nullptr},
        {P::MissingUpgrader, O::RefusedFile, "Upgrader.exe"},
        {P::BadCertificate, O::RefusedSignature, "Upgrade.cert"},
        {P::CertificateRevoked, O::RefusedSignature, "Upgrade.cert"},
        {P::CertificateOutOfDate, O::RefusedSignature, "Upgrade.cert"},
        {P::FloorUnreadable, O::RefusedSignature, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(PackageCheckName(c.check));
        EXPECT_EQ(RefusalOutcome(c.check), c.want);
        const char* file = RefusedFileOf(c.check);
        // Building a std::string from a null pointer is undefined, so null becomes "-" on both
        // sides. A null where a file name is wanted then fails as a readable text difference.
        EXPECT_EQ(std::string(file ? file : "-"), std::string(c.file ? c.file : "-"));
    }
}

TEST(AttemptOutcomeTest, StoredReports) {
    struct Case {
        const char* text;
        std::int32_t code;
        std::int32_t version;
        std::uint8_t wantCode;
        std::uint16_t wantVersion;
    };
    // The range test has to come before the narrowing to one byte: -1 would otherwise turn into
    // code 255, and 256 into 0 with version 8 still attached. A code out of range drops the
    // version too, hence 0 and 0. Version 70000 keeps its low 16 bits, 4464.
    const Case cases[] = {
        {"nothing recorded", 0, 0, 0, 0},
        {"a refusal", 7, 8, 7, 8},
        {"a code of a newer launcher passes as it is", 200, 8, 200, 8},
        {"a version kept to the poll's 16 bits", 1, 70000, 1, 70000 - 65536},
        {"a negative code is nothing", -1, 8, 0, 0},
        {"a code past one byte is nothing", 256, 8, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const OutcomeReport report = StoredReport(c.code, c.version);
        EXPECT_EQ(report.code, c.wantCode);
        EXPECT_EQ(report.upgradeVersion, c.wantVersion);
    }
}

TEST(AttemptOutcomeTest, Downloads) {
    // The columns: what the download and the workflow around it saw.
    struct Facts {
        bool stopped;
        bool loggedIn;
        bool localFileFailed;
        PackageCheck manifestCheck;
        // Tells apart two cases with the same folder check: on FileMismatch with a verified
        // manifest, false gives DownloadFailed (the file never fully came) and true gives
        // RefusedFile (it came whole, with other content).
        bool complete;
        // Decides only once the manifest is verified and the fetch is complete; in the other rows
        // an earlier fact settles the outcome.
        PackageCheck folderCheck;
        // Last and defaulted, so that rows without a stall can leave it out.
        bool boundPassed = false;
    };
    struct Case {
        const char* text;
        Facts facts;
        UpgradeOutcome want;
    };
    // stopped, logged in, local file failed, manifest check, complete, folder check, a limit passed
    const Case cases[] = {
        {"checked out: what follows decides", {false, true, false, P::Verified, true, P::Verified}, O::None},
        {"window closed", {true, true, false, P::Verified, false, P::MissingManifest}, O::None},
        {"window closed during the login",
         {true, false, false, P::MissingManifest, false, P::MissingManifest},
         O::None},
        {"login refused", {false, false, false, P::MissingManifest, false, P::MissingManifest}, O::FtpLoginFailed},
        {"the server lacks the manifest",
         {false, true, false, P::MissingManifest, false, P::MissingManifest},
         O::DownloadFailed},
        {"a manifest not signed by the key",
         {false, true, false, P::BadSignature, false, P::BadSignature},
         O::RefusedSignature},
        {"a replayed older package",
         {false, true, false, P::WrongVersion, false, P::WrongVersion},
         O::RefusedSignature},
        {"a revoked release key",
         {false, true, false, P::CertificateRevoked, false, P::CertificateRevoked},
         O::RefusedSignature},
        {"a head file not writable here",
         {false, true, true, P::MissingManifest, false, P::MissingManifest},
         O::LocalFileError},
        {"a package file not writable here",
         {false, true, true, P::Verified, false, P::FileMismatch},
         O::LocalFileError},
        {"a file missing on the server or cut short",
         {false, true, false, P::Verified, false, P::FileMismatch},
         O::DownloadFailed},
        {"a whole file of other content", {false, true, false, P::Verified, true, P::FileMismatch}, O::RefusedFile},
        {"the upgrader gone after the fetch",
         {false, true, false, P::Verified, true, P::MissingUpgrader},
         O::RefusedFile},
        {"a server that never completes the connect",
         {false, false, false, P::MissingManifest, false, P::MissingManifest, true},
         O::DownloadFailed},
        {"a package file that stalls",
         {false, true, false, P::Verified, false, P::FileMismatch, true},
         O::DownloadFailed},
        {"a stall, then the window closed", {true, true, false, P::Verified, false, P::FileMismatch, true}, O::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        PackageDownload download;
        // A limit that passed leaves the thread behind: it never finished, whatever it did.
        download.finished = !c.facts.boundPassed;
        // Silence serves for any limit here, as DownloadOutcome only compares the bound with None.
        download.bound = c.facts.boundPassed ? TransferBound::Silence : TransferBound::None;
        download.loggedIn = c.facts.loggedIn;
        download.localFileFailed = c.facts.localFileFailed;
        download.manifestCheck = c.facts.manifestCheck;
        download.complete = c.facts.complete;
        // The order of tests inside DownloadOutcome is what the rows hold fixed: stopped, limit,
        // login, local file, manifest, completeness, folder. The connect that never completes has
        // loggedIn false as well, yet gives DownloadFailed and not FtpLoginFailed, because the
        // limit is looked at first.
        EXPECT_EQ(DownloadOutcome(download, c.facts.stopped, c.facts.folderCheck), c.want);
    }
}

TEST(AttemptOutcomeTest, Prompts) {
    using A = QuestionAnswer;
    struct Case {
        const char* text;
        // The recheck and upgraderStarted count only after a Yes without a closed window. That is
        // why the window closed after a yes gives None, though upgraderStarted is false.
        PromptFacts facts;
        UpgradeOutcome want;
    };
    // stopped, answer, recheck, upgrader started
    const Case cases[] = {
        {"yes, started", {false, A::Yes, P::Verified, true}, O::Upgraded},
        {"yes, the shell could not start it", {false, A::Yes, P::Verified, false}, O::UpgraderNotStarted},
        {"no", {false, A::No, P::Verified, false}, O::Declined},
        {"no box could be shown", {false, A::NotShown, P::Verified, false}, O::None},
        {"window closed while asking", {true, A::NotShown, P::Verified, false}, O::None},
        {"window closed after a yes", {true, A::Yes, P::Verified, false}, O::None},
        {"a file changed while the question was open", {false, A::Yes, P::FileMismatch, false}, O::RefusedFile},
        {"the manifest changed meanwhile", {false, A::Yes, P::BadSignature, false}, O::RefusedSignature},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(PromptOutcome(c.facts), c.want);
    }
}

TEST(AttemptOutcomeTest, Reports) {
    struct Case {
        const char* text;
        UpgradeOutcome outcome;
        std::uint32_t version;
        // Written as plain numbers, not enum names, so that renumbering UpgradeOutcome fails here:
        // the code goes out in the poll and is read back from the settings file.
        std::uint8_t wantCode;
        std::uint16_t wantVersion;
    };
    const Case cases[] = {
        {"nothing to report carries no version", O::None, 8, 0, 0},
        {"a refusal", O::RefusedFile, 8, 7, 8},
        {"the poll carries the low 16 bits", O::Upgraded, 0x12345, 1, 0x2345},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const OutcomeReport report = MakeReport(c.outcome, c.version);
        EXPECT_EQ(report.code, c.wantCode);
        EXPECT_EQ(report.upgradeVersion, c.wantVersion);
    }
}

TEST(AttemptOutcomeTest, AnsweredPolls) {
    const std::uint8_t ip[4] = {127, 0, 0, 1};
    Packet zero{};
    Packet broken = BuildAckReply();
    // One flipped bit away from the marker in byte 0, so the refusal of this packet has to come
    // from the checksum.
    broken[31] ^= 1;
    struct Case {
        const char* text;
        Packet reply;
        bool want;
    };
    const Case cases[] = {
        {"nothing came", zero, false},
        {"an acknowledgement", BuildAckReply(), true},
        {"an update", BuildUpdateReply(0, ip, 21, 1, 8), true},
        {"a refused grant is an answer too", BuildUidReply(false, 0), true},
        {"a checksum that does not hold", broken, false},
        {"a request echoed back", BuildPollPacket(16, ip, ip, 0, 0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ServerAnswered(c.reply), c.want);
    }
}

}  // namespace
}  // namespace mivora
