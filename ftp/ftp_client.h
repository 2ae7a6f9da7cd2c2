// The launcher's FTP client: logs in to the update server's FTP site and copies files of one remote
// folder, named with their sizes or small ones read whole, into a local folder (the flat download of
// a listed folder, DownloadDirectory, is left for the tests and a benchmark).
//
// Threads: one worker thread makes all calls except Abort. A progress thread may read the four
// std::atomic members at any time while a transfer runs; every other member belongs to the worker.
// For each file of a known size the worker writes, in this order: m_strFileName, m_nFileSize,
// m_pFile, m_nBytesDone = 0, m_nBytesDone growing per copy step up to m_nFileSize, then
// m_pFile = null. A small file of unknown size (DownloadSmallFile) sets and clears only m_pFile.
//
// Walking away: the stage's counters (m_bConnected, m_nBytesReceived, m_nLastActivityMs) let a
// watcher on another thread judge a download that WinINet never ends. A watcher that gives up
// calls Seal, then Abort, and leaves the worker where it is blocked: from Seal on, nothing the
// worker still does puts a file in its final place or shows a box (see CommitFile).
//
// A file of known size is written under its partial path (PartialPathOf) and moved to its own
// name once whole. A partial file left by a cut download is continued (REST) by the next
// DownloadFile of that file; one as long as the file or longer is started afresh.
//
// Failures: calls return FALSE and show nothing, except a local file that cannot be written: that
// shows the file-error message (through m_fnShowFileError, at most once per download: from a
// Connect or the start of a file walk to the next) and the walk goes on with the next file, the
// walk reporting FALSE at its end.
#pragma once

#include <windows.h>
#include <wininet.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/inet_win.h"
#include "platform/sync_win.h"

class CFtpClient {
public:
    // A file of a remote folder's listing: its name and its listed size (low 32 bits).
    struct ListedFile {
        std::wstring name;
        uint32_t size;
    };

    // Opens the WinINet session. If that fails the client stays unusable: every call returns FALSE.
    CFtpClient();
    ~CFtpClient();
    CFtpClient(const CFtpClient&) = delete;
    CFtpClient& operator=(const CFtpClient&) = delete;

    // Logs in (passive mode, 2 s connect timeout, one try). An earlier connection is closed first,
    // so after a failed call the client is not connected.
    BOOL Connect(std::wstring server, std::wstring user, std::wstring password, uint16_t port);

    // Copies every file listed in remoteDir into localDir (created if missing, one level only).
    // An empty or missing remote folder copies nothing and succeeds. FALSE: not connected, a listed
    // name that is not a plain file name (checked for the whole listing first: nothing is written),
    // a file could not be fetched (the walk stops there), or a local file failed (the walk went on).
    BOOL DownloadDirectory(const std::wstring& remoteDir, const std::wstring& localDir);

    // The files listed in remoteDir, in the server's order, into `files` (emptied first). An empty
    // or missing remote folder lists nothing and succeeds. FALSE: not connected, the listing was
    // aborted, or a listed name is not a plain file name (then `files` is left empty).
    BOOL ListDirectory(const std::wstring& remoteDir, std::vector<ListedFile>& files);

    // Copies the given files of remoteDir into localDir (created if missing, one level only), in the
    // order given, as DownloadDirectory copies its listing: FALSE when a file could not be fetched
    // (the walk stops there) or a local file failed (the walk went on).
    BOOL DownloadFiles(const std::wstring& remoteDir, const std::wstring& localDir,
                       const std::vector<ListedFile>& files);

    // Copies one remote file, expected to be m_nFileSize bytes long, to localPath. FALSE when the
    // file could not be fetched completely. A local file failure shows the message and returns TRUE.
    BOOL DownloadFile(std::wstring remotePath, std::wstring localPath);

