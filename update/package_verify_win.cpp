#include "update/package_verify.h"

#include <windows.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/crypto_win.h"
#include "platform/handle_win.h"
#include "platform/system_win.h"
#include "wire/manifest.h"

namespace mivora {
namespace {

constexpr std::size_t kSignatureBytes = 384;  // RSA-3072

// The UTF-8 spelling of a name found on disk, or empty when it has none: a name with a lone
// surrogate would come back as U+FFFD and could pose as another, listed name.
std::string StrictUtf8Name(const std::wstring& wide) {
    std::string text = WideToUtf8(wide);
    if (Utf8ToWide(text) != wide) return {};
    return text;
}

enum class ReadResult { Ok, Missing, TooLarge, Failed };

// Reads a small file whole; maxBytes + 1 bytes are asked for so that a longer file is noticed.
ReadResult ReadSmallFile(const std::wstring& path, std::size_t maxBytes, std::string& contents) {
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        const DWORD error = GetLastError();
        return (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) ? ReadResult::Missing
                                                                                : ReadResult::Failed;
    }
    std::string data(maxBytes + 1, '\0');
    std::size_t filled = 0;
    while (filled < data.size()) {
        DWORD got = 0;
        if (!ReadFile(file.get(), &data[filled], static_cast<DWORD>(data.size() - filled), &got, nullptr)) {
            return ReadResult::Failed;
        }
        if (got == 0) break;
        filled += got;
    }
    if (filled > maxBytes) return ReadResult::TooLarge;
    data.resize(filled);
    contents = std::move(data);
    return ReadResult::Ok;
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
    return SameFileName(name, kManifestFileName) || SameFileName(name, kSignatureFileName);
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
};

PackageCheck LoadTrustedManifest(const std::wstring& patchDir, const std::string& publicKeyPem,
                                 uint32_t expectedVersion, TrustedPackage& package) {
    if (publicKeyPem.empty()) return PackageCheck::NoPublicKey;
    if (!AcquireVerifyProvider(package.provider)) return PackageCheck::BadSignature;
    CryptKey key;
    if (!ImportPemPublicKey(package.provider.get(), publicKeyPem, key)) return PackageCheck::NoPublicKey;

    std::string text;
    switch (ReadSmallFile(patchDir + Utf8ToWide(kManifestFileName), kMaxManifestBytes, text)) {
        case ReadResult::Ok: break;
        case ReadResult::Missing:
        case ReadResult::Failed: return PackageCheck::MissingManifest;
        case ReadResult::TooLarge: return PackageCheck::BadManifest;
    }
    std::string signature;
    if (ReadSmallFile(patchDir + Utf8ToWide(kSignatureFileName), kSignatureBytes, signature) != ReadResult::Ok ||
        signature.size() != kSignatureBytes) {
        return PackageCheck::BadSignature;
    }
    // The signature comes first: until it holds, the manifest is text from anybody on the network.
    if (!VerifyRsaSha256Signature(package.provider.get(), key.get(), text, signature)) {
        return PackageCheck::BadSignature;
    }
    if (!ParseManifest(text, package.manifest, nullptr)) return PackageCheck::BadManifest;
    if (package.manifest.version != expectedVersion) return PackageCheck::WrongVersion;
    return PackageCheck::Verified;
}

bool FileMatches(HCRYPTPROV provider, const std::wstring& path, const ManifestEntry& entry) {
    Sha256Digest digest{};
    uint64_t size = 0;
    return Sha256File(provider, path, digest, size) && size == entry.size && digest == entry.sha256;
}

// A listed, matching file of a trusted package, or the manifest or its signature; null package
// means nothing is trusted. `matched` receives the manifest entry of a matching listed file.
bool IsVouchedFor(const TrustedPackage* package, const std::wstring& patchDir, const std::wstring& name,
                  const ManifestEntry** matched = nullptr) {
    if (!package) return false;
    const std::string utf8 = StrictUtf8Name(name);
    if (utf8.empty()) return false;
    if (IsPackageFileName(utf8)) return true;
    const ManifestEntry* entry = FindListedEntry(package->manifest, utf8);
    if (!entry || !FileMatches(package->provider.get(), patchDir + name, *entry)) return false;
    if (matched) *matched = entry;
    return true;
}

bool DeleteFileEvenIfReadOnly(const std::wstring& path) {
    if (DeleteFileW(path.c_str())) return true;
    return SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL) && DeleteFileW(path.c_str());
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

PackageCheck VerifyPatchFolder(const std::wstring& patchDir, const std::string& publicKeyPem,
                               uint32_t expectedVersion) {
    TrustedPackage package;
    const PackageCheck trust = LoadTrustedManifest(patchDir, publicKeyPem, expectedVersion, package);
    if (trust != PackageCheck::Verified) return trust;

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
        if (!FileMatches(package.provider.get(), patchDir + Utf8ToWide(entry.name), entry)) {
            return PackageCheck::FileMismatch;
        }
    }
    return PackageCheck::Verified;
}

bool RemoveUnverifiedFiles(const std::wstring& patchDir, const std::string& publicKeyPem, uint32_t expectedVersion) {
    TrustedPackage package;
    const bool trusted =
        LoadTrustedManifest(patchDir, publicKeyPem, expectedVersion, package) == PackageCheck::Verified;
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

PackageCheck CleanAndVerifyPatchFolder(const std::wstring& patchDir, const std::string& publicKeyPem,
                                       uint32_t expectedVersion) {
    TrustedPackage package;
    const PackageCheck trust = LoadTrustedManifest(patchDir, publicKeyPem, expectedVersion, package);
    const bool trusted = trust == PackageCheck::Verified;
    bool leftover = false;
    std::vector<const ManifestEntry*> present;
    for (const FolderEntry& entry : ListFolder(patchDir)) {
        if (entry.isDirectory) {
            if (!RemoveFolderTree(patchDir + entry.name)) leftover = true;
            continue;
        }
        const ManifestEntry* matched = nullptr;
        if (IsVouchedFor(trusted ? &package : nullptr, patchDir, entry.name, &matched)) {
            if (matched) present.push_back(matched);
            continue;
        }
        if (!DeleteFileEvenIfReadOnly(patchDir + entry.name)) leftover = true;
    }
    if (!trusted) return trust;
    if (leftover) return PackageCheck::FileMismatch;
    auto isPresent = [&](const ManifestEntry& e) {
        return std::find(present.begin(), present.end(), &e) != present.end();
    };
    if (!isPresent(*FindEntry(package.manifest, kUpgraderFileName))) return PackageCheck::MissingUpgrader;
    for (const ManifestEntry& e : package.manifest.files) {
        if (!isPresent(e)) return PackageCheck::FileMismatch;
    }
    return PackageCheck::Verified;
}

PackageCheck LoadVerifiedManifest(const std::wstring& patchDir, const std::string& publicKeyPem,
                                  uint32_t expectedVersion, Manifest& manifest) {
    TrustedPackage package;
    const PackageCheck trust = LoadTrustedManifest(patchDir, publicKeyPem, expectedVersion, package);
    if (trust == PackageCheck::Verified) manifest = std::move(package.manifest);
    return trust;
}

}  // namespace mivora
