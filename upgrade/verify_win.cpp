#include "upgrade/verify_win.h"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/crypto_win.h"
#include "platform/file_win.h"
#include "platform/handle_win.h"
#include "platform/system_win.h"
#include "upgrade/held_files_win.h"
#include "wire/certificate.h"
#include "wire/manifest.h"
#include "wire/trust.h"

namespace mivora {
namespace {

// The UTF-8 spelling of a name found on disk, or empty when it has none: a name with a lone
// surrogate would come back as U+FFFD and could pose as another, listed name.
std::string StrictUtf8Name(const std::wstring& wide) {
    std::string text = WideToUtf8(wide);
    if (Utf8ToWide(text) != wide) return {};
    return text;
}

// The manifest's entry for a name found on disk. Such a name is nearly always spelt as listed,
// which a binary search finds, since the manifest is sorted by bytes and no two of its names differ
// only in letter case; FindEntry's scan of the whole list, once per file, grew with the square of
// the file count. Other spellings still go to FindEntry.
const ManifestEntry* FindListedEntry(const Manifest& manifest, std::string_view name) {
    const auto spelt = std::lower_bound(
        manifest.files.begin(), manifest.files.end(), name,
        [](const ManifestEntry& entry, std::string_view wanted) { return std::string_view(entry.name) < wanted; });
    if (spelt != manifest.files.end() && spelt->name == name) return &*spelt;
    return FindEntry(manifest, name);
}

bool IsPackageFileName(std::string_view name) {
    for (const std::string_view head : kPackageHeadFileNames) {
        if (SameFileName(name, head)) return true;
    }
    return false;
}

struct FolderEntry {
    std::wstring name;
    bool isDirectory;
};

// Every entry of the folder but "." and "..". An empty list for a folder that cannot be read.
std::vector<FolderEntry> ListFolder(const std::wstring& patchDir) {
    std::vector<FolderEntry> entries;
    WIN32_FIND_DATAW found{};
    FindHandle find(FindFirstFileW((patchDir + L"*").c_str(), &found));
    if (!find) return entries;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        entries.push_back({name, (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    } while (FindNextFileW(find.get(), &found));
    return entries;
}

// Crypto state and manifest of a package whose signature and version checked out.
struct TrustedPackage {
    CryptProvider provider;
    Manifest manifest{};
    PackageSigner signer;
};

// The roots as the trust procedure numbers them (0 to n - 1), then the certificate's release key.
// CryptoAPI tells no failure from a mismatch, so no check here ever answers Failed.
class CryptoApiChecker final : public SignatureChecker {
public:
    CryptoApiChecker(HCRYPTPROV provider, const std::vector<CryptKey>& roots) : m_provider(provider), m_roots(roots) {}

    SignatureResult Verify(TrustKey key, std::string_view message, std::string_view signature) override {
        const HCRYPTKEY publicKey = key < m_roots.size() ? m_roots[key].get() : m_releaseKey.get();
        return VerifyRsaSha256Signature(m_provider, publicKey, message, signature) ? SignatureResult::Valid
                                                                                   : SignatureResult::Invalid;
    }
    bool ImportReleaseKey(const std::vector<uint8_t>& der, TrustKey& key) override {
        if (!ImportDerPublicKey(m_provider, der.data(), der.size(), m_releaseKey)) return false;
        key = m_roots.size();
        return true;
    }
    // Compared as CryptoAPI exports them: two PEM texts of one key may differ in their line breaks.
    bool SameKey(TrustKey a, TrustKey b) override {
        if (a == b) return true;
        if (a >= m_roots.size() || b >= m_roots.size()) return false;
        const std::vector<BYTE> first = PublicBlob(m_roots[a].get());
        return !first.empty() && first == PublicBlob(m_roots[b].get());
    }

private:
    // Empty for a key CryptoAPI will not export.
    static std::vector<BYTE> PublicBlob(HCRYPTKEY key) {
        DWORD length = 0;
        if (!CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &length)) return {};
        std::vector<BYTE> blob(length);
        if (!CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &length)) return {};
        blob.resize(length);
        return blob;
    }

    HCRYPTPROV m_provider;
    const std::vector<CryptKey>& m_roots;
    CryptKey m_releaseKey;
};

// What judged a trusted manifest, kept (JudgeManifest) for a file that travels beside it under the
// same signer: the roots, the checker that holds the release key, and the key that signed.
struct ManifestJudge {
    std::vector<CryptKey> roots;
    std::unique_ptr<CryptoApiChecker> checker;
    TrustKey signer = 0;
};

PackageCheck LoadTrustedManifest(const std::wstring& patchDir, const PackageTrust& trust, uint32_t expectedVersion,
                                 TrustedPackage& package, ManifestJudge* keep = nullptr) {
    if (trust.rootKeysPem.empty()) return PackageCheck::NoPublicKey;
    if (!AcquireVerifyProvider(package.provider)) return PackageCheck::BadSignature;
    std::vector<CryptKey> ownRoots;
    std::vector<CryptKey>& roots = keep ? keep->roots : ownRoots;
    roots.resize(trust.rootKeysPem.size());
    for (std::size_t i = 0; i < roots.size(); ++i) {
        if (!ImportPemPublicKey(package.provider.get(), trust.rootKeysPem[i], roots[i])) {
            return PackageCheck::NoPublicKey;
        }
    }

    std::string text;
    switch (ReadSmallFile(patchDir + Utf8ToWide(kManifestFileName), kMaxManifestBytes, text)) {
        case SmallFileRead::Ok: break;
        case SmallFileRead::Missing:
        case SmallFileRead::Failed: return PackageCheck::MissingManifest;
        case SmallFileRead::TooLarge: return PackageCheck::BadManifest;
    }
    std::string signature;
    if (ReadSmallFile(patchDir + Utf8ToWide(kSignatureFileName), kSignatureBytes, signature) != SmallFileRead::Ok) {
        return PackageCheck::BadSignature;
    }
    SignedFiles files{text, signature, CertificatePresence::Absent, {}};
    std::string certificateText;
    switch (ReadSmallFile(patchDir + Utf8ToWide(kCertificateFileName), kMaxCertificateBytes, certificateText)) {
        case SmallFileRead::Missing: break;  // signed the old way, directly by a root
        case SmallFileRead::Ok:
            files.certificatePresence = CertificatePresence::Read;
            files.certificate = certificateText;
            break;
        case SmallFileRead::TooLarge:
        case SmallFileRead::Failed: files.certificatePresence = CertificatePresence::Unreadable; break;
    }

    auto checker = std::make_unique<CryptoApiChecker>(package.provider.get(), roots);
    const TrustPolicy policy{
        roots.size(),        trust.threshold,          trust.product, trust.machineClock, trust.floor,
        trust.floorReadable, trust.fetchedInsideWindow};
    TrustVerdict verdict = JudgeSignedFiles(files, policy, expectedVersion, *checker);
    if (verdict.Accepted() && keep) {
        keep->checker = std::move(checker);
        keep->signer = verdict.signer;
    }
    package.manifest = std::move(verdict.manifest);
    package.signer.certified = verdict.certified;
    package.signer.certificate = std::move(verdict.certificate);
    return PackageCheckOf(verdict.rule);
}

// A listed, matching file of a trusted package, or the manifest or its signature; null package
// means nothing is trusted. `matched` receives the manifest entry of a matching listed file.
bool IsVouchedFor(const TrustedPackage* package, const std::wstring& patchDir, const std::wstring& name,
                  const ManifestEntry** matched = nullptr, HeldFiles* held = nullptr) {
    if (!package) return false;
    const std::string utf8 = StrictUtf8Name(name);
    if (utf8.empty()) return false;
    if (IsPackageFileName(utf8)) return true;
    const ManifestEntry* entry = FindListedEntry(package->manifest, utf8);
    if (!entry || !FileMatchesEntry(package->provider.get(), patchDir + name, *entry, held)) return false;
    if (matched) *matched = entry;
    return true;
}

// Removes a folder and everything in it. A link (junction, symbolic link) is removed itself, never
// followed: the launcher runs elevated, and a link planted in Patch must not make it delete what
// the link points at. False when anything is left.
bool RemoveFolderTree(const std::wstring& folder, int depth = 0) {
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT) && depth < 64) {
        const std::wstring prefix = folder + L"\\";
        std::vector<std::pair<std::wstring, DWORD>> entries;
        WIN32_FIND_DATAW found{};
        FindHandle find(FindFirstFileW((prefix + L"*").c_str(), &found));
        if (find) {
            do {
                const std::wstring name = found.cFileName;
                if (name != L"." && name != L"..") entries.emplace_back(prefix + name, found.dwFileAttributes);
            } while (FindNextFileW(find.get(), &found));
        }
        for (const auto& [path, entryAttributes] : entries) {
            if (entryAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveFolderTree(path, depth + 1);
            } else {
                DeleteFileEvenIfReadOnly(path);
            }
        }
    }
    if (RemoveDirectoryW(folder.c_str())) return true;
    return SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_NORMAL) && RemoveDirectoryW(folder.c_str());
}

}  // namespace

