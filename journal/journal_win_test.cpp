// The journal on real files: the line each exchange's facts give, and the outcome record it keeps in
// the settings file until a poll the server answered has carried it.
#include "journal/journal_win.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/system_win.h"
#include "platform/test_files_win.h"

namespace mivora {
namespace {

// Gives each test a settings file and a log in a real temporary folder, made before the test and
// removed after it. A test runs a journal on Log() and compares LastLine() and Setting() with what
// it expects.
class JournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t base[MAX_PATH];
        ASSERT_NE(::GetTempPathW(MAX_PATH, base), 0u);
        // The process id keeps test programs that run at the same time apart. The trailing
        // backslash is needed because file names are appended directly.
        m_folder = std::wstring(base) + L"mivora-journal-" + std::to_wstring(::GetCurrentProcessId()) + L"\\";
        ::CreateDirectoryW(m_folder.c_str(), nullptr);
        m_settings.SetFile(m_folder + L"MIVORA.ini", L"MIVORA");
    }
    void TearDown() override {
        // Windows removes only an empty folder, so both files go first, and an unexpected third
        // file makes the check below fail. The result of each deletion is ignored, since a test
        // need not have written both.
        for (const wchar_t* name : {L"MIVORA.ini", L"Launcher.log"}) ::DeleteFileW((m_folder + name).c_str());
        EXPECT_TRUE(::RemoveDirectoryW(m_folder.c_str())) << "temporary folder left behind";
    }
    std::wstring Log() const { return m_folder + L"Launcher.log"; }
    // "<absent>" tells a key that was never written from one cleared to "0".
    std::wstring Setting(const wchar_t* key) const { return m_settings.Read(key, L"<absent>"); }
    // The log's last line without its time stamp.
    std::string LastLine() const {
        const std::string text = ReadWholeFile(Log());
        const std::size_t end = text.rfind("\r\n");
        if (end == std::string::npos) return {};
        // end is the break that closes the last line, and searching from end - 1 finds the break
        // before it. With none, the log holds a single line, which starts at 0.
        const std::size_t start = text.rfind("\r\n", end - 1);
        const std::string line =
            text.substr(start == std::string::npos ? 0 : start + 2, end - (start == std::string::npos ? 0 : start + 2));
        // Cuts through the first space, so this relies on the time stamp holding none. What is
        // left starts with the step, as in "poll answered: acknowledged".
        return line.substr(line.find(' ') + 1);
    }

    std::wstring m_folder;
    SettingsFile m_settings;
};

