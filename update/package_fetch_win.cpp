#include "update/package_fetch_win.h"

#include <windows.h>

#include <memory>
#include <vector>

#include "ftp/transfer_plan.h"
#include "platform/crypto_win.h"
#include "platform/system_win.h"
#include "update/package_verify_win.h"
#include "wire/certificate.h"
#include "wire/manifest.h"

namespace mivora {
namespace {

// The most any head file is read to: the manifest's bound, the largest of the three. A longer
// file is cut one byte past it, which the check then refuses as too long.
constexpr uint32_t kMaxHeadFileBytes = kMaxManifestBytes;
static_assert(kMaxCertificateBytes <= kMaxHeadFileBytes, "a certificate must fit the head-file bound");

}  // namespace

PackageFetch FetchUpgradePackage(CFtpClient& ftp, const std::wstring& remoteDir, const std::wstring& patchDir,
                                 const PackageTrust& trust, uint32_t expectedVersion,
                                 const std::function<void(uint64_t)>& beforePackageFiles) {
    PackageFetch result;
    result.held = std::make_shared<HeldFiles>();
    // Only the last level is created, as a folder download does: the launcher's own folder exists.
    CreateDirectoryW(patchDir.c_str(), nullptr);
    // The head files come fresh from the server every time: an old manifest, or one cut short by a
    // broken download, must not pass for the new one, and one the server no longer has must not stay.
    // They are fetched by name, not found in a listing: under Wine a folder's listing costs more
    // per entry than fetching a small file does. One the server lacks (a package signed by a root
    // key comes without a certificate) stays absent, and the check below judges the package by
    // what came.
    for (const std::string_view head : kPackageHeadFileNames) {
        const std::wstring name = Utf8ToWide(head);
        DeleteFileEvenIfReadOnly(patchDir + name);  // absent is fine
        ftp.DownloadSmallFile(JoinRemotePath(remoteDir, name), patchDir + name, kMaxHeadFileBytes);
    }

    Manifest manifest{};
    result.manifestCheck = LoadVerifiedManifest(patchDir, trust, expectedVersion, manifest);
    // Until the manifest checks out nothing else of the server's folder is worth a byte.
    if (result.manifestCheck != PackageCheck::Verified) return result;

    // The signed manifest names every file and its size, so neither needs a listing either. Files
    // are fetched in the manifest's order; a listed file the server lacks fails the download, as
    // it failed a full download.
    CryptProvider provider;
    if (!AcquireVerifyProvider(provider)) return result;
    std::vector<CFtpClient::ListedFile> toFetch;
    for (const ManifestEntry& entry : manifest.files) {
        const std::wstring name = Utf8ToWide(entry.name);
        if (FileMatchesEntry(provider.get(), patchDir + name, entry, result.held.get())) {
            ++result.filesKept;
        } else {
            // kMaxManifestFileSize keeps every size within 32 bits.
            toFetch.push_back({name, static_cast<uint32_t>(entry.size)});
        }
    }

    uint64_t bytesToFetch = 0;
    for (const CFtpClient::ListedFile& file : toFetch) bytesToFetch += file.size;
    if (beforePackageFiles) beforePackageFiles(bytesToFetch);
    result.complete = ftp.DownloadFiles(remoteDir, patchDir, toFetch) == TRUE;
    if (result.complete) result.filesFetched = toFetch.size();
    return result;
}

}  // namespace mivora