    // Copies one small remote file of unknown size to localPath, named by the caller rather than
    // by a listing. It is read to its end, but never past maxBytes + 1 bytes: a longer file is cut
    // there, so that whoever reads it still sees it is too long. FALSE, with nothing written to
    // localPath, when the file could not be opened (the server lacks it or refused it) or a read
    // failed. A local file failure shows the message and returns TRUE. Without a size to hold it
    // to, a data connection that is reset mid-file looks to WinINet like the file's end: what
    // came is written, so the file must be one the caller checks (a signed one).
    BOOL DownloadSmallFile(const std::wstring& remotePath, const std::wstring& localPath, uint32_t maxBytes);

    // Moves a whole file from its partial path to its own name, unless sealed: false then, or when
    // the move failed (the cause is shown). The download's files come this way, and so does a file
    // made beside the folder rather than fetched (a delta's result).
    bool CommitFile(const std::wstring& partialPath, const std::wstring& localPath);
    // The same for a file made here and still open (with DELETE access), moved through its handle
    // (mivora::RenameOpenFile), so that the file put in place is the one its maker holds.
    bool CommitOpenFile(HANDLE file, const std::wstring& localPath);

    // May be called from any thread: makes a login or transfer under way fail promptly, and every
    // later call return FALSE.
    void Abort();

    // May be called from any thread: waits for a file being moved into place or a box being shown
    // to finish, then keeps any other from happening. Never undone.
    void Seal();

    std::atomic<bool> m_bConnected{false};       // the TCP connection of the last Connect was made
    std::atomic<uint32_t> m_nBytesReceived{0};   // every byte read from the server since Connect
    std::atomic<uint32_t> m_nLastActivityMs{0};  // GetTickCount when the server last answered or sent

    std::atomic<HINTERNET> m_pConnection{nullptr};  // logged-in FTP connection, null when none
    std::atomic<HINTERNET> m_pFile{nullptr};        // remote file being copied, null between files
    std::atomic<uint32_t> m_nBytesDone{0};          // bytes of the current file written so far
    std::atomic<uint32_t> m_nFileSize{0};           // listed size of the current file (low 32 bits)
    // A file of known size is open here, under its partial path, and no other opener may share it:
    // a worker left behind while this is set keeps the file from the next download until it ends.
    std::atomic<bool> m_bWritingFile{false};

    // Closed by Abort from another thread, hence atomic.
    std::atomic<HINTERNET> m_hSession{nullptr};
    std::wstring m_strCurrentDir;  // the server's directory right after login
    std::wstring m_strServer;      // the server of the last successful Connect
    std::wstring m_strFileName;    // name of the file being copied

    // Shows the local file-error message and returns when the user has closed it. By default a
    // message box with no owner; the launcher points it at its own window.
    std::function<void(const std::wstring&)> m_fnShowFileError;

private:
    void CloseConnection();
    // The remote file opened for a binary read, fresh from the server; null when not connected,
    // aborted, or the open failed.
    mivora::InternetHandle OpenRemoteFile(const std::wstring& remotePath);
    // The same, continued from `offset` when the server takes REST (then `restarted`), else from
    // its start.
    mivora::InternetHandle OpenRemoteFileAt(const std::wstring& remotePath, uint32_t offset, bool& restarted);
    DWORD_PTR Context();
    void ShowFileError(int cause);
    void NoteActivity() { m_nLastActivityMs = GetTickCount(); }
    static void CALLBACK StatusCallback(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info, DWORD length);

    std::atomic<bool> m_bAborted{false};
    // Held while a file is moved into place or a box is shown, and by Seal.
    mivora::CriticalSection m_commitLock;
    std::atomic<bool> m_bSealed{false};  // set under m_commitLock
    bool m_bLocalFileFailed = false;     // a local file failed since the directory download began
    bool m_bFileErrorShown = false;      // the file-error message was shown in this directory download
};

namespace mivora {

// The FTP server's last reply as WinINet kept it for the calling thread ("530 Login incorrect."),
// empty when there is none: read it on the thread that made the FTP calls, before its next one.
std::string LastFtpReply();

}  // namespace mivora
