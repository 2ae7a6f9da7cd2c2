// One section of a settings (profile) file, shared by the update workflow and its journal.
//
// Threads: the file and section are set before any other thread uses it; then any thread may read.
// A write holds a lock for its whole length, which a process about to end around a worker that has
// not finished takes for good (LockForExit), so that no write is cut in half.
#pragma once

#include <string>

#include "platform/sync_win.h"

namespace mivora {

class SettingsFile {
public:
    void SetFile(const std::wstring& path, const std::wstring& section) {
        m_path = path;
        m_section = section;
    }
    const std::wstring& Path() const { return m_path; }
    bool Exists() const;
    // The key's whole text; defaultText when the key or the file is absent.
    std::wstring Read(const wchar_t* key, const wchar_t* defaultText) const;
    bool Write(const wchar_t* key, const std::wstring& value);
    // Waits for a write under way and keeps any other from starting. Never released.
    void LockForExit() { m_lock.Enter(); }

private:
    std::wstring m_path;
    std::wstring m_section;
    CriticalSection m_lock;
};

}  // namespace mivora
