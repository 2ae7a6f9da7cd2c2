// A fresh copy of the package that the openssl command line signed at build time
// (upgrade/CMakeLists.txt) in a folder of the temporary folder, for the Windows tests of the package
// check and of the workflow that runs it; and the file helpers those tests share.
#pragma once

#include <windows.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/test_files_win.h"

namespace mivora {

constexpr uint32_t kPackageVersion = 7;

inline std::wstring Wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &wide[0], length);
    return wide;
}

inline const std::wstring kFixtures = Wide(MIVORA_PACKAGE_FIXTURES) + L"\\";

inline std::string ReadBytes(const std::wstring& path) {
    bool opened = false;
    std::string data = ReadWholeFile(path, &opened);
    EXPECT_TRUE(opened) << "cannot open a fixture; was the fixture target built?";
    return data;
}

inline void WriteBytes(const std::wstring& path, const std::string& data) { ASSERT_TRUE(WriteWholeFile(path, data)); }

// The names of the files (or of the subfolders) of a folder, "." and ".." left out.
inline std::vector<std::wstring> EntryNamesIn(const std::wstring& folder, bool folders) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found{};
    HANDLE find = FindFirstFileW((folder + L"*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        if (((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == folders) names.push_back(name);
    } while (FindNextFileW(find, &found));
    FindClose(find);
    return names;
}

inline std::vector<std::wstring> FileNamesIn(const std::wstring& folder) { return EntryNamesIn(folder, false); }
inline std::vector<std::wstring> FolderNamesIn(const std::wstring& folder) { return EntryNamesIn(folder, true); }

inline bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

inline bool RemoveTree(const std::wstring& folder) {
    WIN32_FIND_DATAW found{};
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            const std::wstring path = folder + L"\\" + name;
            if (name == L"." || name == L"..") continue;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(path);
            } else {
                SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(path.c_str());
            }
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    return RemoveDirectoryW(folder.c_str()) != FALSE;
}

inline void MakeFolders(const std::wstring& base, std::initializer_list<const wchar_t*> relative) {
    for (const wchar_t* folder : relative)
        ASSERT_TRUE(CreateDirectoryW((base + folder).c_str(), nullptr)) << GetLastError();
}

// A fresh copy of the signed package, removed again after the test. The members are public so that
// the table of cases can point at them.
class SignedPackageTest : public ::testing::Test {
public:
    void SetUp() override { MakePackage(); }
    void TearDown() override { RemovePackage(); }

    void MakePackage() {
        wchar_t temp[MAX_PATH + 1] = {};
        ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
        static int counter = 0;
        m_patchDir = std::wstring(temp) + L"mivora-package-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                     std::to_wstring(++counter) + L"\\";
        ASSERT_TRUE(CreateDirectoryW(m_patchDir.c_str(), nullptr)) << GetLastError();
        const std::wstring source = kFixtures + L"package\\";
        const std::vector<std::wstring> names = FileNamesIn(source);
        ASSERT_EQ(names.size(), 5u) << "the signed fixture package is incomplete";
        for (const std::wstring& name : names) {
            ASSERT_TRUE(CopyFileW((source + name).c_str(), (m_patchDir + name).c_str(), TRUE)) << GetLastError();
        }
        m_makerKey = ReadBytes(kFixtures + L"maker.pub.pem");
        m_otherKey = ReadBytes(kFixtures + L"other.pub.pem");
    }

    void RemovePackage() {
        EXPECT_TRUE(RemoveTree(m_patchDir.substr(0, m_patchDir.size() - 1))) << "temporary folder left behind";
    }

    std::wstring m_patchDir;
    std::string m_makerKey;
    std::string m_otherKey;
};

}  // namespace mivora