int64_t MachineClockSeconds() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // FILETIME counts 100 ns from 1601-01-01; 11644473600 seconds lie between that and 1970.
    return static_cast<int64_t>(ticks / 10000000u) - 11644473600;
}

PackageTrust SingleRootTrust(const std::string& publicKeyPem) {
    PackageTrust trust;
    if (!publicKeyPem.empty()) trust.rootKeysPem.push_back(publicKeyPem);
    trust.product = "MIVORA";
    trust.machineClock = MachineClockSeconds();
    return trust;
}

PackageCheck VerifyPatchFolder(const std::wstring& patchDir, const PackageTrust& trust, uint32_t expectedVersion,
                               PackageSigner* signer, HeldFiles* held, Manifest* trusted) {
    TrustedPackage package;
    const PackageCheck loaded = LoadTrustedManifest(patchDir, trust, expectedVersion, package);
    if (loaded != PackageCheck::Verified) return loaded;
    if (trusted) *trusted = package.manifest;

    // Nothing unlisted may lie beside the upgrader: it may load a DLL from its own folder, or from
    // a subfolder (an "Upgrader.exe.local" folder redirects its DLLs; private assemblies live in
    // folders of their own).
    for (const FolderEntry& entry : ListFolder(patchDir)) {
        if (entry.isDirectory) return PackageCheck::FileMismatch;
        const std::string utf8 = StrictUtf8Name(entry.name);
        if (utf8.empty()) return PackageCheck::FileMismatch;
        if (!IsPackageFileName(utf8) && !FindListedEntry(package.manifest, utf8)) return PackageCheck::FileMismatch;
    }

    const ManifestEntry* upgrader = FindEntry(package.manifest, kUpgraderFileName);
    const DWORD attributes = GetFileAttributesW((patchDir + Utf8ToWide(upgrader->name)).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return PackageCheck::MissingUpgrader;
    }
    for (const ManifestEntry& entry : package.manifest.files) {
        if (!FileMatchesEntry(package.provider.get(), patchDir + Utf8ToWide(entry.name), entry, held)) {
            return PackageCheck::FileMismatch;
        }
    }
    if (signer) *signer = package.signer;
    return PackageCheck::Verified;
}

