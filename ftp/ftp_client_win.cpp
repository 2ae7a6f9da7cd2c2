#include "ftp/ftp_client.h"

#include "ftp/ftp_file_find.h"
#include "ftp/local_file_win.h"
#include "ftp/remote_reader_win.h"
#include "ftp/transfer_plan.h"
#include "platform/inet_win.h"

#include <algorithm>
#include <vector>

namespace {

constexpr DWORD_PTR kFtpContext = 1;
constexpr DWORD kConnectTimeoutMs = 2000;
constexpr DWORD kConnectRetries = 1;
constexpr DWORD kCurrentDirChars = 1024;
constexpr DWORD kSmallFileStep = 64 * 1024;

// WinINet takes NULL, not "", to mean "use the default" (anonymous login).
const wchar_t* NullIfEmpty(const std::wstring& text) { return text.empty() ? nullptr : text.c_str(); }

void ShowMessageBox(const std::wstring& text) { MessageBoxW(nullptr, text.c_str(), L"Launcher", MB_OK); }

}  // namespace

CFtpClient::CFtpClient() : m_fnShowFileError(ShowMessageBox) {
    m_hSession = InternetOpenW(L"Launcher", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
}

CFtpClient::~CFtpClient() {
    CloseConnection();
    mivora::InternetHandle session(m_hSession.exchange(nullptr));
}

void CFtpClient::CloseConnection() { mivora::InternetHandle connection(m_pConnection.exchange(nullptr)); }

void CFtpClient::Abort() {
    m_bAborted = true;
    // Closing the session invalidates every handle opened from it, so the worker's next WinINet
    // call on the connection or the open file fails instead of waiting for the server.
    mivora::InternetHandle session(m_hSession.exchange(nullptr));
}

BOOL CFtpClient::Connect(std::wstring server, std::wstring user, std::wstring password, uint16_t port) {
    CloseConnection();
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
                                                       INTERNET_FLAG_PASSIVE, kFtpContext));
    // An Abort that raced with the login may have left a connection made after the session closed.
    if (!connection || m_bAborted) {
        return FALSE;
    }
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
        if (got == 0) {
            break;
        }
        const auto take = static_cast<size_t>(std::min<uint64_t>(got, limit - content.size()));
        content.insert(content.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(take));
    }
    remoteFile.reset();
    m_pFile = nullptr;
    if (!received) {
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
    HINTERNET connection = m_pConnection.load();
    if (!connection || m_bAborted) {
        return mivora::InternetHandle();
    }
    // Fails for a folder entry or a file the server lacks: a failed copy, not a crash.
    return mivora::InternetHandle(FtpOpenFileW(connection, remotePath.c_str(), GENERIC_READ,
                                               FTP_TRANSFER_TYPE_BINARY | INTERNET_FLAG_RELOAD, kFtpContext));
}

void CFtpClient::ShowFileError(int cause) {
    m_bLocalFileFailed = true;
    // One box per download: a full disk or a folder the launcher may not write fails every file
    // alike, and a box per file would keep the user clicking through the whole listing.
    if (m_fnShowFileError && !m_bFileErrorShown) {
        m_bFileErrorShown = true;
        m_fnShowFileError(mivora::FormatFileErrorMessage(cause));
    }
}

BOOL CFtpClient::DownloadFile(std::wstring remotePath, std::wstring localPath) {
    mivora::InternetHandle remoteFile = OpenRemoteFile(remotePath);
    if (!remoteFile) {
        return FALSE;
    }
    m_pFile = remoteFile.get();

    const uint32_t size = m_nFileSize;
    const mivora::CopyPlan plan = mivora::PlanCopy(size);
    m_nBytesDone = 0;
    std::vector<uint8_t> buffer(plan.chunk > 0 ? plan.chunk : plan.finalStep);

    mivora::RemoteFileReader reader(remoteFile.get(), size, m_bAborted);
    bool received = true;
    bool localFailed = false;
    mivora::LocalFile localFile;
    if (!localFile.Create(localPath)) {
        localFailed = true;
    } else {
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
        ShowFileError(localFile.FailureCause());
    }
    remoteFile.reset();
    m_pFile = nullptr;
    return received ? TRUE : FALSE;
}
