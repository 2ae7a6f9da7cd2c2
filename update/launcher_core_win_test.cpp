// The launcher's settings file, single-instance test, registry read and upgrade question, on real
// files and real kernel objects under Wine.
#include "update/launcher_core.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/system_win.h"
#include "upgrade/test_package_win.h"

namespace {

// A fresh folder under %TEMP%, removed with its files at the end.
class TempFolder {
public:
    TempFolder() {
        wchar_t base[MAX_PATH];
        ::GetTempPathW(MAX_PATH, base);
        m_path = std::wstring(base) + L"mivora-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                 std::to_wstring(++s_counter);
        ::CreateDirectoryW(m_path.c_str(), nullptr);
    }
    ~TempFolder() {
        WIN32_FIND_DATAW found;
        HANDLE find = ::FindFirstFileW((m_path + L"\\*").c_str(), &found);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                ::DeleteFileW((m_path + L"\\" + found.cFileName).c_str());
            } while (::FindNextFileW(find, &found));
            ::FindClose(find);
        }
        ::RemoveDirectoryW(m_path.c_str());
    }
    std::wstring m_path;

private:
    static inline int s_counter = 0;
};

class SettingsTest : public ::testing::Test {
protected:
    SettingsTest() {
        m_core.SetAppFolder(m_folder.m_path);
        m_core.SetProduct(L"MIVORA");
    }
    std::wstring Ini() const { return m_folder.m_path + L"\\MIVORA.ini"; }
    void WriteFile(const std::string& text) {
        HANDLE f = ::CreateFileW(Ini().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD written = 0;
        ::WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        ::CloseHandle(f);
    }
    std::wstring Key(const wchar_t* key) const { return mivora::ReadProfileString(L"MIVORA", key, L"<absent>", Ini()); }

    TempFolder m_folder;
    CLauncherCore m_core;
};

TEST_F(SettingsTest, FirstRunWritesTheDefaultClientVersion) {
    // Values from an earlier read, which a first run must leave as they are.
    WriteFile("[MIVORA]\r\nCLIENT_VERSION=9.0.0\r\nUPGRADE_VERSION=7\r\n");
    ASSERT_TRUE(m_core.ReadSettings());
    ASSERT_TRUE(::DeleteFileW(Ini().c_str()));
    EXPECT_FALSE(m_core.ReadSettings());
    EXPECT_EQ(m_core.UpgradeVersion(), 7u);  // nothing read
    EXPECT_EQ(m_core.ClientVersion()[0], 9);
    m_core.WriteDefaultClientVersion();
    EXPECT_TRUE(mivora::FileExists(Ini()));
    EXPECT_EQ(Key(L"CLIENT_VERSION"), L"0.0.0");
    EXPECT_EQ(m_core.ClientVersion()[0], 0);
    EXPECT_TRUE(m_core.ReadSettings());
}

TEST_F(SettingsTest, ReadsEveryKey) {
    WriteFile("[MIVORA]\r\nCLIENT_VERSION=300.1.2.3\r\nEXAMPLE_VERSION=42\r\nUPGRADE_VERSION=-1\r\nUID=12345\r\n");
    ASSERT_TRUE(m_core.ReadSettings());
    EXPECT_EQ(m_core.ClientVersion()[0], 44);
    EXPECT_EQ(m_core.ClientVersion()[3], 3);
    EXPECT_EQ(m_core.ExampleVersion(), 42);
    EXPECT_EQ(m_core.UpgradeVersion(), 4294967295u);
    const uint8_t uid[4] = {0x00, 0x00, 0x30, 0x39};
    EXPECT_EQ(0, memcmp(m_core.Uid(), uid, 4));
}

TEST_F(SettingsTest, AbsentAndEmptyKeysAndOtherSections) {
    // A value from an earlier read, which the empty key must replace.
    WriteFile("[MIVORA]\r\nEXAMPLE_VERSION=5\r\n");
    ASSERT_TRUE(m_core.ReadSettings());
    ASSERT_EQ(m_core.ExampleVersion(), 5);
    WriteFile("[OTHER]\r\nCLIENT_VERSION=1.2.3.4\r\nUPGRADE_VERSION=9\r\nUID=77\r\n[MIVORA]\r\nEXAMPLE_VERSION=\r\n");
    ASSERT_TRUE(m_core.ReadSettings());
    EXPECT_EQ(m_core.ClientVersion()[0], 0);
    EXPECT_EQ(m_core.ExampleVersion(), 0);  // present but empty reads as 0
    EXPECT_EQ(m_core.UpgradeVersion(), 0u);
    EXPECT_EQ(m_core.Uid()[3], 0);
}

TEST_F(SettingsTest, LongTextsAreReadWhole) {
    WriteFile("[MIVORA]\r\nCLIENT_VERSION=100.200.255.254\r\nUPGRADE_VERSION=1234567890\r\n");
    ASSERT_TRUE(m_core.ReadSettings());
    EXPECT_EQ(m_core.ClientVersion()[2], 255);
    EXPECT_EQ(m_core.ClientVersion()[3], 254);
    EXPECT_EQ(m_core.UpgradeVersion(), 1234567890u);
}

TEST_F(SettingsTest, GrantedIdentifierIsWrittenSignedAndReadsBackTheSameBits) {
    mivora::Packet grant = mivora::BuildUidReply(true, 0x80000001u);
    ASSERT_TRUE(m_core.ProcessReply(grant));
    EXPECT_EQ(Key(L"UID"), L"-2147483647");

    CLauncherCore later;
    later.SetAppFolder(m_folder.m_path);
    later.SetProduct(L"MIVORA");
    ASSERT_TRUE(later.ReadSettings());
    const uint8_t uid[4] = {0x80, 0x00, 0x00, 0x01};
    EXPECT_EQ(0, memcmp(later.Uid(), uid, 4));
}

// The secret that comes with the identifier is kept beside it and marks every poll; the mark is the one
// the frame's table gives (wire/poll_mark_test.cpp, made apart from this code).
TEST_F(SettingsTest, GrantedSecretIsKeptAndMarksEveryPoll) {
    const uint8_t secret[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    ASSERT_TRUE(m_core.ProcessReply(mivora::BuildUidReply(true, 1, secret, 1)));
    EXPECT_EQ(Key(L"UID"), L"1");
    EXPECT_EQ(Key(L"SECRET"), L"000102030405060708090a0b0c0d0e0f");
    EXPECT_EQ(Key(L"KEY_EPOCH"), L"1");
    EXPECT_FALSE(m_core.RegistersForSecret());

    WriteFile(
        "[MIVORA]\r\nCLIENT_VERSION=1.2.3.4\r\nEXAMPLE_VERSION=7\r\nUPGRADE_VERSION=8\r\nUID=1\r\n"
        "SECRET=000102030405060708090a0b0c0d0e0f\r\nKEY_EPOCH=1\r\n");
    CLauncherCore later;
    later.SetAppFolder(m_folder.m_path);
    later.SetProduct(L"MIVORA");
    ASSERT_TRUE(later.ReadSettings());
    const mivora::Packet poll = later.BuildPollRequest();
    const uint8_t mark[6] = {0xb6, 0xd9, 0x3d, 0x5d, 0x31, 0xdc};
    EXPECT_EQ(poll[mivora::kPollKeyEpochOffset], 1);
    EXPECT_EQ(0, memcmp(&poll[mivora::kPollMarkOffset], mark, 6));
    EXPECT_TRUE(mivora::IsValidRequest(poll));
}

// An installation registered before secrets registers anew once; one whose server had none to give does not
// ask again, and polls unmarked.
TEST_F(SettingsTest, AnIdentifierWithoutASecretAsksForOneOnce) {
    struct Case {
        const char* file;
        bool registers;
    };
    const Case cases[] = {
        {"[MIVORA]\r\nUID=12345\r\n", true},
        {"[MIVORA]\r\nUID=12345\r\nSECRET=not-hex\r\n", true},
        {"[MIVORA]\r\nUID=12345\r\nSECRET=00000000000000000000000000000000\r\n", false},
        {"[MIVORA]\r\nUID=12345\r\nSECRET=000102030405060708090a0b0c0d0e0f\r\nKEY_EPOCH=1\r\n", false},
        {"[MIVORA]\r\nUID=0\r\n", false},  // no identifier yet: the first register, not this one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        WriteFile(c.file);
        CLauncherCore core;
        core.SetAppFolder(m_folder.m_path);
        core.SetProduct(L"MIVORA");
        ASSERT_TRUE(core.ReadSettings());
        EXPECT_EQ(core.RegistersForSecret(), c.registers);
    }
    ASSERT_TRUE(m_core.ProcessReply(mivora::BuildUidReply(true, 12346)));
    EXPECT_EQ(Key(L"SECRET"), L"00000000000000000000000000000000");
    EXPECT_FALSE(m_core.RegistersForSecret());
    const mivora::Packet unmarked = m_core.BuildPollRequest();
    for (std::size_t i = 0; i < mivora::kPollMarkSize; ++i) EXPECT_EQ(unmarked[mivora::kPollMarkOffset + i], 0);
}

TEST_F(SettingsTest, RefusedGrantWritesNothing) {
    EXPECT_FALSE(m_core.ProcessReply(mivora::BuildUidReply(false, 0)));
    EXPECT_FALSE(mivora::FileExists(Ini()));
}

TEST_F(SettingsTest, UpdateServerSetting) {
    EXPECT_EQ(m_core.ServerHost(), L"127.0.0.1");  // the test build's default
    WriteFile("[MIVORA]\r\nUPDATE_SERVER=updates.example.com\r\n");
    EXPECT_EQ(m_core.ServerHost(), L"updates.example.com");
}

TEST(SingleInstanceTest, IsAlreadyRunningKeepsNothing) {
    const std::wstring name = L"MivoraTest-" + std::to_wstring(::GetCurrentProcessId());
    EXPECT_FALSE(mivora::IsAlreadyRunning(name.c_str()));
    EXPECT_FALSE(mivora::IsAlreadyRunning(name.c_str()));  // the first call left no mutex behind
    HANDLE held = ::CreateMutexW(nullptr, TRUE, name.c_str());
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(mivora::IsAlreadyRunning(name.c_str()));
    ::ReleaseMutex(held);
    ::CloseHandle(held);
    EXPECT_FALSE(mivora::IsAlreadyRunning(name.c_str()));
}

TEST(SingleInstanceTest, AcquireInstanceMutexHoldsTheNameUntilTheHandleGoes) {
    const std::wstring name = L"MivoraTestHeld-" + std::to_wstring(::GetCurrentProcessId());
    mivora::UniqueHandle first;
    ASSERT_TRUE(mivora::AcquireInstanceMutex(name.c_str(), first));
    ASSERT_TRUE(first);
    // No moment between the test and the hold: the name is taken for every later test.
    mivora::UniqueHandle second;
    EXPECT_FALSE(mivora::AcquireInstanceMutex(name.c_str(), second));
    EXPECT_FALSE(second);
    EXPECT_TRUE(mivora::IsAlreadyRunning(name.c_str()));
    EXPECT_TRUE(mivora::IsAlreadyRunning(name.c_str()));  // a refused test leaves the holder's mutex alone
    ::ReleaseMutex(first.get());
    first.reset();
    EXPECT_FALSE(mivora::IsAlreadyRunning(name.c_str()));
    mivora::UniqueHandle again;
    EXPECT_TRUE(mivora::AcquireInstanceMutex(name.c_str(), again));
    ::ReleaseMutex(again.get());
}

TEST(RegistryTest, ReadRegistryString) {
    EXPECT_EQ(mivora::ReadRegistryString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Mivora\\NoSuchKey", L"ProductName"), L"");
    const std::wstring product = mivora::ReadRegistryString(
        HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"ProductName");
    EXPECT_NE(product.find(L"Windows"), std::wstring::npos);
    EXPECT_EQ(mivora::ReadRegistryString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                         L"NoSuchValue"),
              L"");
}

TEST(ModulePathTest, IsTheRunningExecutable) {
    const std::wstring path = mivora::ModuleFilePath();
    ASSERT_GT(path.size(), 4u);
    EXPECT_EQ(path.substr(path.size() - 4), L".exe");
    EXPECT_TRUE(mivora::FileExists(path));
}

}  // namespace

namespace mivora {
namespace {

class PromptTest : public SignedPackageTest {};

const uint8_t kFtp[4] = {127, 0, 0, 1};

// The upgrade question over a verified package: what the workflow does with each answer the box
// may give. The box and the upgrader's start are the two steps replaced here.
class ScriptedQuestion : public CLauncherCore {
public:
    int m_answer = IDYES;
    bool m_closeWhileAsking = false;
    std::vector<std::wstring> m_upgraderStarts;

protected:
    int AskUpgradeQuestion() override {
        if (m_closeWhileAsking) RequestStop();
        return m_answer;
    }
    bool StartUpgrader(const std::wstring& parameter, DWORD& /*error*/) override {
        m_upgraderStarts.push_back(parameter);
        return false;
    }
};

TEST_F(PromptTest, OnlyAYesStartsTheUpgrader) {
    struct Case {
        const char* what;
        int answer;
        bool closeWhileAsking;
        bool starts;
    };
    const Case cases[] = {
        {"yes", IDYES, false, true},
        {"no", IDNO, false, false},
        {"box could not be shown", 0, false, false},
        {"box cancelled", IDCANCEL, false, false},
        {"box ended by the system", IDABORT, false, false},
        {"yes, but the window closed while asking", IDYES, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedQuestion core;
        core.SetPatchFolder(m_patchDir);
        core.SetRootKeys(m_makerKey);
        // The poll's offer: the package's version, and a mode that asks the question.
        ASSERT_TRUE(core.ProcessReply(BuildUpdateReply(0x10, kFtp, 21, 0, kPackageVersion)));
        core.m_answer = c.answer;
        core.m_closeWhileAsking = c.closeWhileAsking;
        EXPECT_EQ(core.PromptUpgrade(), c.starts ? TRUE : FALSE);
        EXPECT_EQ(core.m_upgraderStarts, c.starts ? std::vector<std::wstring>{L"16"} : std::vector<std::wstring>{});
    }
}

// The real box, owned by a window that is gone (an early Escape destroyed it while the worker
// asked): MessageBoxW fails and answers 0, which is no yes.
class QuestionOwnedByAClosedWindow : public ScriptedQuestion {
protected:
    int AskUpgradeQuestion() override { return CLauncherCore::AskUpgradeQuestion(); }
    HWND OwnerWindow() const override { return kClosedWindow; }

public:
    // A handle value no window has: what a destroyed window's handle is.
    static inline const HWND kClosedWindow = reinterpret_cast<HWND>(static_cast<INT_PTR>(0x7ffe0));
};

TEST_F(PromptTest, AQuestionThatCannotBeShownStartsNothing) {
    ASSERT_FALSE(IsWindow(QuestionOwnedByAClosedWindow::kClosedWindow));
    QuestionOwnedByAClosedWindow core;
    core.SetPatchFolder(m_patchDir);
    core.SetRootKeys(m_makerKey);
    // The poll's offer: the package's version, and a mode that asks the question.
    ASSERT_TRUE(core.ProcessReply(BuildUpdateReply(0x10, kFtp, 21, 0, kPackageVersion)));
    EXPECT_EQ(core.PromptUpgrade(), FALSE);
    EXPECT_EQ(core.m_upgraderStarts, std::vector<std::wstring>{});
}

}  // namespace
}  // namespace mivora