bool RemoveUnverifiedFiles(const std::wstring& patchDir, const PackageTrust& trust, uint32_t expectedVersion) {
    TrustedPackage package;
    const bool trusted = LoadTrustedManifest(patchDir, trust, expectedVersion, package) == PackageCheck::Verified;
    bool allRemoved = true;
    // The list is taken first: deleting while FindNextFileW walks the folder may skip entries.
    for (const FolderEntry& entry : ListFolder(patchDir)) {
        if (entry.isDirectory) {
            if (!RemoveFolderTree(patchDir + entry.name)) allRemoved = false;
            continue;
        }
        if (IsVouchedFor(trusted ? &package : nullptr, patchDir, entry.name)) continue;
        if (!DeleteFileEvenIfReadOnly(patchDir + entry.name)) allRemoved = false;
    }
    return allRemoved;
}

PackageCheck CleanAndVerifyPatchFolder(const std::wstring& patchDir, const PackageTrust& trust,
                                       uint32_t expectedVersion, PackageSigner* signer, HeldFiles* held,
                                       Manifest* trustedManifest) {
    TrustedPackage package;
    const PackageCheck loaded = LoadTrustedManifest(patchDir, trust, expectedVersion, package);
    const bool trusted = loaded == PackageCheck::Verified;
    if (trusted && trustedManifest) *trustedManifest = package.manifest;
    bool leftover = false;
    std::vector<const ManifestEntry*> present;
    for (const FolderEntry& entry : ListFolder(patchDir)) {
        if (entry.isDirectory) {
            if (!RemoveFolderTree(patchDir + entry.name)) leftover = true;
            continue;
        }
        const ManifestEntry* matched = nullptr;
        if (IsVouchedFor(trusted ? &package : nullptr, patchDir, entry.name, &matched, held)) {
            if (matched) present.push_back(matched);
            continue;
        }
        if (!DeleteFileEvenIfReadOnly(patchDir + entry.name)) leftover = true;
    }
    if (!trusted) return loaded;
    if (leftover) return PackageCheck::FileMismatch;
    auto isPresent = [&](const ManifestEntry& e) {
        return std::find(present.begin(), present.end(), &e) != present.end();
    };
    if (!isPresent(*FindEntry(package.manifest, kUpgraderFileName))) return PackageCheck::MissingUpgrader;
    for (const ManifestEntry& e : package.manifest.files) {
        if (!isPresent(e)) return PackageCheck::FileMismatch;
    }
    if (signer) *signer = package.signer;
    return PackageCheck::Verified;
}

