#include "ftp/ftp_client.h"

#include "ftp/ftp_file_find.h"
#include "ftp/local_file_win.h"
#include "ftp/remote_reader_win.h"
#include "ftp/transfer_plan.h"
#include "platform/error_text_win.h"
#include "platform/file_win.h"
#include "platform/inet_win.h"
#include "platform/system_win.h"

#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// The context of handles whose status callbacks the client ignores (the listing's).
constexpr DWORD_PTR kFtpContext = 1;
constexpr DWORD kResponseChars = 512;
constexpr DWORD kConnectTimeoutMs = 2000;
constexpr DWORD kConnectRetries = 1;
constexpr DWORD kCurrentDirChars = 1024;
constexpr DWORD kSmallFileStep = 64 * 1024;
// The most of the server's last reply that the log keeps.
constexpr DWORD kMaxReplyChars = 1024;

// WinINet takes NULL, not "", to mean "use the default" (anonymous login).
const wchar_t* NullIfEmpty(const std::wstring& text) { return text.empty() ? nullptr : text.c_str(); }

void ShowMessageBox(const std::wstring& text) { MessageBoxW(nullptr, text.c_str(), L"Launcher", MB_OK); }

}  // namespace

CFtpClient::CFtpClient() : m_fnShowFileError(ShowMessageBox) {
    m_hSession = InternetOpenW(L"Launcher", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    // The callbacks tell when the TCP connection is made and when a reply has come: WinINet shows
    // neither otherwise, and a login may wait on a server for ever.
    if (m_hSession) InternetSetStatusCallbackW(m_hSession, &CFtpClient::StatusCallback);
}

void CALLBACK CFtpClient::StatusCallback(HINTERNET, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
    // Handles opened by the client carry the client as their context; others (the listing's) a
    // small constant, and their callbacks are not the client's to read.
    if (context == 0 || context == kFtpContext) return;
    auto* client = reinterpret_cast<CFtpClient*>(context);
    if (status == INTERNET_STATUS_CONNECTED_TO_SERVER) {
        client->m_bConnected = true;
        client->NoteActivity();
    } else if (status == INTERNET_STATUS_RESPONSE_RECEIVED) {
        client->NoteActivity();
    }
}

DWORD_PTR CFtpClient::Context() { return reinterpret_cast<DWORD_PTR>(this); }

CFtpClient::~CFtpClient() {
    CloseConnection();
    mivora::InternetHandle session(m_hSession.exchange(nullptr));
}

void CFtpClient::CloseConnection() { mivora::InternetHandle connection(m_pConnection.exchange(nullptr)); }

void CFtpClient::Seal() {
    mivora::ScopedLock lock(m_commitLock);
    m_bSealed = true;
}

void CFtpClient::Abort() {
    m_bAborted = true;
    // Closing the session invalidates every handle opened from it, so the worker's next WinINet
    // call on the connection or the open file fails instead of waiting for the server.
    mivora::InternetHandle session(m_hSession.exchange(nullptr));
}

BOOL CFtpClient::Connect(std::wstring server, std::wstring user, std::wstring password, uint16_t port) {
    CloseConnection();
    m_bConnected = false;
    m_nBytesReceived = 0;
    NoteActivity();
    HINTERNET session = m_hSession.load();
    if (!session || m_bAborted) {
        return FALSE;
    }
    // Results ignored: the defaults only make a dead server take longer to give up on.
    DWORD timeout = kConnectTimeoutMs;
    InternetSetOptionW(session, INTERNET_OPTION_CONNECT_TIMEOUT, &timeout, sizeof(timeout));
    DWORD retries = kConnectRetries;
    InternetSetOptionW(session, INTERNET_OPTION_CONNECT_RETRIES, &retries, sizeof(retries));

    mivora::InternetHandle connection(InternetConnectW(session, server.c_str(), port, NullIfEmpty(user),
                                                       NullIfEmpty(password), INTERNET_SERVICE_FTP,
                                                       INTERNET_FLAG_PASSIVE, Context()));
    // An Abort that raced with the login may have left a connection made after the session closed.
    if (!connection || m_bAborted) {
        return FALSE;
    }
    m_bConnected = true;
    NoteActivity();
    m_strServer = server;
    m_bLocalFileFailed = false;
    m_bFileErrorShown = false;

    // The returned length counts the terminating null on some WinINet versions and not on others,
    // so the text is taken up to its null; one spare character guarantees there is one.
    wchar_t currentDir[kCurrentDirChars + 1] = {};
    DWORD length = kCurrentDirChars;
    if (FtpGetCurrentDirectoryW(connection.get(), currentDir, &length)) {
        m_strCurrentDir = currentDir;
    } else {
        m_strCurrentDir.clear();
    }
    if (m_bAborted) {
        return FALSE;
    }
    m_pConnection = connection.release();
    return TRUE;
}

BOOL CFtpClient::DownloadDirectory(const std::wstring& remoteDir, const std::wstring& localDir) {
    std::vector<ListedFile> listing;
    if (!ListDirectory(remoteDir, listing)) {
        return FALSE;
    }
    return DownloadFiles(remoteDir, localDir, listing);
}

BOOL CFtpClient::ListDirectory(const std::wstring& remoteDir, std::vector<ListedFile>& files) {
    files.clear();
    HINTERNET connection = m_pConnection.load();
    if (!connection || m_bAborted) {
        return FALSE;
    }
    CFTPFileFind finder(connection);
    BOOL more = finder.FindFile(mivora::FtpSearchPattern(remoteDir), INTERNET_FLAG_RELOAD);
    if (!more) {
        // Nothing to copy is not an error, but an aborted listing is.
        return m_bAborted ? FALSE : TRUE;
    }
    // The whole listing is checked before anything is written. The names come from a plain-FTP
    // peer nobody authenticated, and the launcher runs elevated: one name that is not a plain file
    // name of the folder (the rule upgrade manifests keep) makes the listing broken or hostile,
    // and the download fails with nothing of it on disk.
    std::vector<ListedFile> listing;
    while (more) {
        more = finder.FindNextFile();
        if (finder.IsDots()) {
            continue;
        }
        ListedFile file{finder.GetFileName(), finder.GetLength()};
        if (!mivora::IsPlainFileName(file.name)) {
            return FALSE;
        }
        listing.push_back(std::move(file));
    }
    finder.Close();
    files = std::move(listing);
    return TRUE;
}

BOOL CFtpClient::DownloadFiles(const std::wstring& remoteDir, const std::wstring& localDir,
                               const std::vector<ListedFile>& files) {
    if (!m_pConnection.load() || m_bAborted) {
        return FALSE;
    }
    m_bLocalFileFailed = false;
    m_bFileErrorShown = false;
    for (const ListedFile& file : files) {
        m_strFileName = file.name;
        // Only the last level is created: the launcher's own folder is known to exist.
        CreateDirectoryW(localDir.c_str(), nullptr);
        const std::wstring localPath = mivora::JoinLocalPath(localDir, file.name);
        const std::wstring remotePath = mivora::JoinRemotePath(remoteDir, file.name);
        m_nFileSize = file.size;
        if (!DownloadFile(remotePath, localPath)) {
            return FALSE;
        }
    }
    return m_bLocalFileFailed ? FALSE : TRUE;
}

BOOL CFtpClient::DownloadSmallFile(const std::wstring& remotePath, const std::wstring& localPath, uint32_t maxBytes) {
    mivora::InternetHandle remoteFile = OpenRemoteFile(remotePath);
    if (!remoteFile) {
        return FALSE;
    }
    m_pFile = remoteFile.get();
    // Held in memory until the end is seen, so that a read that fails leaves no partial file.
    const uint64_t limit = static_cast<uint64_t>(maxBytes) + 1;
    std::vector<uint8_t> content;
    std::vector<uint8_t> buffer(kSmallFileStep);
    bool received = true;
    while (content.size() < limit) {
        DWORD got = 0;
        if (m_bAborted || !InternetReadFile(remoteFile.get(), buffer.data(), kSmallFileStep, &got)) {
            received = false;
            break;
        }
        NoteActivity();
        if (got == 0) {
            break;
        }
        m_nBytesReceived += got;
        const auto take = static_cast<size_t>(std::min<uint64_t>(got, limit - content.size()));
        content.insert(content.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(take));
    }
    remoteFile.reset();
    m_pFile = nullptr;
    if (!received) {
        return FALSE;
    }
    // Written whole under the lock Seal takes: a worker left behind never writes it afterwards.
    mivora::ScopedLock lock(m_commitLock);
    if (m_bSealed) {
        return FALSE;
    }
    mivora::LocalFile localFile;
    const bool written =
        localFile.Create(localPath) && localFile.Write(content.data(), static_cast<uint32_t>(content.size()));
    if (!localFile.Close() || !written) {
        ShowFileError(localFile.FailureCause());
    }
    return TRUE;
}

mivora::InternetHandle CFtpClient::OpenRemoteFile(const std::wstring& remotePath) {
    bool restarted = false;
    return OpenRemoteFileAt(remotePath, 0, restarted);
}

mivora::InternetHandle CFtpClient::OpenRemoteFileAt(const std::wstring& remotePath, uint32_t offset, bool& restarted) {
    restarted = false;
    HINTERNET connection = m_pConnection.load();
    if (!connection || m_bAborted) {
        return mivora::InternetHandle();
    }
    if (offset > 0) {
        // FtpOpenFile takes no offset and InternetSetFilePointer refuses FTP handles, but a REST
        // sent just before is honoured by the RETR that FtpOpenFile sends. REST counts bytes only
        // in binary mode, hence TYPE I first; "350" is the one reply that means it was taken.
        const std::wstring rest = L"REST " + std::to_wstring(offset);
        wchar_t reply[kResponseChars + 1] = {};
        DWORD error = 0;
        DWORD length = kResponseChars;
        restarted = FtpCommandW(connection, FALSE, FTP_TRANSFER_TYPE_BINARY, L"TYPE I", Context(), nullptr) &&
                    FtpCommandW(connection, FALSE, FTP_TRANSFER_TYPE_BINARY, rest.c_str(), Context(), nullptr) &&
                    InternetGetLastResponseInfoW(&error, reply, &length) && std::wcsncmp(reply, L"350", 3) == 0;
        NoteActivity();
        if (!restarted && !m_bAborted) {
            // A server that refused REST may still hold a marker of an earlier one: clear it.
            FtpCommandW(connection, FALSE, FTP_TRANSFER_TYPE_BINARY, L"REST 0", Context(), nullptr);
        }
    }
    // Fails for a folder entry or a file the server lacks: a failed copy, not a crash.
    mivora::InternetHandle file(FtpOpenFileW(connection, remotePath.c_str(), GENERIC_READ,
                                             FTP_TRANSFER_TYPE_BINARY | INTERNET_FLAG_RELOAD, Context()));
    NoteActivity();
    return file;
}

bool CFtpClient::CommitFile(const std::wstring& partialPath, const std::wstring& localPath) {
    // The move and Seal exclude each other: once the watcher has sealed, a worker it left behind
    // may still finish a file, but it stays under its partial name, where nothing takes it for
    // whole; and a move begun before the seal has ended before the watcher goes on to judge the
    // folder, so the watcher never sees half of one.
    mivora::ScopedLock lock(m_commitLock);
    if (m_bSealed) {
        return false;
    }
    if (MoveFileExW(partialPath.c_str(), localPath.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return true;
    }
    ShowFileError(mivora::FileErrorCauseFromWin32(GetLastError()));
    return false;
}

bool CFtpClient::CommitOpenFile(HANDLE file, const std::wstring& localPath) {
    mivora::ScopedLock lock(m_commitLock);  // as in CommitFile
    if (m_bSealed) {
        return false;
    }
    if (mivora::RenameOpenFile(file, localPath)) {
        return true;
    }
    ShowFileError(mivora::FileErrorCauseFromWin32(GetLastError()));
    return false;
}

void CFtpClient::ShowFileError(int cause) {
    m_bLocalFileFailed = true;
    // Shown under the lock Seal takes (critical sections are re-entrant, so a caller may hold it
    // already): a watcher gives up only once the user has closed the box, and a worker left
    // behind shows none, since the window that would own it may be gone.
    mivora::ScopedLock lock(m_commitLock);
    if (m_bSealed) {
        return;
    }
    // One box per download: a full disk or a folder the launcher may not write fails every file
    // alike, and a box per file would keep the user clicking through the whole listing.
    if (m_fnShowFileError && !m_bFileErrorShown) {
        m_bFileErrorShown = true;
        m_fnShowFileError(mivora::FormatFileErrorMessage(cause));
    }
}

BOOL CFtpClient::DownloadFile(std::wstring remotePath, std::wstring localPath) {
    const uint32_t size = m_nFileSize;
    const std::wstring partialPath = mivora::PartialPathOf(localPath);
    CreateDirectoryW(mivora::PartialFolderOf(localPath).c_str(), nullptr);  // may exist
    // Cleared once the local file below is closed, on every way out (declared first, ended last).
    struct WritingFlag {
        explicit WritingFlag(std::atomic<bool>& flag) : m_flag(flag) { m_flag = true; }
        ~WritingFlag() { m_flag = false; }
        WritingFlag(const WritingFlag&) = delete;
        WritingFlag& operator=(const WritingFlag&) = delete;
        std::atomic<bool>& m_flag;
    } writing(m_bWritingFile);
    // What an earlier, cut download left is continued; a partial file as long as the file or
    // longer is none of this file's: it starts afresh. Either way the whole file is judged by its
    // size and hash afterwards, by whoever asked for it.
    mivora::LocalFile localFile;
    uint32_t kept = 0;
    bool localFailed = !localFile.Append(partialPath, kept);
    if (!localFailed && kept >= size) {
        kept = 0;
        localFailed = !localFile.Create(partialPath);
    }
    bool restarted = false;
    mivora::InternetHandle remoteFile = OpenRemoteFileAt(remotePath, localFailed ? 0 : kept, restarted);
    if (!remoteFile) {
        return FALSE;
    }
    if (kept > 0 && !restarted) {
        kept = 0;
        localFailed = !localFile.Create(partialPath);
    }
    m_pFile = remoteFile.get();

    const mivora::CopyPlan plan = mivora::PlanCopy(size - kept);
    m_nBytesDone = kept;
    std::vector<uint8_t> buffer(plan.chunk > 0 ? plan.chunk : plan.finalStep);

    mivora::RemoteFileReader reader(remoteFile.get(), size - kept, m_bAborted, m_nBytesReceived, m_nLastActivityMs);
    bool received = true;
    if (!localFailed) {
        for (uint32_t step = 0; step < plan.loopSteps; ++step) {
            if (!reader.Read(buffer.data(), plan.chunk)) {
                received = false;
                break;
            }
            if (!localFile.Write(buffer.data(), plan.chunk)) {
                localFailed = true;
                break;
            }
            m_nBytesDone += plan.chunk;
        }
        if (received && !localFailed && plan.finalStep > 0) {
            if (!reader.Read(buffer.data(), plan.finalStep)) {
                received = false;
            } else if (!localFile.Write(buffer.data(), plan.finalStep)) {
                localFailed = true;
            } else {
                m_nBytesDone = size;
            }
        }
    }
    if (localFailed) {
        // The user sees the message while the files are still open; what was written stays.
        ShowFileError(localFile.FailureCause());
    }
    if (!localFile.Close() && received && !localFailed) {
        localFailed = true;
        ShowFileError(localFile.FailureCause());
    }
    // Moved into place before the remote file is closed: closing waits for the server's final
    // reply, which a server may never send, and the file's bytes are all here already.
    const bool sealed = received && !localFailed && !CommitFile(partialPath, localPath) && m_bSealed;
    remoteFile.reset();
    NoteActivity();
    m_pFile = nullptr;
    return received && !sealed ? TRUE : FALSE;
}

namespace mivora {

std::string LastFtpReply() {
    const KeepLastError kept;
    DWORD error = 0;
    std::wstring reply(kMaxReplyChars + 1, L'\0');
    DWORD length = kMaxReplyChars;
    if (!::InternetGetLastResponseInfoW(&error, reply.data(), &length)) return {};
    // As with the current directory, the length may or may not count the null: take the text up to it.
    reply.resize(std::wcslen(reply.c_str()));
    return WideToUtf8(reply);
}

}  // namespace mivora
