// One download of an upgrade package as the road hands it over: the login, the fetch
// (upgrade/fetch_win.h) and the watch over both (upgrade/download_win.h) fill it, and the workflow
// and its journal read it as it is. Plain data, so that the rules over it are tested on every
// preset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ftp/transfer_bounds.h"
#include "upgrade/package_check.h"

namespace mivora {

class HeldFiles;  // upgrade/held_files_win.h

// How a file the folder lacked came, or was to come: as a delta (what) or whole (why).
struct FetchRoute {
    std::string name;
    bool delta = false;
    std::string reason;
};

struct PackageDownload {
    // The watch (RunPackageDownload).
    bool loggedIn = false;                      // the login succeeded (before a limit passed, if one did)
    bool finished = false;                      // the thread gave its answer: what follows
    TransferBound bound = TransferBound::None;  // the limit that passed first; None when none did
    bool localFileFailed = false;               // a file could not be written here (full disk, no rights, in use)
    // Walked away from while the thread held a file open under its partial path, and still holding
    // it after the abort: no download of this run can write that file until the thread ends.
    bool fileHeldBehind = false;

    // The fetch (FetchUpgradePackage); as initialised when the thread did not finish.
    PackageCheck manifestCheck = PackageCheck::MissingManifest;  // of the head files just fetched
    bool complete = false;            // every file the package lacked arrived: made from a delta, or fetched whole
    std::size_t filesKept = 0;        // listed files already matching in the folder
    std::size_t filesFetched = 0;     // listed files fetched whole (head files not counted)
    std::size_t filesByDelta = 0;     // listed files made from a delta and the copy here
    std::vector<FetchRoute> routes;   // one per file the folder lacked
    std::shared_ptr<HeldFiles> held;  // the kept files, unchangeable while held

    // When the thread finished with a failed login or an incomplete fetch: the system's or WinINet's
    // error, the FTP server's last reply and the file being fetched, read on that thread (WinINet
    // keeps the last reply per thread).
    uint32_t error = 0;
    std::string serverReply;
    std::wstring fileName;
};

}  // namespace mivora
