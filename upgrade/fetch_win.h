// The launcher's fetch of an upgrade package into the Patch folder: the head files
// (kPackageHeadFileNames) first and the manifest's check (signature, announced version), then only
// the files the manifest lists whose copy in the folder does not match its size and SHA-256. Every
// file is fetched by the name and size the signed manifest gives; the server's folder is never
// listed. The folder ends the same as after a full download: the signed files, byte for byte.
//
// A listed file that the folder holds in an older version may come as a delta against that copy,
// when the signed delta index beside the manifest offers one (upgrade/delta_fetch_win.h); anything
// that fails there falls back to the whole file. `routes` says which way each file came and why.
//
// A file that broke off is kept under its partial path, outside the folder (see PartialPathOf),
// and continued from where it broke at the next fetch of it; whole, it is moved into the folder
// and judged there like any other.
//
// It only fetches: removing what the manifest does not vouch for and the check of every byte stay
// with CleanAndVerifyPatchFolder, which the caller runs afterwards whatever this answered. The files
// it kept, and those it made from a delta, it holds (HeldFiles, upgrade/held_files_win.h), and
// hands them over for that check, so that a kept file is read once and a made one not again.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ftp/ftp_client.h"
#include "platform/crypto_win.h"
#include "upgrade/download.h"
#include "upgrade/held_files_win.h"
#include "upgrade/package_check.h"

namespace mivora {

// The fetch's part of the download (upgrade/download.h): the manifest's check, the counts, the
// routes and the held files. `ftp` is logged in; remoteDir is the server's upgrade folder, patchDir
// the local one (ending with '\\'). beforePackageFiles runs, with the bytes still to fetch (each
// delta's size, or the whole file's where none is used), once the manifest has checked out, the
// folder's files have been compared with it and the deltas chosen, right before the first delta or
// listed file is fetched (also when none is): from there the launcher's bar follows a package file
// rather than the small head files, and its backstop grows by those bytes. It runs again, with the
// larger count, each time a delta fails and its file is to come whole after all.
PackageDownload FetchUpgradePackage(CFtpClient& ftp, const std::wstring& remoteDir, const std::wstring& patchDir,
                                    const PackageTrust& trust, uint32_t expectedVersion,
                                    const std::function<void(uint64_t)>& beforePackageFiles);

}  // namespace mivora
