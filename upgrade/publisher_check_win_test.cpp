// The publisher rule over a held package under Wine: images osslsigncode signed at build time
// (upgrade/CMakeLists.txt) placed in a temporary folder under the names a package gives them, held
// as the package road holds them, and judged through those handles.
#include "upgrade/publisher_check_win.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto_win.h"
#include "platform/system_win.h"
#include "upgrade/test_package_win.h"
#include "wire/test_authenticode.h"

namespace mivora {
namespace {

const std::wstring kImages = kFixtures + L"authenticode\\";

struct PackageFile {
    PackageFile(std::string name_, std::wstring fixture_, std::function<void(std::string&)> change_ = nullptr)
        : name(std::move(name_)), fixture(std::move(fixture_)), change(std::move(change_)) {}
    std::string name;
    std::wstring fixture;                      // the image or text it is made of
    std::function<void(std::string&)> change;  // null: as it is
};

class PublisherCheckWinTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(AcquireVerifyProvider(m_provider)) << GetLastError();
        wchar_t temp[MAX_PATH + 1] = {};
        ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
        m_folder = std::wstring(temp) + L"mivora-publishers-" + std::to_wstring(GetCurrentProcessId());
    }

    Sha256Digest Sha256Of(const std::string& bytes) {
        Sha256Stream hash;
        Sha256Digest digest{};
        EXPECT_TRUE(hash.Begin(m_provider.get()) && hash.Update(bytes.data(), bytes.size()) && hash.Finish(digest));
        return digest;
    }

    PublisherPin PinOf(const wchar_t* spki) { return Sha256Of(ReadBytes(kImages + spki)); }

    // Writes the files, lists them in a manifest and holds each one that `hold` names, as a download
    // holds what it checked; then the rule of `pins` over the held package.
    PackagePublisherCheck Judge(const std::vector<PackageFile>& files, const std::vector<PublisherPin>& pins,
                                const std::function<bool(const std::string&)>& hold) {
        EXPECT_TRUE(CreateDirectoryW(m_folder.c_str(), nullptr)) << GetLastError();
        Manifest manifest{7, {}};
        for (const PackageFile& file : files) {
            std::string bytes =
                file.fixture.empty() ? "some data for the upgrader\n" : ReadBytes(kImages + file.fixture);
            if (file.change) file.change(bytes);
            WriteBytes(m_folder + L"\\" + Utf8ToWide(file.name), bytes);
            manifest.files.push_back({file.name, bytes.size(), Sha256Of(bytes)});
        }
        std::sort(manifest.files.begin(), manifest.files.end(),
                  [](const ManifestEntry& a, const ManifestEntry& b) { return a.name < b.name; });
        HeldFiles held;
        for (const ManifestEntry& entry : manifest.files) {
            if (hold(entry.name)) {
                EXPECT_TRUE(held.HoldIfMatching(m_provider.get(), m_folder + L"\\" + Utf8ToWide(entry.name), entry));
            }
        }
        PackagePublisherCheck check = CheckHeldPublishers(m_provider.get(), manifest, held, pins);
        held.ReleaseAll();
        EXPECT_TRUE(RemoveTree(m_folder)) << "temporary folder left behind";
        return check;
    }

    CryptProvider m_provider;
    std::wstring m_folder;
};

TEST_F(PublisherCheckWinTest, EveryImageOfThePackageIsJudged) {
    const std::string publisher = PinHex(PinOf(L"publisher.spki.der")).substr(0, 8);
    const std::string other = PinHex(PinOf(L"other.spki.der")).substr(0, 8);
    const auto cutSignature = [](std::string& b) { b.resize(b.size() - 100); };
    const auto changeCode = [](std::string& b) { Flip(b, 0x500); };
    struct Case {
        const char* what;
        std::vector<PackageFile> files;
        bool passed;
        std::size_t imagesChecked;
        std::string refused;  // the file the line starts with
        std::string reason;   // a part of the line after it
    };
    const Case cases[] = {
        {"a signed upgrader beside data",
         {{"Upgrader.exe", L"publisher64.exe"}, {"Data_file.bin", L""}},
         true,
         1,
         "",
         ""},
        {"every image signed, whatever its name",
         {{"Upgrader.exe", L"publisher64.exe"}, {"helper.dll", L"publisher64.exe"}, {"tool.dat", L"publisher64.exe"}},
         true,
         3,
         "",
         ""},
        {"an upgrader signed by another key",
         {{"Upgrader.exe", L"other64.exe"}},
         false,
         0,
         "Upgrader.exe",
         "signed by key " + other + "\u2026, the rule names " + publisher + "\u2026"},
        {"an unsigned upgrader", {{"Upgrader.exe", L"app64.exe"}}, false, 0, "Upgrader.exe", "not signed"},
        {"an upgrader changed by a byte after signing",
         {{"Upgrader.exe", L"publisher64.exe", changeCode}},
         false,
         0,
         "Upgrader.exe",
         "changed after it was signed"},
        {"an upgrader whose signature is cut short",
         {{"Upgrader.exe", L"publisher64.exe", cutSignature}},
         false,
         0,
         "Upgrader.exe",
         "cut short"},
        {"an unsigned DLL planted beside a good upgrader",
         {{"Upgrader.exe", L"publisher64.exe"}, {"helper.dll", L"app64.exe"}},
         false,
         1,
         "helper.dll",
         "not signed"},
        {"an unsigned image under a data file's name",
         {{"Upgrader.exe", L"publisher64.exe"}, {"readme.txt", L"app64.exe"}},
         false,
         1,
         "readme.txt",
         "not signed"},
    };
    const std::vector<PublisherPin> pins = {PinOf(L"publisher.spki.der")};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PackagePublisherCheck check = Judge(c.files, pins, [](const std::string&) { return true; });
        EXPECT_EQ(check.passed, c.passed) << check.reason;
        EXPECT_EQ(check.imagesChecked, c.imagesChecked);
        if (c.passed) {
            EXPECT_EQ(check.reason, "");
        } else {
            EXPECT_EQ(check.reason.rfind(c.refused + ": ", 0), 0u) << check.reason;
            EXPECT_NE(check.reason.find(c.reason), std::string::npos) << check.reason;
        }
    }
}

// A listed file the hold does not keep could have been swapped since it was checked: refused, even
// a data file, and without reading it.
TEST_F(PublisherCheckWinTest, AFileNotHeldIsRefused) {
    const std::vector<PublisherPin> pins = {PinOf(L"publisher.spki.der")};
    const PackagePublisherCheck check = Judge({{"Upgrader.exe", L"publisher64.exe"}, {"Data_file.bin", L""}}, pins,
                                              [](const std::string& name) { return name != "Data_file.bin"; });
    EXPECT_FALSE(check.passed);
    EXPECT_EQ(check.reason.rfind("Data_file.bin: not held", 0), 0u) << check.reason;
}

}  // namespace
}  // namespace mivora
