#include "upgrade/download_win.h"

#include <algorithm>
#include <atomic>

#include "ftp/ftp_client.h"
#include "platform/sync_win.h"

namespace mivora {
namespace {

// How often the watcher looks: fine enough for the progress bar, which it also feeds.
constexpr DWORD kWatchPauseMs = 50;
// How long a run that may go on to another server waits, after the abort, for a thread it walks
// away from to let go of the file it was writing: the abort fails its WinINet calls, and the next
// server's download would otherwise find that file locked.
constexpr DWORD kLetGoMs = 2000;

// Shared by the watcher and the thread; whichever lets go last frees it. Everything the thread
// touches lives here, so that a thread left behind never reaches the launcher's own objects, which
// may be gone by the time a blocked WinINet call returns.
struct DownloadJob {
    explicit DownloadJob(const PackageDownloadRequest& r) : request(r) {}
    void Release() {
        if (--owners == 0) delete this;
    }

    std::atomic<int> owners{2};
    const PackageDownloadRequest request;
    CFtpClient ftp;
    std::atomic<bool> loggedIn{false};
    std::atomic<bool> packageFiles{false};  // the manifest checked out; package files are next
    std::atomic<uint32_t> packageBytes{0};  // the listed bytes still to fetch (saturated)
    std::atomic<bool> localFileFailed{false};
    PackageDownload download;  // the thread's answer, written before `done` is set
    Event done;
};

unsigned __stdcall DownloadThreadProc(void* param) {
    auto* job = static_cast<DownloadJob*>(param);
    const PackageDownloadRequest& r = job->request;
    bool failed = true;
    if (job->ftp.Connect(r.server, r.user, r.password, r.port)) {
        job->loggedIn = true;
        job->download =
            FetchUpgradePackage(job->ftp, r.remoteDir, r.patchDir, r.trust, r.expectedVersion, [job](uint64_t bytes) {
                job->packageBytes = static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX));
                job->packageFiles = true;
            });
        failed = !job->download.complete;
    }
    if (failed) {
        // Read first: the reply is WinINet's state for this thread, and the error the last call's.
        job->download.error = ::GetLastError();
        job->download.serverReply = LastFtpReply();
        job->download.fileName = job->ftp.m_strFileName;
    }
    job->done.Set();
    job->Release();
    return 0;
}

}  // namespace

PackageDownload RunPackageDownload(const PackageDownloadRequest& request, HANDLE stop,
                                   const std::function<void(const PackageDownloadProgress&)>& onProgress,
                                   const TransferLimits& limits, RunBudget* run) {
    PackageDownload outcome;
    auto* job = new DownloadJob(request);
    const std::function<void(const std::wstring&)> show =
        request.showFileError ? request.showFileError : job->ftp.m_fnShowFileError;
    // Runs on the download's thread, under the client's seal: never once the caller has walked away.
    job->ftp.m_fnShowFileError = [job, show](const std::wstring& text) {
        const DWORD error = ::GetLastError();
        job->localFileFailed = true;
        if (job->request.onLocalFileError) job->request.onLocalFileError(job->ftp.m_strFileName, error, text);
        if (show) show(text);
    };
    TransferWatch watch(GetTickCount(), limits);
    if (run) watch.JoinRun(*run);
    // The thread's owner is this call; it joins the thread when it finished, and otherwise leaves
    // it on purpose (see the file's comment).
    Thread thread;
    if (!thread.Start(&DownloadThreadProc, job)) {
        job->Release();
        job->Release();
        return outcome;
    }
    const HANDLE waits[] = {job->done.get(), stop};
    bool finished = false;
    TransferBound bound = TransferBound::None;
    for (;;) {
        const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, kWatchPauseMs);
        if (woke == WAIT_OBJECT_0) {
            finished = true;
            break;
        }
        if (woke == WAIT_OBJECT_0 + 1) break;
        const bool packageFiles = job->packageFiles;
        if (packageFiles) watch.SetPackageBytes(job->packageBytes);
        bound =
            watch.Judge(GetTickCount(), job->ftp.m_bConnected, job->ftp.m_nLastActivityMs, job->ftp.m_nBytesReceived);
        if (bound != TransferBound::None) break;
        if (packageFiles && onProgress) {
            PackageDownloadProgress progress;
            progress.fileOpen = job->ftp.m_pConnection.load() != nullptr && job->ftp.m_pFile.load() != nullptr;
            progress.bytesDone = job->ftp.m_nBytesDone;
            progress.fileSize = job->ftp.m_nFileSize;
            onProgress(progress);
        }
    }
    // Read before the thread is joined or walked away from, as the watch last saw it.
    const bool loggedIn = job->loggedIn;
    if (run) {
        if (job->packageFiles) watch.SetPackageBytes(job->packageBytes);
        watch.EndStage(*run);
    }
    if (finished) {
        thread.Join();
        outcome = job->download;
    } else {
        // Sealed first: a file being moved into place (or a box being shown) finishes, and none
        // follows, so the folder the caller judges next holds nothing the thread adds later.
        // Then the session is closed, which makes the calls that can fail fail; the thread is
        // left to end when it can, or never.
        job->ftp.Seal();
        job->ftp.Abort();
        // Only a limit ends a stage that another server may follow: a closed window ends the run,
        // and a backstop leaves it no time.
        if (run && bound != TransferBound::None && bound != TransferBound::Backstop && job->ftp.m_bWritingFile) {
            WaitForSingleObject(job->done.get(), kLetGoMs);
        }
        outcome.fileHeldBehind = job->ftp.m_bWritingFile;
    }
    outcome.finished = finished;
    outcome.bound = bound;
    outcome.loggedIn = loggedIn;
    // Told only under the client's seal: nothing sets it once the thread was walked away from.
    outcome.localFileFailed = job->localFileFailed;
    job->Release();
    return outcome;
}

}  // namespace mivora
