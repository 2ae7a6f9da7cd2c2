/*
 * Reads a whole FTP listing into memory in one go, then steps through that copy without touching
 * the network again. A single index, one past the current entry, carries the walk: zero means
 * nothing is current, and the accessors then answer with empty values.
 */
#include "ftp/ftp_file_find.h"

#include "platform/inet_win.h"

namespace {

constexpr DWORD_PTR kFtpContext = 1;

}  // namespace

CFTPFileFind::CFTPFileFind(HINTERNET connection) : m_connection(connection) {}

BOOL CFTPFileFind::FindFile(const std::wstring& pattern, DWORD flags) {
    Close();
    if (!m_connection) {
        return FALSE;
    }
    WIN32_FIND_DATAW entry = {};
    mivora::InternetHandle find(FtpFindFirstFileW(m_connection, pattern.c_str(), &entry, flags, kFtpContext));
    if (!find) {
        return FALSE;
    }
    do {
        m_entries.push_back(entry);
        entry = WIN32_FIND_DATAW{};
    } while (InternetFindNextFileW(find.get(), &entry));
    // ERROR_NO_MORE_FILES or a broken listing: either way the entries read so far are the list.
    return TRUE;
}

// With three entries the index goes 1, 2, 3 and the answers are TRUE, TRUE, FALSE; further calls
// leave the last entry current.
BOOL CFTPFileFind::FindNextFile() {
    if (m_next < m_entries.size()) {
        ++m_next;
    }
    return m_next < m_entries.size() ? TRUE : FALSE;
}

// The pointer reaches into m_entries, so it holds only until the next FindFile or Close.
const WIN32_FIND_DATAW* CFTPFileFind::Current() const { return m_next == 0 ? nullptr : &m_entries[m_next - 1]; }

BOOL CFTPFileFind::IsDots() const {
    const WIN32_FIND_DATAW* entry = Current();
    if (!entry) {
        return FALSE;
    }
    const std::wstring name = entry->cFileName;
    return (name == L"." || name == L"..") ? TRUE : FALSE;
}

std::wstring CFTPFileFind::GetFileName() const {
    const WIN32_FIND_DATAW* entry = Current();
    return entry ? std::wstring(entry->cFileName) : std::wstring();
}

uint32_t CFTPFileFind::GetLength() const {
    const WIN32_FIND_DATAW* entry = Current();
    return entry ? static_cast<uint32_t>(entry->nFileSizeLow) : 0;
}

void CFTPFileFind::Close() {
    m_entries.clear();
    m_next = 0;
}
