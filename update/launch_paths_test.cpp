/*
 * Pins the exact text of the derived paths, edge cases included, without needing any of the files
 * to exist.
 */
#include "update/launch_paths.h"

#include <gtest/gtest.h>

namespace mivora {
namespace {

TEST(LaunchPathsTest, FromModulePath) {
    struct Case {
        const wchar_t* module;
        const wchar_t* dir;
        const wchar_t* patch;
        const wchar_t* main;
        const wchar_t* upgrader;
    };
    // A bare file name has no directory, so its joined paths begin with a backslash; at a drive
    // root the suffix puts back the slash that the cut removed.
    const Case cases[] = {
        {L"C:\\Tools\\Launcher.exe", L"C:\\Tools", L"C:\\Tools\\Patch\\", L"C:\\Tools\\TenvikMivoraRun.exe",
         L"C:\\Tools\\Patch\\Upgrader.exe"},
        {L"Launcher.exe", L"", L"\\Patch\\", L"\\TenvikMivoraRun.exe", L"\\Patch\\Upgrader.exe"},
        {L"C:\\Launcher.exe", L"C:", L"C:\\Patch\\", L"C:\\TenvikMivoraRun.exe", L"C:\\Patch\\Upgrader.exe"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DirectoryOf(c.module), c.dir);
        // This one takes a directory, so the module path is cut first.
        EXPECT_EQ(PatchDirectoryOf(DirectoryOf(c.module)), c.patch);
        EXPECT_EQ(MainProgramPathOf(c.module), c.main);
        EXPECT_EQ(UpgraderPathOf(c.module), c.upgrader);
    }
}

TEST(LaunchPathsTest, LongPathKeepsItsDirectory) {
    // 3 + 300 = 303 characters, beyond the 260 of MAX_PATH, so a buffer of that size would
    // truncate it.
    const std::wstring dir = L"C:\\" + std::wstring(300, L'a');
    EXPECT_EQ(DirectoryOf(dir + L"\\Launcher.exe"), dir);
}

TEST(LaunchPathsTest, SettingsFileAndLogSideBySide) {
    EXPECT_EQ(SettingsPathOf(L"C:\\Apps\\Tool", L"MIVORA"), L"C:\\Apps\\Tool\\MIVORA.ini");
    EXPECT_EQ(LogPathOf(L"C:\\Apps\\Tool"), L"C:\\Apps\\Tool\\Launcher.log");
}

}  // namespace
}  // namespace mivora
