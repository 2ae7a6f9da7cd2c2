// The launcher's fetch of an upgrade package into the Patch folder: the head files
// (kPackageHeadFileNames) first and the manifest's check (signature, announced version), then only
// the files the manifest lists whose copy in the folder does not match its size and SHA-256. Every
// file is fetched by the name and size the signed manifest gives; the server's folder is never
// listed. The folder ends the same as after a full download: the signed files, byte for byte.
//
// A file is always fetched whole; one that broke off fails the size or hash next time and is
// fetched again. (Resuming inside a file would need REST: FtpOpenFile takes no offset and
// InternetSetFilePointer refuses FTP handles, while "TYPE I" and "REST n" sent with FtpCommand
// before FtpOpenFile do make Wine's WinINet fetch from n. The check after a broken download
// removes the partial file, though, so there is nothing to resume from.)
//
// It only fetches: removing what the manifest does not vouch for and the check of every byte stay
// with CleanAndVerifyPatchFolder, which the caller runs afterwards whatever this answered.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "ftp/ftp_client.h"
#include "platform/crypto_win.h"
#include "update/package_verify.h"

namespace mivora {

struct PackageFetch {
    PackageCheck manifestCheck = PackageCheck::MissingManifest;  // of the head files just fetched
    bool complete = false;                                       // every file the package lacked was fetched whole
    std::size_t filesKept = 0;                                   // listed files already matching in the folder
    std::size_t filesFetched = 0;                                // listed files fetched whole (head files not counted)
};

// `ftp` is logged in; remoteDir is the server's upgrade folder, patchDir the local one (ending
// with '\\'). beforePackageFiles runs once the manifest has checked out and the folder's files have
// been compared with it, right before the first listed file is fetched (also when none is): the
// launcher starts its progress thread there, so that the bar follows a package file rather than
// the small head files.
PackageFetch FetchUpgradePackage(CFtpClient& ftp, const std::wstring& remoteDir, const std::wstring& patchDir,
                                 const PackageTrust& trust, uint32_t expectedVersion,
                                 const std::function<void()>& beforePackageFiles);

}  // namespace mivora
