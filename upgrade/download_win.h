// The update stage's FTP work (login and FetchUpgradePackage) on a thread of its own, watched by
// the caller against the limits of ftp/transfer_bounds.h. WinINet under Wine ends none of its
// waits reliably (a connect, a reply that never comes, a read of a silent data connection), so the
// caller keeps the limits itself and, when one passes, walks away from the thread: it seals the
// client (nothing the thread does afterwards puts a file in Patch\ or shows a box), closes the
// WinINet session (which unblocks what it can) and leaves. The thread owns, with the caller, the
// one object it uses, and frees it when it ends last; if it never ends, the process ends around it
// once the main program has been started.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "ftp/transfer_bounds.h"
#include "upgrade/download.h"
#include "upgrade/fetch_win.h"
#include "upgrade/package_check.h"

namespace mivora {

struct PackageDownloadRequest {
    std::wstring server;  // dotted address
    uint16_t port = 0;
    std::wstring user;
    std::wstring password;
    std::wstring remoteDir;
    std::wstring patchDir;
    PackageTrust trust;
    uint32_t expectedVersion = 0;
    // The FTP client's local file-error box; empty: its own default.
    std::function<void(const std::wstring&)> showFileError;
    // Told of a file that could not be written here (the file, the system's error, the box's text),
    // on the download's thread, before the box; never after the download was walked away from.
    std::function<void(const std::wstring&, DWORD, const std::wstring&)> onLocalFileError;
};

// What the watcher sees of a package file being fetched (the FTP client's per-file counters).
struct PackageDownloadProgress {
    bool fileOpen = false;
    uint32_t bytesDone = 0;
    uint32_t fileSize = 0;
};

// Runs the download and returns when it has finished, `stop` (an event) is set, or a limit passed.
// `onProgress` runs on the caller's thread every few tens of milliseconds once the package files
// are being fetched (after the manifest checked out), never after this returns. With `run`, the
// backstop is that run's (RunBudget), begun by its first download: one on another mirror goes on
// with what is left of it.
PackageDownload RunPackageDownload(const PackageDownloadRequest& request, HANDLE stop,
                                   const std::function<void(const PackageDownloadProgress&)>& onProgress,
                                   const TransferLimits& limits = TransferLimits(), RunBudget* run = nullptr);

}  // namespace mivora