struct JudgedManifest::State {
    TrustedPackage package;
    ManifestJudge judge;
};

JudgedManifest::JudgedManifest() = default;
JudgedManifest::~JudgedManifest() = default;

bool JudgedManifest::SignedBySameKey(std::string_view text, std::string_view signature) const {
    if (!m_state || !m_state->judge.checker) return false;
    return signature.size() == kSignatureBytes &&
           m_state->judge.checker->Verify(m_state->judge.signer, text, signature) == SignatureResult::Valid;
}

PackageCheck JudgeManifest(const std::wstring& patchDir, const PackageTrust& trust, uint32_t expectedVersion,
                           JudgedManifest& judged) {
    auto state = std::make_unique<JudgedManifest::State>();
    const PackageCheck loaded = LoadTrustedManifest(patchDir, trust, expectedVersion, state->package, &state->judge);
    judged.m_files = loaded == PackageCheck::Verified ? std::move(state->package.manifest) : Manifest{};
    judged.m_state = loaded == PackageCheck::Verified ? std::move(state) : nullptr;
    return loaded;
}

PackageCheck LoadVerifiedManifest(const std::wstring& patchDir, const PackageTrust& trust, uint32_t expectedVersion,
                                  Manifest& manifest) {
    TrustedPackage package;
    const PackageCheck loaded = LoadTrustedManifest(patchDir, trust, expectedVersion, package);
    if (loaded == PackageCheck::Verified) manifest = std::move(package.manifest);
    return loaded;
}

}  // namespace mivora
