// The small file helpers on real files in a folder of the temporary folder.
#include "platform/file_win.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/handle_win.h"

namespace mivora {
namespace {

// Gives each test a folder named after the process, and empties and removes it afterwards.
class FileWinTest : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t base[MAX_PATH];
        ASSERT_NE(GetTempPathW(MAX_PATH, base), 0u);
        m_folder = std::wstring(base) + L"mivora-file-test-" + std::to_wstring(GetCurrentProcessId()) + L"\\";
        CreateDirectoryW(m_folder.c_str(), nullptr);
    }
    void TearDown() override {
        // RemoveDirectoryW takes empty folders only, so a test that leaves a file under a new name
        // must add it here. Files go first, then sub, then the folder itself. Names that a test
        // did not make just fail to delete, which is ignored.
        for (const wchar_t* name : {L"small.txt", L"read-only.txt", L"made.txt", L"sub\\made.txt", L"sub\\old.txt"}) {
            DeleteFileEvenIfReadOnly(m_folder + name);
        }
        RemoveDirectoryW((m_folder + L"sub").c_str());
        RemoveDirectoryW(m_folder.c_str());
    }
    void Write(const wchar_t* name, const std::string& data) {
        // The handle shares nothing and closes on return, so the test can open the file as soon as
        // Write is done.
        UniqueHandle file(CreateFileW((m_folder + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(file);
        DWORD put = 0;
        ASSERT_TRUE(WriteFile(file.get(), data.data(), static_cast<DWORD>(data.size()), &put, nullptr));
        ASSERT_EQ(put, data.size());
    }

    std::wstring m_folder;
};

TEST_F(FileWinTest, ReadsASmallFileWholeOrSaysWhyNot) {
    Write(L"small.txt", "twelve bytes");
    CreateDirectoryW((m_folder + L"sub").c_str(), nullptr);
    struct Case {
        const wchar_t* name;
        std::size_t maxBytes;
        SmallFileRead expected;
        const char* contents;  // what `contents` holds afterwards
    };
    // The text is 12 bytes long, so a limit of 12 is the smallest that gives Ok, and 11 gives
    // TooLarge. The folder sub exists, but CreateFileW does not open a folder without
    // FILE_FLAG_BACKUP_SEMANTICS; that error is not one of the two that mean Missing, hence
    // Failed.
    const Case cases[] = {
        {L"small.txt", 12, SmallFileRead::Ok, "twelve bytes"},
        {L"small.txt", 100, SmallFileRead::Ok, "twelve bytes"},
        {L"small.txt", 11, SmallFileRead::TooLarge, "untouched"},
        {L"absent.txt", 100, SmallFileRead::Missing, "untouched"},
        {L"no-folder\\absent.txt", 100, SmallFileRead::Missing, "untouched"},
        {L"sub", 100, SmallFileRead::Failed, "untouched"},
    };
    for (const Case& c : cases) {
        // Narrows the name one character at a time, which works because the names are plain ASCII.
        SCOPED_TRACE(std::string(c.name, c.name + wcslen(c.name)) + " within " + std::to_string(c.maxBytes));
        std::string contents = "untouched";
        EXPECT_EQ(ReadSmallFile(m_folder + c.name, c.maxBytes, contents), c.expected);
        EXPECT_EQ(contents, c.contents);
    }
}

TEST_F(FileWinTest, DeletesAReadOnlyFile) {
    Write(L"read-only.txt", "x");
    // DeleteFileW refuses a read-only file, so the delete below has to take its second way,
    // through SetFileAttributesW.
    ASSERT_TRUE(SetFileAttributesW((m_folder + L"read-only.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(DeleteFileEvenIfReadOnly(m_folder + L"read-only.txt"));
    EXPECT_EQ(GetFileAttributesW((m_folder + L"read-only.txt").c_str()), INVALID_FILE_ATTRIBUTES);
    // With the file gone, both the delete and the attribute change fail, and the result is false.
    EXPECT_FALSE(DeleteFileEvenIfReadOnly(m_folder + L"read-only.txt"));
}

TEST_F(FileWinTest, StampsFilesButNotFolders) {
    Write(L"small.txt", "twelve bytes");
    FileStamp stamp;
    ASSERT_TRUE(ReadFileStamp(m_folder + L"small.txt", stamp));
    EXPECT_EQ(stamp.size, 12u);
    // The same size and time are now asked through an open handle, to compare with what the path
    // lookup gave.
    UniqueHandle file(CreateFileW((m_folder + L"small.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file);
    FILETIME written{};
    ASSERT_TRUE(GetFileTime(file.get(), nullptr, nullptr, &written));
    EXPECT_EQ(stamp.lastWrite, FileTimeValue(written));
    uint64_t size = 0;
    ASSERT_TRUE(OpenFileSize(file.get(), size));
    EXPECT_EQ(size, 12u);

    CreateDirectoryW((m_folder + L"sub").c_str(), nullptr);
    EXPECT_FALSE(ReadFileStamp(m_folder + L"sub", stamp));
    EXPECT_FALSE(ReadFileStamp(m_folder + L"absent.txt", stamp));
}

// The move through a handle: the file the handle holds lands under the new name, in another folder
// and over a file there, and stays open through it. (Windows refuses a handle without DELETE
// access; Wine does not, so that is not asked here.)
TEST_F(FileWinTest, MovesAnOpenFileThroughItsHandle) {
    struct Case {
        const char* what;
        DWORD access;
        const wchar_t* to;
        bool existing;  // a file is in the way
        bool moved;
    };
    // The third case has no write access: DELETE alone is what the rename needs. The last one
    // names a folder that is never created, since a rename does not make folders.
    const Case cases[] = {
        {"into another folder", GENERIC_WRITE | DELETE, L"sub\\made.txt", false, true},
        {"over a file there", GENERIC_WRITE | DELETE, L"sub\\old.txt", true, true},
        {"within its folder", GENERIC_READ | DELETE, L"small.txt", false, true},
        {"into a folder that is not there", GENERIC_WRITE | DELETE, L"none\\made.txt", false, false},
    };
    CreateDirectoryW((m_folder + L"sub").c_str(), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Written anew for each case, because a successful move takes it away.
        Write(L"made.txt", "the new bytes");
        if (c.existing) Write(c.to, "the old bytes");
        const std::wstring from = m_folder + L"made.txt";
        const std::wstring to = m_folder + c.to;
        {
            // The inner block closes this handle before ReadSmallFile opens the file. That open
            // shares reading alone and would be refused while a handle with write or DELETE access
            // is still there.
            UniqueHandle file(CreateFileW(from.c_str(), c.access, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
            ASSERT_TRUE(file);
            EXPECT_EQ(RenameOpenFile(file.get(), to), c.moved);
            if (c.moved) {
                // Still this handle's file, under its new name: nobody may write it meanwhile.
                EXPECT_EQ(GetFileAttributesW(from.c_str()), INVALID_FILE_ATTRIBUTES);
                // The held handle shares reading alone, so an open for writing under the new name
                // must fail. That shows the handle followed the file.
                EXPECT_FALSE(CreateFileW(to.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                         OPEN_EXISTING, 0, nullptr) != INVALID_HANDLE_VALUE);
            } else {
                // RenameOpenFile has turned the NTSTATUS into a Win32 error by now.
                EXPECT_NE(GetLastError(), 0u);
            }
        }
        std::string text;
        // After a refused move the bytes must still be under the old name, complete.
        ASSERT_EQ(ReadSmallFile(c.moved ? to : from, 64, text), SmallFileRead::Ok);
        EXPECT_EQ(text, "the new bytes");
        if (!c.moved && c.existing) {
            ASSERT_EQ(ReadSmallFile(to, 64, text), SmallFileRead::Ok);
            EXPECT_EQ(text, "the old bytes");
        }
        // One of the two is usually absent, and its failed delete is ignored. Removing both lets
        // the next case start without leftovers.
        DeleteFileEvenIfReadOnly(from);
        DeleteFileEvenIfReadOnly(to);
    }
}

}  // namespace
}  // namespace mivora
