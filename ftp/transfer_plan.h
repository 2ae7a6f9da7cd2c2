// The arithmetic and text behind the FTP download: remote/local path joining, how a file is cut into
// copy steps for the progress bar, and the wording of the local-file error box.
// Plain functions over plain data (no <windows.h>), so they are tested on Linux too.
#pragma once

#include <cstdint>
#include <string>

namespace mivora {

// --- paths ------------------------------------------------------------------------------------

// The listing pattern for every file of a remote folder: "<dir>/*.*". A trailing "/" is not doubled,
// and an empty folder name means the server's root ("/*.*").
std::wstring FtpSearchPattern(const std::wstring& remoteDir);

// "<dir>/<name>" on the server; a trailing "/" of dir is not doubled.
std::wstring JoinRemotePath(const std::wstring& remoteDir, const std::wstring& name);

// "<dir>\<name>" on the local disk; a trailing "\" (or "/") of dir is not doubled.
std::wstring JoinLocalPath(const std::wstring& localDir, const std::wstring& name);

// Where a file is kept while it is not yet whole: a folder beside the file's own, named after it
// with ".partial" added ("C:\\Mivora\\Patch\\a.dll" -> "C:\\Mivora\\Patch.partial\\a.dll"). Outside
// the file's folder, so that nothing judging that folder ever takes a partial file for a whole one
// or removes it; PartialFolderOf is that folder, without a trailing separator.
std::wstring PartialPathOf(const std::wstring& localPath);
std::wstring PartialFolderOf(const std::wstring& localPath);

// True for a listed name that upgrade manifests may list (IsPlainFileName in wire/manifest.h):
// printable ASCII without blanks; no path separator, colon or other character Windows refuses; not
// "." or ".."; no trailing dot; no device name such as CON or LPT1.txt. The names come from the FTP
// server, so one such as "..\\evil.exe", "NUL" or "Upgrader.exe." must never reach the local disk.
bool IsPlainFileName(const std::wstring& name);

// --- copy steps -------------------------------------------------------------------------------

// How a file of a given size is copied: loopSteps reads of `chunk` bytes each, then one final read of
// finalStep bytes, so that the progress bar moves in about a hundred steps. Files under 100 bytes
// (chunk 0) are copied in one step; an empty file needs no read at all (finalStep 0).
struct CopyPlan {
    uint32_t chunk = 0;
    uint32_t loopSteps = 0;
    uint32_t finalStep = 0;
};

CopyPlan PlanCopy(uint32_t size);

// Sizes in a listing can exceed 4 GiB; the progress counters keep the low 32 bits only.
constexpr uint32_t LowSizeBits(uint64_t listedSize) { return static_cast<uint32_t>(listedSize); }

// --- local file errors ------------------------------------------------------------------------

// Why a local file operation failed, numbered as the launcher's error box shows it.
enum FileErrorCause : int {
    kCauseGeneric = 1,
    kCauseFileNotFound = 2,
    kCauseBadPath = 3,
    kCauseTooManyOpenFiles = 4,
    kCauseAccessDenied = 5,
    kCauseInvalidFile = 6,
    kCauseRemoveCurrentDir = 7,
    kCauseDirectoryFull = 8,
    kCauseBadSeek = 9,
    kCauseHardIO = 10,
    kCauseSharingViolation = 11,
    kCauseLockViolation = 12,
    kCauseDiskFull = 13,
    kCauseEndOfFile = 14,
};

// Maps a Win32 error code (GetLastError) to the cause shown to the user.
int FileErrorCauseFromWin32(uint32_t win32Error);

// The English description of a cause; unknown numbers get a fixed fallback text.
std::wstring FileErrorDescription(int cause);

// "<description>   ( <cause> )", the text of the error box.
std::wstring FormatFileErrorMessage(int cause);

}  // namespace mivora
