// The launcher's package check against packages signed by the openssl command line at build time
// (see upgrade/CMakeLists.txt): a copy of the signed folder in a temporary folder per test, changed
// in one way per case.
#include "upgrade/package_check.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/crypto_win.h"
#include "platform/system_win.h"
#include "platform/test_files_win.h"
#include "upgrade/test_package_win.h"
#include "upgrade/verify_win.h"
#include "wire/manifest.h"

namespace mivora {

// GoogleTest finds this through argument-dependent lookup, so it has to stand in the enum's own
// namespace and not in the anonymous one below. Without it a failed EXPECT_EQ would show raw
// values instead of the names of the two answers.
void PrintTo(PackageCheck check, std::ostream* out) { *out << PackageCheckName(check); }

namespace {

// Gives the suite its own name over the shared fixture. The case tables below refer to it by type:
// they hold pointers to its key members and functions that take the running test by reference.
class PackageVerifyTest : public SignedPackageTest {};

TEST_F(PackageVerifyTest, SignedPackageVerifiesAndKeepsEveryFile) {
    // The same check runs before and after the removal, so the second answer shows that the sweep
    // took nothing a properly signed package needs.
    EXPECT_EQ(VerifyPatchFolder(m_patchDir, SingleRootTrust(m_makerKey), kPackageVersion), PackageCheck::Verified);
    EXPECT_TRUE(RemoveUnverifiedFiles(m_patchDir, SingleRootTrust(m_makerKey), kPackageVersion));
    // Three listed files plus Upgrade.manifest and Upgrade.manifest.sig. Those two are what the
    // listing is judged by, not part of it, so a removal that took them for unlisted files would
    // leave 3 here and break the next check.
    EXPECT_EQ(FileNamesIn(m_patchDir).size(), 5u);
    EXPECT_EQ(VerifyPatchFolder(m_patchDir, SingleRootTrust(m_makerKey), kPackageVersion), PackageCheck::Verified);
}

// What a check holds cannot change until it is released: no write, no delete, no rename, from this
// process or any other Windows process; a later check takes the held files as read. Once released,
// a change is possible again and the next check reads the file and catches it.
TEST_F(PackageVerifyTest, HeldFilesRefuseEveryChangeUntilReleased) {
    const PackageTrust trust = SingleRootTrust(m_makerKey);
    HeldFiles held;
    ASSERT_EQ(CleanAndVerifyPatchFolder(m_patchDir, trust, kPackageVersion, nullptr, &held), PackageCheck::Verified);
    // The count covers the three listed files named below; the manifest and its signature are not
    // among them.
    EXPECT_EQ(held.Count(), 3u);
    const std::vector<std::wstring> listed = {L"Upgrader.exe", L"Data_file.bin", L"empty.cfg"};
    struct Change {
        const char* what;
        // Returns true when the change went through, so a held file has to make every attempt
        // return false.
        std::function<bool(const std::wstring& path)> attempt;
    };
    const Change changes[] = {
        {"open for writing",
         [](const std::wstring& path) {
             // This open shares reading, writing and deleting, so it gives no cause for a sharing
             // conflict itself. A refusal therefore comes from the share mode of the handle that
             // is already open.
             HANDLE file =
                 CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
             if (file == INVALID_HANDLE_VALUE) return false;
             CloseHandle(file);
             return true;
         }},
        {"replace", [](const std::wstring& path) { return WriteWholeFile(path, "forged"); }},
        {"delete", [](const std::wstring& path) { return DeleteFileW(path.c_str()) != FALSE; }},
        {"rename away",
         [](const std::wstring& path) { return MoveFileW(path.c_str(), (path + L".old").c_str()) != FALSE; }},
    };
    for (const std::wstring& name : listed) {
        for (const Change& change : changes) {
            // The attempts run one after another on the same file, which works because none of
            // them may succeed: a delete or rename that went through would make the attempts after
            // it fail for the wrong reason.
            EXPECT_FALSE(change.attempt(m_patchDir + name)) << change.what << " " << WideToUtf8(name);
        }
    }
    EXPECT_EQ(VerifyPatchFolder(m_patchDir, trust, kPackageVersion, nullptr, &held), PackageCheck::Verified);
    EXPECT_EQ(held.Count(), 3u) << "a held file was read and held a second time";

    // The release has to come before the rewrite, since the holder would refuse the write and
    // leave the file as it was.
    held.ReleaseAll();
    std::string data = ReadBytes(m_patchDir + L"Upgrader.exe");
    // One flipped bit in the middle leaves the size as it was, so the digest is what has to give
    // the change away. An answer taken from the earlier reading would still be Verified.
    data[data.size() / 2] ^= 1;
    WriteBytes(m_patchDir + L"Upgrader.exe", data);
    EXPECT_EQ(VerifyPatchFolder(m_patchDir, trust, kPackageVersion, nullptr, &held), PackageCheck::FileMismatch);
}

// A held file vouches for itself only: another file of the same name (another folder, or the folder
// moved away and another put in its place) is read and judged on its own bytes.
TEST_F(PackageVerifyTest, HeldFilesVouchForNoOtherFileOfTheSameName) {
    const PackageTrust trust = SingleRootTrust(m_makerKey);
    HeldFiles held;
    ASSERT_EQ(VerifyPatchFolder(m_patchDir, trust, kPackageVersion, nullptr, &held), PackageCheck::Verified);
    // MakePackage puts a second package in place and points m_patchDir at it, while the first
    // folder stays on disk with its files held. The path is kept here so that the test can return
    // to it.
    const std::wstring first = m_patchDir;
    MakePackage();
    std::string data = ReadBytes(m_patchDir + L"Upgrader.exe");
    data[data.size() - 1] ^= 1;
    WriteBytes(m_patchDir + L"Upgrader.exe", data);
    // Upgrader.exe is held under this manifest from the first folder, with matching bytes. An
    // entry looked up by name alone would pass the altered copy in the second folder.
    EXPECT_EQ(VerifyPatchFolder(m_patchDir, trust, kPackageVersion, nullptr, &held), PackageCheck::FileMismatch);
    // Held files refuse deletion, so the release comes before the second folder is removed.
    // Setting m_patchDir back afterwards leaves the fixture pointing at the folder that still
    // exists.
    held.ReleaseAll();
    RemovePackage();
    m_patchDir = first;
}

TEST_F(PackageVerifyTest, Sha256FileMatchesOpenSslsDigestsAcrossReadBoundaries) {
    Manifest manifest{};
    // The manifest is parsed without judging its signature: the folder is a fresh copy, and the
    // listing serves here as the table of expected sizes and digests.
    ASSERT_TRUE(ParseManifest(ReadBytes(m_patchDir + L"Upgrade.manifest"), manifest, nullptr));
    CryptProvider provider;
    ASSERT_TRUE(AcquireVerifyProvider(provider)) << GetLastError();
    for (const ManifestEntry& entry : manifest.files) {
        Sha256Digest digest{};
        uint64_t size = 0;
        ASSERT_TRUE(Sha256File(provider.get(), m_patchDir + Wide(entry.name), digest, size)) << entry.name;
        EXPECT_EQ(size, entry.size) << entry.name;
        EXPECT_EQ(Sha256Hex(digest), Sha256Hex(entry.sha256)) << entry.name;
    }
    // Guards the fixture rather than the hashing: one listed file has to be longer than 65536
    // bytes, or the loop above would say nothing about a file that is read in several pieces.
    EXPECT_GT(FindEntry(manifest, "Upgrader.exe")->size, 64u * 1024u);
}

// Each case changes the package or the launcher's inputs in one way. `afterRemoval` is what the
// check says once RemoveUnverifiedFiles has run; `upgraderKept` whether Upgrader.exe survived it.
TEST_F(PackageVerifyTest, EachFaultIsCaughtAndCleanedUp) {
    struct Case {
        const char* what;
        // Null leaves the package as it was signed; the fault then lies in the key or the
        // announced version.
        std::function<void(PackageVerifyTest&)> change;
        // A pointer to member, because the table names a key while the loop reads it from the
        // running test. Null stands for a launcher without a key.
        const std::string PackageVerifyTest::*key;
        // The announced version. The package itself is version 7, so 8 plays the replay of an
        // older package and 6 a package newer than announced.
        uint32_t version;
        PackageCheck expected;
        // The loop also uses this to tell whether the whole package was refused, which decides the
        // answer expected of the one-pass check.
        PackageCheck afterRemoval;
        bool upgraderKept;
    };
    auto flipByte = [](const wchar_t* name, std::size_t offset) {
        // Captures by value, because the returned function runs long after the factory's
        // parameters are gone. The offset has to lie inside the file, since the byte is changed
        // without a bounds check.
        return [=](PackageVerifyTest& t) {
            std::string data = ReadBytes(t.m_patchDir + name);
            data[offset] ^= 0x01;
            WriteBytes(t.m_patchDir + name, data);
        };
    };
    auto remove = [](const wchar_t* name) {
        // An ASSERT macro returns from the function it stands in, which must return void. Here it
        // ends this change and records the failure, but the loop that called it goes on.
        return [=](PackageVerifyTest& t) { ASSERT_TRUE(DeleteFileW((t.m_patchDir + name).c_str())); };
    };
    auto copyFixture = [](const wchar_t* fixture, const wchar_t* name) {
        return [=](PackageVerifyTest& t) {
            // The last argument FALSE lets the copy overwrite, so a fixture can take the place of
            // the package's own manifest or signature.
            ASSERT_TRUE(CopyFileW((kFixtures + fixture).c_str(), (t.m_patchDir + name).c_str(), FALSE));
        };
    };
    const auto maker = &PackageVerifyTest::m_makerKey;
    const auto none = static_cast<const std::string PackageVerifyTest::*>(nullptr);
    using P = PackageCheck;
    // Three outcomes repeat. An unlisted item is swept away and leaves Verified. A listed file
    // that does not match is deleted, so the next check misses it: FileMismatch for Data_file.bin,
    // but MissingUpgrader for Upgrader.exe. A manifest that cannot be trusted takes everything
    // with it, which leaves MissingManifest. The row without a key ends in NoPublicKey even on an
    // emptied folder, so the key is judged before the manifest is looked for.
    const Case cases[] = {
        {"tampered upgrader byte", flipByte(L"Upgrader.exe", 70000), maker, 7, P::FileMismatch, P::MissingUpgrader,
         false},
        {"tampered data byte", flipByte(L"Data_file.bin", 3), maker, 7, P::FileMismatch, P::FileMismatch, true},
        {"unlisted non-ASCII file",
         [](PackageVerifyTest& t) { WriteBytes(t.m_patchDir + L"\u00dcn\u00efcode.txt", "planted"); }, maker, 7,
         P::FileMismatch, P::Verified, true},
        {"file grown", [](PackageVerifyTest& t) { WriteBytes(t.m_patchDir + L"empty.cfg", "x"); }, maker, 7,
         P::FileMismatch, P::FileMismatch, true},
        {"replayed older package", nullptr, maker, 8, P::WrongVersion, P::MissingManifest, false},
        {"package newer than announced", nullptr, maker, 6, P::WrongVersion, P::MissingManifest, false},
        {"extra unlisted DLL", [](PackageVerifyTest& t) { WriteBytes(t.m_patchDir + L"version.dll", "planted"); },
         maker, 7, P::FileMismatch, P::Verified, true},
        {"subfolders with files, one of them read-only",
         [](PackageVerifyTest& t) {
             // Parents are listed before their children. Windows can take a program's DLLs from a
             // folder named after it with .local added, so Upgrader.exe.local is more than clutter
             // beside the upgrader.
             MakeFolders(t.m_patchDir, {L"sub", L"sub\\inner", L"Upgrader.exe.local", L"empty"});
             WriteBytes(t.m_patchDir + L"sub\\inner\\version.dll", "planted");
             WriteBytes(t.m_patchDir + L"Upgrader.exe.local\\comctl32.dll", "planted");
             // The attribute sits on a folder two levels down, so the removal has to deal with
             // read-only items while it descends and not just at the top level.
             ASSERT_TRUE(SetFileAttributesW((t.m_patchDir + L"sub\\inner").c_str(), FILE_ATTRIBUTE_READONLY));
         },
         maker, 7, P::FileMismatch, P::Verified, true},
        {"subfolder beside an untrusted package",
         [&](PackageVerifyTest& t) {
             MakeFolders(t.m_patchDir, {L"sub"});
             // The helper returns a function, which is applied to the test at once. The subfolder
             // has to go here too, although there is no trusted manifest to say what belongs.
             remove(L"Upgrade.manifest.sig")(t);
         },
         maker, 7, P::BadSignature, P::MissingManifest, false},
        {"missing Upgrader.exe", remove(L"Upgrader.exe"), maker, 7, P::MissingUpgrader, P::MissingUpgrader, false},
        {"missing listed file", remove(L"empty.cfg"), maker, 7, P::FileMismatch, P::FileMismatch, true},
        {"signature by another key", copyFixture(L"other.sig", L"Upgrade.manifest.sig"), maker, 7, P::BadSignature,
         P::MissingManifest, false},
        {"launcher trusts another key", nullptr, &PackageVerifyTest::m_otherKey, 7, P::BadSignature, P::MissingManifest,
         false},
        {"tampered manifest", flipByte(L"Upgrade.manifest", 40), maker, 7, P::BadSignature, P::MissingManifest, false},
        {"tampered signature", flipByte(L"Upgrade.manifest.sig", 200), maker, 7, P::BadSignature, P::MissingManifest,
         false},
        {"short signature",
         [](PackageVerifyTest& t) {
             // A signature that is cut off gets the same answer as a wrong or missing one, and the
             // package goes with it.
             WriteBytes(t.m_patchDir + L"Upgrade.manifest.sig",
                        ReadBytes(t.m_patchDir + L"Upgrade.manifest.sig").substr(0, 383));
         },
         maker, 7, P::BadSignature, P::MissingManifest, false},
        {"missing signature", remove(L"Upgrade.manifest.sig"), maker, 7, P::BadSignature, P::MissingManifest, false},
        {"missing manifest", remove(L"Upgrade.manifest"), maker, 7, P::MissingManifest, P::MissingManifest, false},
        {"signed but malformed manifest",
         [&](PackageVerifyTest& t) {
             // Manifest and signature are exchanged together. With the manifest alone replaced the
             // answer would be BadSignature, because the text is judged for form once its
             // signature holds.
             copyFixture(L"bad.manifest", L"Upgrade.manifest")(t);
             copyFixture(L"bad.manifest.sig", L"Upgrade.manifest.sig")(t);
         },
         maker, 7, P::BadManifest, P::MissingManifest, false},
        {"launcher built without a key", nullptr, none, 7, P::NoPublicKey, P::NoPublicKey, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from a fresh copy, since the case before it changed the folder and
        // then had files removed from it.
        RemovePackage();
        MakePackage();
        if (c.change) c.change(*this);
        // Reading through a null member pointer is undefined, so the row without a key gets an
        // empty string instead.
        const std::string key = c.key ? this->*c.key : std::string();
        // The order matters: the fault has to be seen before the removal, which deletes the
        // evidence, and the third call shows what the removal left behind.
        EXPECT_EQ(VerifyPatchFolder(m_patchDir, SingleRootTrust(key), c.version), c.expected);
        EXPECT_TRUE(RemoveUnverifiedFiles(m_patchDir, SingleRootTrust(key), c.version));
        EXPECT_EQ(VerifyPatchFolder(m_patchDir, SingleRootTrust(key), c.version), c.afterRemoval);
        EXPECT_EQ(Exists(m_patchDir + L"Upgrader.exe"), c.upgraderKept);
        // A package is flat: no folder survives a removal.
        EXPECT_EQ(FolderNamesIn(m_patchDir), std::vector<std::wstring>{});
        // Recorded before the package is built again, as the yardstick for what the one-pass check
        // may leave.
        const std::vector<std::wstring> afterRemoval = FileNamesIn(m_patchDir);

        // The one-pass check a download uses answers and removes the same.
        RemovePackage();
        MakePackage();
        if (c.change) c.change(*this);
        // For a refused package the one-pass check reports the original reason, while the two-step
        // way finds an emptied folder. The replayed package gives WrongVersion here but
        // MissingManifest above. With a trusted manifest both ways end alike: the unlisted DLL
        // gives Verified either way.
        const bool untrusted = c.afterRemoval == P::MissingManifest || c.afterRemoval == P::NoPublicKey;
        EXPECT_EQ(CleanAndVerifyPatchFolder(m_patchDir, SingleRootTrust(key), c.version),
                  untrusted ? c.expected : c.afterRemoval);
        EXPECT_EQ(FileNamesIn(m_patchDir), afterRemoval);
        EXPECT_EQ(FolderNamesIn(m_patchDir), std::vector<std::wstring>{});
    }
}

TEST_F(PackageVerifyTest, KeysThatCannotBeImportedCountAsNoKey) {
    // A PEM that is well formed but holds a private key must not pass for a public one, although
    // the matching public key could be derived from it.
    const std::string privateKey = ReadBytes(kFixtures + L"maker.pem");
    for (const std::string& key :
         {std::string("not a key"), std::string("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"),
          privateKey}) {
        // The message shows no more than the first 40 characters, enough to tell the three inputs
        // apart without printing the whole key.
        EXPECT_EQ(VerifyPatchFolder(m_patchDir, SingleRootTrust(key), kPackageVersion), PackageCheck::NoPublicKey)
            << key.substr(0, 40);
    }
}

TEST_F(PackageVerifyTest, RemovalDeletesReadOnlyPlantedFilesAndLeavesAVerifiedFolder) {
    const std::wstring planted = m_patchDir + L"version.dll";
    WriteBytes(planted, "planted");
    // DeleteFileW refuses a read-only file, so a removal that merely called it would leave the
    // planted DLL and return false.
    ASSERT_TRUE(SetFileAttributesW(planted.c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_EQ(VerifyPatchFolder(m_patchDir, SingleRootTrust(m_makerKey), kPackageVersion), PackageCheck::FileMismatch);
    EXPECT_TRUE(RemoveUnverifiedFiles(m_patchDir, SingleRootTrust(m_makerKey), kPackageVersion));
    EXPECT_FALSE(Exists(planted));
    EXPECT_EQ(VerifyPatchFolder(m_patchDir, SingleRootTrust(m_makerKey), kPackageVersion), PackageCheck::Verified);
}

TEST_F(PackageVerifyTest, UpgraderFoundWhateverTheLetterCaseOnDisk) {
    // The rename changes letter case alone, while the signed manifest keeps its spelling. Matching
    // names by exact case would report the upgrader as missing and sweep the file as unlisted.
    ASSERT_TRUE(MoveFileW((m_patchDir + L"Upgrader.exe").c_str(), (m_patchDir + L"UPGRADER.EXE").c_str()));
    EXPECT_EQ(VerifyPatchFolder(m_patchDir, SingleRootTrust(m_makerKey), kPackageVersion), PackageCheck::Verified);
}

// The same package signed by a release key (release.sig) with a certificate from the maker, the
// other root or both (upgrade/CMakeLists.txt: serial 2, MIVORA, 2020-01-01 to 2040-01-01), judged by
// CryptoAPI under each set of roots and threshold a launcher may be built with.
TEST_F(PackageVerifyTest, CertifiedReleaseKeysAreJudgedByRootsThresholdProductSerialAndTime) {
    const auto maker = &PackageVerifyTest::m_makerKey;
    const auto other = &PackageVerifyTest::m_otherKey;
    struct Case {
        const char* what;
        const wchar_t* certificate;  // the fixture put in as Upgrade.cert; null: none
        const wchar_t* signature;    // the fixture put in as Upgrade.manifest.sig; null: the root's own
        // The roots in the order the launcher would hold them. A key may appear twice, which is
        // how the table shows that the threshold counts different roots.
        std::vector<const std::string PackageVerifyTest::*> roots;
        std::size_t threshold;
        const char* product;
        const char* clock;
        // The highest serial accepted so far, then a time in seconds since 1970; empty braces mean
        // no floor.
        CertificateFloor floor;
        PackageCheck expected;
    };
    // Well inside the certificate's window of 2020 to 2040, for the rows where time is not the
    // point.
    const char* inside = "2026-06-01T00:00:00Z";
    using P = PackageCheck;
    // The time rows behave as if the later of the machine's clock and the floor's time were used.
    // With the clock at the end of 2019, a floor time of 2030 falls inside the window and
    // verifies, while 2041 lies past its end and is refused. The fixture's serial 2 is revoked
    // under a floor of 3 and accepted under a floor of 2. The clock rows stand one second outside
    // either end of the window.
    const Case cases[] = {
        {"certified by the one root", L"maker.cert", L"release.sig", {maker}, 1, "MIVORA", inside, {}, P::Verified},
        {"certified by the second of two roots, k = 1",
         L"other.cert",
         L"release.sig",
         {maker, other},
         1,
         "MIVORA",
         inside,
         {},
         P::Verified},
        {"2 of 2 roots", L"maker-other.cert", L"release.sig", {maker, other}, 2, "MIVORA", inside, {}, P::Verified},
        {"one root signature short of 2",
         L"maker.cert",
         L"release.sig",
         {maker, other},
         2,
         "MIVORA",
         inside,
         {},
         P::BadCertificate},
        {"the one root listed twice, k = 2",
         L"maker.cert",
         L"release.sig",
         {maker, maker},
         2,
         "MIVORA",
         inside,
         {},
         P::BadCertificate},
        {"certified by a root the launcher lacks",
         L"other.cert",
         L"release.sig",
         {maker},
         1,
         "MIVORA",
         inside,
         {},
         P::BadCertificate},
        {"signed by a root directly, k = 2",
         nullptr,
         nullptr,
         {maker, other},
         2,
         "MIVORA",
         inside,
         {},
         P::BadSignature},
        {"signed by the second root directly, k = 1",
         nullptr,
         nullptr,
         {other, maker},
         1,
         "MIVORA",
         inside,
         {},
         P::Verified},
        {"expired",
         L"maker.cert",
         L"release.sig",
         {maker},
         1,
         "MIVORA",
         "2040-01-01T00:00:01Z",
         {},
         P::CertificateOutOfDate},
        {"not yet valid",
         L"maker.cert",
         L"release.sig",
         {maker},
         1,
         "MIVORA",
         "2019-12-31T23:59:59Z",
         {},
         P::CertificateOutOfDate},
        {"clock set back behind a certificate taken before",
         L"maker.cert",
         L"release.sig",
         {maker},
         1,
         "MIVORA",
         "2019-12-31T23:59:59Z",
         {2, 1893456000 /* 2030-01-01 */},
         P::Verified},
        {"clock set back, but that certificate came after this one expired",
         L"maker.cert",
         L"release.sig",
         {maker},
         1,
         "MIVORA",
         "2019-12-31T23:59:59Z",
         {2, 2240611200 /* 2041-01-01 */},
         P::CertificateOutOfDate},
        {"serial below the highest accepted",
         L"maker.cert",
         L"release.sig",
         {maker},
         1,
         "MIVORA",
         inside,
         {3, 0},
         P::CertificateRevoked},
        {"serial equal to the highest accepted",
         L"maker.cert",
         L"release.sig",
         {maker},
         1,
         "MIVORA",
         inside,
         {2, 0},
         P::Verified},
        {"another product", L"maker.cert", L"release.sig", {maker}, 1, "KORVEL", inside, {}, P::BadCertificate},
        {"release key does not match the certificate",
         L"maker.cert",
         nullptr,
         {maker},
         1,
         "MIVORA",
         inside,
         {},
         P::BadSignature},
        {"a manifest signature is no certificate",
         L"release.sig",
         L"release.sig",
         {maker},
         1,
         "MIVORA",
         inside,
         {},
         P::BadCertificate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PackageTrust trust;
        for (const auto root : c.roots) trust.rootKeysPem.push_back(this->*root);
        trust.threshold = c.threshold;
        trust.product = c.product;
        ASSERT_TRUE(ParseUtcTime(c.clock, trust.machineClock));
        trust.floor = c.floor;
        // The package is rebuilt for each of the two ways, because the one-pass check empties the
        // folder when it refuses.
        for (const bool oneCall : {false, true}) {
            RemovePackage();
            MakePackage();
            if (c.certificate) {
                ASSERT_TRUE(
                    CopyFileW((kFixtures + c.certificate).c_str(), (m_patchDir + L"Upgrade.cert").c_str(), FALSE));
            }
            if (c.signature) {
                ASSERT_TRUE(CopyFileW((kFixtures + c.signature).c_str(), (m_patchDir + L"Upgrade.manifest.sig").c_str(),
                                      FALSE));
            }
            PackageSigner signer;
            const PackageCheck check = oneCall ? CleanAndVerifyPatchFolder(m_patchDir, trust, kPackageVersion, &signer)
                                               : VerifyPatchFolder(m_patchDir, trust, kPackageVersion, &signer);
            EXPECT_EQ(check, c.expected);
            const std::size_t filesLeft = FileNamesIn(m_patchDir).size();
            if (c.expected == P::Verified) {
                // A package that verified without Upgrade.cert was signed by a root directly, and
                // the signer has to say so.
                EXPECT_EQ(signer.certified, c.certificate != nullptr);
                if (c.certificate) {
                    EXPECT_EQ(signer.certificate.serial, 2u);
                }
                // The five files of the plain package, plus Upgrade.cert where one was put in: the
                // sweep must not take the certificate for an unlisted file.
                EXPECT_EQ(filesLeft, c.certificate ? 6u : 5u);
            } else if (oneCall) {
                // Nothing of a package that cannot be trusted stays, the certificate included.
                EXPECT_EQ(filesLeft, 0u);
            }
        }
    }
}

// What an installation knows beside its roots: whether its serial floor could be read, and whether
// the folder is the package it recorded, whose certificate was judged inside its window then.
TEST_F(PackageVerifyTest, AnUnreadableFloorRefusesCertificatesAndARecordedPackageOutlivesItsWindow) {
    struct Case {
        const char* what;
        bool certified;
        const char* clock;
        bool floorReadable;
        // Excuses a certificate that has expired since the fetch, but not one whose window has yet
        // to begin, as the last row shows.
        bool fetchedInsideWindow;
        PackageCheck expected;
    };
    using P = PackageCheck;
    // The floor guards certificate serials, so failing to read it stops the certified package
    // while the root-signed one, which has no serial, still verifies.
    const Case cases[] = {
        {"certified, floor unreadable", true, "2026-06-01T00:00:00Z", false, false, P::FloorUnreadable},
        {"root-signed, floor unreadable", false, "2026-06-01T00:00:00Z", false, false, P::Verified},
        {"certified, expired since it was fetched", true, "2040-01-01T00:00:01Z", true, true, P::Verified},
        {"certified, expired, not the recorded package", true, "2040-01-01T00:00:01Z", true, false,
         P::CertificateOutOfDate},
        {"recorded package, but not yet valid", true, "2019-12-31T23:59:59Z", true, true, P::CertificateOutOfDate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PackageTrust trust = SingleRootTrust(m_makerKey);
        // Replaces the real clock that SingleRootTrust filled in, so the result does not depend on
        // the day the test runs.
        ASSERT_TRUE(ParseUtcTime(c.clock, trust.machineClock));
        trust.floorReadable = c.floorReadable;
        trust.fetchedInsideWindow = c.fetchedInsideWindow;
        RemovePackage();
        MakePackage();
        if (c.certified) {
            // Certificate and release signature go in as a pair: with Upgrade.cert present, the
            // maker's direct signature would no longer count.
            ASSERT_TRUE(CopyFileW((kFixtures + L"maker.cert").c_str(), (m_patchDir + L"Upgrade.cert").c_str(), FALSE));
            ASSERT_TRUE(
                CopyFileW((kFixtures + L"release.sig").c_str(), (m_patchDir + L"Upgrade.manifest.sig").c_str(), FALSE));
        }
        EXPECT_EQ(VerifyPatchFolder(m_patchDir, trust, kPackageVersion), c.expected);
    }
}

}  // namespace
}  // namespace mivora
