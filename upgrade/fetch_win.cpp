#include "upgrade/fetch_win.h"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ftp/transfer_plan.h"
#include "platform/crypto_win.h"
#include "platform/file_win.h"
#include "platform/handle_win.h"
#include "platform/system_win.h"
#include "upgrade/delta_fetch_win.h"
#include "upgrade/plan.h"
#include "upgrade/verify_win.h"
#include "wire/certificate.h"
#include "wire/delta_index.h"
#include "wire/manifest.h"

namespace mivora {
namespace {

// The most any head file is read to: the manifest's bound, the largest of the three. A longer
// file is cut one byte past it, which the check then refuses as too long.
constexpr uint32_t kMaxHeadFileBytes = kMaxManifestBytes;
static_assert(kMaxCertificateBytes <= kMaxHeadFileBytes, "a certificate must fit the head-file bound");

// The delta index beside the package, fetched into deltaDir and judged: signed by the key that signed
// the manifest (the judgement handed on, not made again), canonical, and true to that manifest.
// False, with why, when there is none to use; a server without one is the usual case.
bool LoadDeltaIndex(CFtpClient& ftp, const std::wstring& remoteDir, const std::wstring& deltaDir,
                    const JudgedManifest& judged, DeltaIndex& index, std::string& reason) {
    CreateDirectoryW(deltaDir.c_str(), nullptr);  // may exist
    const std::wstring indexName = Utf8ToWide(kDeltaIndexFileName);
    const std::wstring signatureName = Utf8ToWide(kDeltaIndexSignatureFileName);
    std::string text;
    std::string signature;
    bool fetched = true;
    for (const std::wstring& name : {indexName, signatureName}) {
        DeleteFileEvenIfReadOnly(deltaDir + name);
        if (fetched) {
            const uint32_t bound = name == indexName ? kMaxDeltaIndexBytes : kSignatureBytes;
            fetched = ftp.DownloadSmallFile(JoinRemotePath(remoteDir, name), deltaDir + name, bound) == TRUE;
        }
    }
    fetched = fetched && ReadSmallFile(deltaDir + indexName, kMaxDeltaIndexBytes, text) == SmallFileRead::Ok &&
              ReadSmallFile(deltaDir + signatureName, kSignatureBytes, signature) == SmallFileRead::Ok;
    DeleteFileW((deltaDir + indexName).c_str());
    DeleteFileW((deltaDir + signatureName).c_str());
    if (!fetched) {
        reason = "the server offers no delta index";
        return false;
    }
    if (!judged.SignedBySameKey(text, signature)) {
        reason = "the delta index is not signed by the manifest's signer";
        return false;
    }
    std::string why;
    if (!ParseDeltaIndex(text, index, &why) || !ValidateDeltaIndexFor(index, judged.Files(), &why)) {
        reason = "the delta index is refused: " + why;
        return false;
    }
    return true;
}

}  // namespace

PackageDownload FetchUpgradePackage(CFtpClient& ftp, const std::wstring& remoteDir, const std::wstring& patchDir,
                                    const PackageTrust& trust, uint32_t expectedVersion,
                                    const std::function<void(uint64_t)>& beforePackageFiles) {
    PackageDownload result;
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

    // The manifest is judged here once for the fetch; the delta index is judged by what judged it.
    // (The caller's check after the fetch judges the manifest again as the folder then holds it.)
    JudgedManifest judged;
    result.manifestCheck = JudgeManifest(patchDir, trust, expectedVersion, judged);
    const Manifest& manifest = judged.Files();
    // Until the manifest checks out nothing else of the server's folder is worth a byte.
    if (result.manifestCheck != PackageCheck::Verified) return result;

    // The signed manifest names every file and its size, so neither needs a listing either. Files
    // are fetched in the manifest's order; a listed file the server lacks fails the download, as
    // it failed a full download.
    CryptProvider provider;
    if (!AcquireVerifyProvider(provider)) return result;
    std::vector<CopyHere> here(manifest.files.size());
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        const ManifestEntry& entry = manifest.files[i];
        // A stale copy read here whole stays held with its hash: it may be a delta's base.
        if (FileMatchesEntry(provider.get(), patchDir + Utf8ToWide(entry.name), entry, result.held.get(), true)) {
            here[i].state = CopyHere::State::Matches;
        }
    }

