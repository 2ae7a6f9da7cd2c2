// Which files of the Patch folder a download keeps: FileMatchesEntry against the manifest of the
// package that the openssl command line signed at build time (see upgrade/CMakeLists.txt), read
// through LoadVerifiedManifest, on a copy of the package changed in one way per case.
#include "upgrade/verify_win.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/crypto_win.h"
#include "platform/system_win.h"
#include "platform/test_files_win.h"
#include "upgrade/package_check.h"
#include "wire/manifest.h"

namespace mivora {
namespace {

// Ends in a backslash, so a file name is appended to it directly. The tests only read from here;
// what they change is the copy in m_dir.
const std::wstring kPackage = Utf8ToWide(MIVORA_PACKAGE_FIXTURES) + L"\\package\\";

// SetUp gives each test a fresh folder with the signed package, its manifest already checked and a
// provider for hashing, so a test starts from files that are known to match and may damage them
// freely.
class PackageFetchWinTest : public ::testing::Test {
public:
    void SetUp() override {
        wchar_t temp[MAX_PATH + 1] = {};
        ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
        static int counter = 0;
        // The process id keeps test processes running side by side apart, the counter the tests
        // within one process.
        m_dir = std::wstring(temp) + L"mivora-fetch-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(++counter) + L"\\";
        ASSERT_TRUE(CreateDirectoryW(m_dir.c_str(), nullptr)) << GetLastError();
        for (const char* name :
             {"Upgrade.manifest", "Upgrade.manifest.sig", "Upgrader.exe", "Data_file.bin", "empty.cfg"}) {
            // Noted before the copy is tried: googletest runs TearDown even when an assertion here
            // fails, and it deletes by this list.
            m_names.push_back(Utf8ToWide(name));
            ASSERT_TRUE(CopyFileW((kPackage + m_names.back()).c_str(), (m_dir + m_names.back()).c_str(), TRUE))
                << GetLastError();
        }
        const std::string key = ReadWholeFile(Utf8ToWide(MIVORA_PACKAGE_FIXTURES) + L"\\maker.pub.pem");
        ASSERT_EQ(LoadVerifiedManifest(m_dir, SingleRootTrust(key), 7, m_manifest), PackageCheck::Verified);
        ASSERT_EQ(m_manifest.files.size(), 3u);
        ASSERT_TRUE(AcquireVerifyProvider(m_provider));
    }

    void TearDown() override {
        // Both calls are made for each name because a case may have left a folder where the file
        // was; the one that does not apply just fails.
        for (const std::wstring& name : m_names) {
            DeleteFileW((m_dir + name).c_str());
            RemoveDirectoryW((m_dir + name).c_str());
        }
        // Windows removes only an empty folder, so this also reports a file that is not in
        // m_names.
        EXPECT_TRUE(RemoveDirectoryW(m_dir.c_str())) << "temporary folder left behind";
    }

    bool Matches(const char* name) {
        const ManifestEntry* entry = FindEntry(m_manifest, name);
        // A wrong name must be reported here: the false returned for it would otherwise satisfy a
        // case that expects a mismatch.
        EXPECT_NE(entry, nullptr) << name;
        return entry && FileMatchesEntry(m_provider.get(), m_dir + Utf8ToWide(name), *entry);
    }

    std::wstring m_dir;
    std::vector<std::wstring> m_names;
    Manifest m_manifest{};
    CryptProvider m_provider;
};

TEST_F(PackageFetchWinTest, EveryFileAsSignedIsKept) {
    for (const ManifestEntry& entry : m_manifest.files) EXPECT_TRUE(Matches(entry.name.c_str())) << entry.name;
}

TEST_F(PackageFetchWinTest, AFileThatDiffersInAnyWayIsFetchedAgain) {
    struct Case {
        const char* what;
        const char* name;
        std::function<void(const std::wstring& path)> change;
    };
    // Turns an edit of the bytes into a change of the file at a path. The edit is captured by
    // value, since the returned lambda outlives this call.
    const auto rewrite = [](std::function<void(std::string&)> edit) {
        return [edit](const std::wstring& path) {
            std::string data = ReadWholeFile(path);
            edit(data);
            ASSERT_TRUE(WriteWholeFile(path, data));
        };
    };
    // Edits that keep the size get past the size comparison, so only the SHA-256 can refuse them;
    // a longer or shorter file is refused by its size alone.
    const Case cases[] = {
        // Past the first 64 KiB read: the whole file is hashed, not its start.
        {"same size, one byte changed late", "Upgrader.exe", rewrite([](std::string& d) { d[d.size() - 3] ^= 1; })},
        {"same size, first byte changed", "Data_file.bin", rewrite([](std::string& d) { d[0] ^= 0x20; })},
        {"cut short", "Upgrader.exe", rewrite([](std::string& d) { d.resize(d.size() / 2); })},
        {"one byte longer", "Data_file.bin", rewrite([](std::string& d) { d.push_back('\n'); })},
        {"an empty file grown", "empty.cfg", rewrite([](std::string& d) { d = "x"; })},
        {"missing", "Data_file.bin", [](const std::wstring& path) { ASSERT_TRUE(DeleteFileW(path.c_str())); }},
        {"a folder in its place", "empty.cfg",
         [](const std::wstring& path) {
             // The file goes first, as a folder cannot be created under a name already taken.
             ASSERT_TRUE(DeleteFileW(path.c_str()));
             ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
         }},
    };
    for (const Case& c : cases) {
        const std::wstring path = m_dir + Utf8ToWide(c.name);
        // A failed assertion inside the change leaves only that lambda; the loop goes on.
        c.change(path);
        EXPECT_FALSE(Matches(c.name)) << c.what;
        // Back to the signed bytes for the next case; then it is kept again.
        RemoveDirectoryW(path.c_str());
        // Overwrites, unlike the copy in SetUp, because most cases leave an altered file there.
        ASSERT_TRUE(CopyFileW((kPackage + Utf8ToWide(c.name)).c_str(), path.c_str(), FALSE)) << GetLastError();
        EXPECT_TRUE(Matches(c.name)) << c.what << ", restored";
    }
}

TEST_F(PackageFetchWinTest, OnlyAManifestSignedForTheAnnouncedVersionIsLoaded) {
    const std::string maker = ReadWholeFile(Utf8ToWide(MIVORA_PACKAGE_FIXTURES) + L"\\maker.pub.pem");
    const std::string other = ReadWholeFile(Utf8ToWide(MIVORA_PACKAGE_FIXTURES) + L"\\other.pub.pem");
    struct Case {
        const std::string* key;
        uint32_t version;
        PackageCheck want;
    };
    // Each refused case differs from the first in one input only, version or key, so the answer
    // can be traced to it.
    const Case cases[] = {
        {&maker, 7, PackageCheck::Verified},
        {&maker, 8, PackageCheck::WrongVersion},
        {&other, 7, PackageCheck::BadSignature},
    };
    for (const Case& c : cases) {
        Manifest loaded{99, {}};
        EXPECT_EQ(LoadVerifiedManifest(m_dir, SingleRootTrust(*c.key), c.version, loaded), c.want) << c.version;
        // Only a manifest that checked out is handed over.
        EXPECT_EQ(loaded.files.size(), c.want == PackageCheck::Verified ? 3u : 0u) << c.version;
    }
}

}  // namespace
}  // namespace mivora
