// Walks the entries of one remote FTP folder.
//
//     CFTPFileFind finder(connection);
//     BOOL more = finder.FindFile(L"/Upgrader/*.*");
//     while (more) {
//         more = finder.FindNextFile();   // makes the next entry current
//         ... finder.GetFileName(), finder.GetLength() ...
//     }
//
// The whole listing is fetched by FindFile and the find handle closed at once: native WinINet
// refuses every other command on the FTP session (FtpOpenFile included) while a find handle is
// open, and the caller downloads each entry while it walks. A listing that breaks off part way
// simply ends there. Nothing throws. One thread at a time.
#pragma once

#include <windows.h>
#include <wininet.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CFTPFileFind {
public:
    // `connection` is an FTP connection handle owned by the caller; it must outlive FindFile.
    explicit CFTPFileFind(HINTERNET connection);

    // Lists the entries matching `pattern` (for example "/Upgrader/*.*"). Returns FALSE when there
    // is no entry at all: an empty, missing or unlistable folder, or no connection.
    BOOL FindFile(const std::wstring& pattern, DWORD flags = INTERNET_FLAG_RELOAD);

    // Makes the next entry current. Returns TRUE while more entries follow it.
    BOOL FindNextFile();

    // The current entry; only valid after FindNextFile.
    BOOL IsDots() const;
    std::wstring GetFileName() const;
    uint32_t GetLength() const;  // low 32 bits of the listed size

    void Close();

private:
    const WIN32_FIND_DATAW* Current() const;

    HINTERNET m_connection;
    std::vector<WIN32_FIND_DATAW> m_entries;
    std::size_t m_next = 0;  // index of the entry FindNextFile makes current
};