    // A file whose older copy Patch holds may come as a delta against it (the plan says which);
    // every other, and every delta that fails, comes whole. A copy is looked at only as far as the
    // index makes it worth it, and a chosen base stays held until its delta is applied.
    const std::wstring deltaDir = PartialFolderOf(patchDir + Utf8ToWide(kDeltaIndexFileName)) + L"\\";
    DeltaIndex index;
    std::string noIndex;
    const bool indexed = LacksAny(manifest, here) && LoadDeltaIndex(ftp, remoteDir, deltaDir, judged, index, noIndex);
    std::vector<UniqueHandle> bases(manifest.files.size());
    for (std::size_t i = 0; indexed && i < manifest.files.size(); ++i) {
        const ManifestEntry& entry = manifest.files[i];
        if (here[i].state == CopyHere::State::Matches || !DeltaOffered(index, entry)) continue;
        LookAtBase(provider.get(), index, entry, patchDir + Utf8ToWide(entry.name), here[i], *result.held, bases[i]);
    }
    const FetchPlan fetchPlan = PlanFetch(manifest, here, indexed ? &index : nullptr, noIndex);
    result.filesKept = fetchPlan.kept;
    std::vector<PlannedDelta> planned;
    for (const FetchStep& step : fetchPlan.deltas) {
        const auto at = static_cast<std::size_t>(step.entry - manifest.files.data());
        PlannedDelta plan;
        plan.target = step.entry;
        plan.delta = step.delta;
        plan.base = std::move(bases[at]);
        planned.push_back(std::move(plan));
    }
    // The copies no delta starts from are let go: a whole file is to replace them.
    bases.clear();
    result.held->ReleaseStale();
    std::vector<const ManifestEntry*> whole;
    for (const FetchStep& step : fetchPlan.whole) {
        whole.push_back(step.entry);
        result.routes.push_back({step.entry->name, false, step.reason});
    }
    uint64_t bytesToFetch = fetchPlan.bytesToFetch;
    if (beforePackageFiles) beforePackageFiles(bytesToFetch);

    for (PlannedDelta& plan : planned) {
        const ManifestEntry& entry = *plan.target;
        const std::wstring deltaName = Utf8ToWide(plan.delta->deltaName);
        const std::wstring target = patchDir + Utf8ToWide(entry.name);
        const std::wstring out = PartialPathOf(target);
        std::string reason;
        // kMaxDeltaIndexBytes and the index's checks keep every delta's size within 32 bits.
        bool applied =
            ftp.DownloadFiles(remoteDir, deltaDir, {{deltaName, static_cast<uint32_t>(plan.delta->deltaSize)}}) == TRUE;
        if (!applied) {
            plan.base.reset();
            reason = "the delta " + plan.delta->deltaName + " could not be fetched";
        } else {
            applied = ApplyPlannedDelta(provider.get(), plan, deltaDir + deltaName, out, reason);
        }
        DeleteFileW((deltaDir + deltaName).c_str());
        DeleteFileW(PartialPathOf(deltaDir + deltaName).c_str());
        // Under the client's seal, like a fetched file: nothing enters the folder once the
        // download was walked away from.
        if (applied && !ftp.CommitOpenFile(plan.result.get(), target)) {
            plan.result.reset();
            DeleteFileW(out.c_str());
            applied = false;
            reason = "the new file could not be put in place";
        }
        if (applied) {
            // Held from its write on, so the check after the fetch need not read it again.
            HoldAppliedResult(plan, target, *result.held);
            ++result.filesByDelta;
            result.routes.push_back({entry.name, true,
                                     plan.delta->deltaName + ", " + std::to_string(plan.delta->deltaSize) +
                                         " bytes instead of " + std::to_string(entry.size)});
        } else {
            // The backstop grows by the whole file, which is fetched after all.
            bytesToFetch += entry.size;
            if (beforePackageFiles) beforePackageFiles(bytesToFetch);
            whole.push_back(&entry);
            result.routes.push_back({entry.name, false, reason});
        }
    }
    RemoveDirectoryW(PartialFolderOf(deltaDir + L"x").c_str());  // only when empty

    // In the manifest's order, the fallbacks among them.
    std::sort(whole.begin(), whole.end());
    std::vector<CFtpClient::ListedFile> toFetch;
    for (const ManifestEntry* entry : whole) {
        // kMaxManifestFileSize keeps every size within 32 bits.
        toFetch.push_back({Utf8ToWide(entry->name), static_cast<uint32_t>(entry->size)});
    }
    result.complete = ftp.DownloadFiles(remoteDir, patchDir, toFetch) == TRUE;
    if (result.complete) result.filesFetched = toFetch.size();
    return result;
}

}  // namespace mivora
