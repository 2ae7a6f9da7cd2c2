#include "update/package_fetch_win.h"

#include <windows.h>

#include <vector>

#include "platform/crypto_win.h"
#include "platform/system_win.h"
#include "update/package_fetch.h"

namespace mivora {
namespace {

std::vector<std::wstring> NamesOf(const std::vector<CFtpClient::ListedFile>& listing) {
    std::vector<std::wstring> names;
    names.reserve(listing.size());
    for (const CFtpClient::ListedFile& file : listing) names.push_back(file.name);
    return names;
}

std::vector<CFtpClient::ListedFile> Pick(const std::vector<CFtpClient::ListedFile>& listing,
                                         const std::vector<std::size_t>& positions) {
    std::vector<CFtpClient::ListedFile> picked;
    picked.reserve(positions.size());
    for (const std::size_t i : positions) picked.push_back(listing[i]);
    return picked;
}

void DeleteIfPresent(const std::wstring& path) {
    if (DeleteFileW(path.c_str())) return;
    if (SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL)) DeleteFileW(path.c_str());
}

}  // namespace

bool LocalFileMatches(HCRYPTPROV provider, const std::wstring& path, const ManifestEntry& entry) {
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &attributes)) return false;
    if (attributes.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
    const uint64_t onDisk = (static_cast<uint64_t>(attributes.nFileSizeHigh) << 32) | attributes.nFileSizeLow;
    if (onDisk != entry.size) return false;
    Sha256Digest digest{};
    uint64_t hashed = 0;
    return Sha256File(provider, path, digest, hashed) && hashed == entry.size && digest == entry.sha256;
}

PackageFetch FetchUpgradePackage(CFtpClient& ftp, const std::wstring& remoteDir, const std::wstring& patchDir,
                                 const PackageTrust& trust, uint32_t expectedVersion,
                                 const std::function<void()>& beforePackageFiles) {
    PackageFetch result;
    std::vector<CFtpClient::ListedFile> listing;
    if (!ftp.ListDirectory(remoteDir, listing)) return result;
    const std::vector<std::wstring> names = NamesOf(listing);

    // The head files come fresh from the server every time: an old manifest, or one cut short by a
    // broken download, must not pass for the new one, and one the server no longer has must not stay.
    for (const std::string_view head : kPackageHeadFileNames) DeleteIfPresent(patchDir + Utf8ToWide(head));
    if (!ftp.DownloadFiles(remoteDir, patchDir, Pick(listing, HeadFilesListed(names)))) return result;

    Manifest manifest{};
    result.manifestCheck = LoadVerifiedManifest(patchDir, trust, expectedVersion, manifest);
    // Until the manifest checks out nothing else of the server's folder is worth a byte.
    if (result.manifestCheck != PackageCheck::Verified) return result;

    CryptProvider provider;
    if (!AcquireVerifyProvider(provider)) return result;
    std::vector<std::size_t> toFetch;
    const bool onServer = PackageFilesToFetch(
        names, manifest,
        [&](const ManifestEntry& entry) {
            return LocalFileMatches(provider.get(), patchDir + Utf8ToWide(entry.name), entry);
        },
        toFetch, result.filesKept);
    if (!onServer) return result;

    if (beforePackageFiles) beforePackageFiles();
    result.complete = ftp.DownloadFiles(remoteDir, patchDir, Pick(listing, toFetch)) == TRUE;
    if (result.complete) result.filesFetched = toFetch.size();
    return result;
}

}  // namespace mivora