// Runs polls and registrations against the same pending report and checks the line, the settings
// and the journal's memory together. Only the three polls with a valid, processed answer clear the
// record; the registrations leave it alone.
TEST_F(JournalTest, EachExchangeGivesItsLineAndOnlyAnAnsweredPollClearsTheRecord) {
    const uint8_t ftp[4] = {10, 0, 0, 7};
    ReplyState offered{};
    offered.serverUpgradeVersion = 9;
    offered.upgradeVersion = 5;
    offered.updateMode = 0x10;
    std::copy(ftp, ftp + 4, offered.ftpIp);
    offered.ftpPort = 2121;
    ReplyState granted{};
    // The uid is read most significant byte first, so 77 in its last byte is id 77 in the line.
    granted.uid[3] = 77;
    // The secret's bytes never reach the log: only that one came, and its key's epoch.
    ReplyState withSecret = granted;
    for (uint8_t i = 0; i < 16; ++i) withSecret.secret[i] = static_cast<uint8_t>(0xA0 + i);
    withSecret.keyEpoch = 2;
    Packet corrupt = BuildAckReply();
    // Inverting one byte breaks the checksum, so a reply arrives but ServerAnswered rejects it,
    // and the report must stay.
    corrupt[31] ^= 0xFF;
    struct Case {
        const char* what;
        bool poll;
        bool ended;
        bool processed;
        bool taken;
        bool stopped;
        Packet reply;
        ReplyState state;
        const char* line;
        bool cleared;
    };
    // In the "nothing newer" case the packet carries version 5 while the state holds 9, and the
    // expected line says 9: the journal prints the state. The closed window case has a good reply
    // but processed false, so its record must survive.
    const Case cases[] = {
        {"poll acknowledged",
         true,
         true,
         true,
         true,
         false,
         BuildAckReply(),
         {},
         "poll answered: acknowledged; delivered the report refused_file for upgrade version 264, FTP mirror 10.0.0.3",
         true},
        {"poll offered an upgrade", true, true, true, true, false, BuildUpdateReply(0x10, ftp, 2121, 0, 9), offered,
         "poll answered: offered upgrade version 9 (installed 5), update mode 0x10, FTP 10.0.0.7:2121; delivered "
         "the report refused_file for upgrade version 264, FTP mirror 10.0.0.3",
         true},
        {"poll with nothing newer", true, true, true, false, false, BuildUpdateReply(0, ftp, 2121, 0, 5), offered,
         "poll answered, no upgrade: nothing newer: upgrade version 9 offered, 5 installed; delivered the report "
         "refused_file for upgrade version 264, FTP mirror 10.0.0.3",
         true},
        {"poll unanswered",
         true,
         false,
         false,
         false,
         false,
         Packet{},
         {},
         "poll failed: no reply from host:53000 within 2 s (unreachable, refused or silent)",
         false},
        {"poll answered with a broken frame",
         true,
         true,
         true,
         false,
         false,
         corrupt,
         {},
         "poll failed: host:53000 sent no valid reply (nothing, or a frame whose checksum fails)",
         false},
        {"poll answered after the window closed",
         true,
         true,
         false,
         false,
         true,
         BuildAckReply(),
         {},
         "poll stopped: the window was closed",
         false},
        {"registration granted", false, true, true, true, false, BuildUidReply(true, 77), granted,
         "register answered: granted id 77, without a secret", false},
        {"registration granted with a secret", false, true, true, true, false,
         BuildUidReply(true, 77, withSecret.secret, 2), withSecret,
         "register answered: granted id 77, with its secret (key epoch 2)", false},
        {"registration refused",
         false,
         true,
         true,
         false,
         false,
         BuildUidReply(false, 0),
         {},
         "register refused: no id granted",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An earlier case may have cleared the record, so each one starts by writing it again.
        ASSERT_TRUE(m_settings.Write(L"LAST_OUTCOME", L"7"));
        ASSERT_TRUE(m_settings.Write(L"LAST_OUTCOME_VERSION", L"264"));
        AttemptJournal journal(m_settings);
        journal.Start(Log(), L"Z:\\Launcher.exe", L"host:53000");
        ASSERT_TRUE(m_settings.Write(L"LAST_OUTCOME_MIRROR", L"10.0.0.3"));
        journal.TakeRecord(StoredReport(7, 264), 0x0A000003);
        ExchangeFacts facts;
        facts.poll = c.poll;
        facts.ended = c.ended;
        facts.processed = c.processed;
        facts.taken = c.taken;
        facts.stopped = c.stopped;
        facts.reply = c.reply;
        facts.state = c.state;
        journal.Exchange(L"host:53000", facts);
        // The log grows over the cases, but Exchange writes one line per call, so the last line is
        // this case's.
        EXPECT_EQ(LastLine(), c.line);
        EXPECT_EQ(Setting(L"LAST_OUTCOME"), c.cleared ? L"0" : L"7");
        EXPECT_EQ(Setting(L"LAST_OUTCOME_VERSION"), c.cleared ? L"0" : L"264");
        EXPECT_EQ(Setting(L"LAST_OUTCOME_MIRROR"), c.cleared ? L"0" : L"10.0.0.3");
        EXPECT_EQ(journal.Report().code, c.cleared ? 0 : 7);
        EXPECT_EQ(journal.ReportMirror(), c.cleared ? 0u : 0x0A000003u);
    }
}

// Separates the log from the record: an unregistered installation still gets the log line, but
// neither the settings nor a report in memory, while None gets nothing at all.
TEST_F(JournalTest, AnOutcomeIsRecordedOnlyWhereTheInstallationHasRegistered) {
    struct Case {
        const char* what;
        bool registered;  // the settings file exists
        UpgradeOutcome outcome;
        uint32_t mirror;
        const wchar_t* code;
        const wchar_t* mirrorText;
        const char* line;
    };
    // 0xC000020A splits into the bytes 192, 0, 2 and 10. For None the expected last line is the
    // one Start wrote, which shows that RecordOutcome added nothing.
    const Case cases[] = {
        {"declined", true, UpgradeOutcome::Declined, 0, L"2", L"0",
         "outcome declined: upgrade version 9, reported in the next poll"},
        {"failed on a mirror", true, UpgradeOutcome::DownloadFailed, 0xC000020A, L"5", L"192.0.2.10",
         "outcome download_failed: upgrade version 9, FTP mirror 192.0.2.10, reported in the next poll"},
        {"not registered", false, UpgradeOutcome::Declined, 0xC000020A, L"<absent>", L"<absent>",
         "outcome declined: upgrade version 9, FTP mirror 192.0.2.10, reported in the next poll"},
        {"nothing to report", true, UpgradeOutcome::None, 0xC000020A, L"<absent>", L"<absent>",
         "start ok: launcher Z:\\Launcher.exe, update "
         "server host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::DeleteFileW((m_folder + L"MIVORA.ini").c_str());
        ::DeleteFileW(Log().c_str());
        // Writing a key creates the settings file, whose existence RecordOutcome takes as
        // registration. Without the deletion above, the file of the case before would make the
        // unregistered case look registered.
        if (c.registered) {
            ASSERT_TRUE(m_settings.Write(L"UID", L"1"));
        }
        AttemptJournal journal(m_settings);
        journal.Start(Log(), L"Z:\\Launcher.exe", L"host");
        journal.RecordOutcome(c.outcome, 9, c.mirror);
        EXPECT_EQ(LastLine(), c.line);
        EXPECT_EQ(Setting(L"LAST_OUTCOME"), c.code);
        EXPECT_EQ(Setting(L"LAST_OUTCOME_MIRROR"), c.mirrorText);
        // What a poll of this run carries from now on: the report and its mirror, once recorded.
        const bool recorded = c.registered && c.outcome != UpgradeOutcome::None;
        EXPECT_EQ(journal.Report().code, recorded ? static_cast<uint8_t>(c.outcome) : 0);
        EXPECT_EQ(journal.ReportMirror(), recorded ? c.mirror : 0u);
        EXPECT_EQ(Setting(L"LAST_OUTCOME_VERSION"),
                  c.registered && c.outcome != UpgradeOutcome::None ? L"9" : L"<absent>");
    }
}

// Checks both halves of a move: MoveOn explains the failed mirror, MoveOffer the reply to the poll
// that followed. The two addresses differ, so a line that names the wrong one fails.
TEST_F(JournalTest, EachMoveToAnotherMirrorSaysWhyAndWhere) {
    ReplyState failed{};
    const uint8_t first[4] = {127, 0, 0, 2};
    std::copy(first, first + 4, failed.ftpIp);
    failed.ftpPort = 2121;
    ReplyState offer{};
    const uint8_t second[4] = {127, 0, 0, 3};
    std::copy(second, second + 4, offer.ftpIp);
    offer.ftpPort = 21;
    offer.serverUpgradeVersion = 7;
    struct Case {
        const char* what;
        bool ask;  // a MoveOn line; otherwise a MoveOffer line
        MoveAsk asked;
        UpgradeOutcome outcome;
        std::size_t tried;
        MoveTake take;
        const char* line;  // empty: no line
    };
    // Each case uses the columns of its own call and ignores the rest: take has no effect where
    // ask is true, and asked, outcome and tried have none where it is false.
    const Case cases[] = {
        {"asking", true, MoveAsk::Ask, UpgradeOutcome::DownloadFailed, 1, MoveTake::Take,
         "move-on asking: FTP mirror 127.0.0.2:2121 failed (download_failed): another mirror could mend it; mirror 1 "
         "of at most 3, asking the update server for another"},
        {"not mendable", true, MoveAsk::NotMendable, UpgradeOutcome::RefusedSignature, 1, MoveTake::Take,
         "move-on not moving: FTP mirror 127.0.0.2:2121 failed (refused_signature): another mirror cannot mend it"},
        {"three tried", true, MoveAsk::MirrorsSpent, UpgradeOutcome::RefusedFile, 3, MoveTake::Take,
         "move-on not moving: FTP mirror 127.0.0.2:2121 failed (refused_file): three mirrors tried in this run"},
        {"window closed", true, MoveAsk::Stopped, UpgradeOutcome::DownloadFailed, 1, MoveTake::Take, ""},
        {"taken", false, MoveAsk::Ask, UpgradeOutcome::None, 1, MoveTake::Take,
         "move-on moving: to FTP mirror 127.0.0.3:21 (a mirror not tried in this run)"},
        {"same again", false, MoveAsk::Ask, UpgradeOutcome::None, 1, MoveTake::AlreadyTried,
         "move-on stopped: offered a mirror already tried in this run (FTP 127.0.0.3:21, upgrade version 7)"},
        {"no offer", false, MoveAsk::Ask, UpgradeOutcome::None, 1, MoveTake::NoOffer,
         "move-on stopped: no mirror offered"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::DeleteFileW(Log().c_str());
        // The log was just deleted, so a line from an earlier case cannot be taken for this one's.
        AttemptJournal journal(m_settings);
        journal.Start(Log(), L"Z:\\Launcher.exe", L"host");
        if (c.ask) {
            journal.MoveOn(c.asked, c.outcome, failed, c.tried);
        } else {
            journal.MoveOffer(c.take, offer);
        }
        // An empty expectation means that MoveOn must stay silent, so the last line is still
        // Start's.
        EXPECT_EQ(LastLine(), *c.line ? c.line : "start ok: launcher Z:\\Launcher.exe, update server host");
    }
}

}  // namespace
}  // namespace mivora
