/*
 * Passes the stored path and section to the profile helpers. Of the calls here only Write takes
 * the lock; reads never wait.
 */
#include "platform/settings_file_win.h"

#include "platform/system_win.h"

namespace mivora {

bool SettingsFile::Exists() const { return FileExists(m_path); }

std::wstring SettingsFile::Read(const wchar_t* key, const wchar_t* defaultText) const {
    return ReadProfileString(m_section, key, defaultText, m_path);
}

bool SettingsFile::Write(const wchar_t* key, const std::wstring& value) {
    ScopedLock lock(m_lock);
    return WriteProfileString(m_section, key, value, m_path);
}

}  // namespace mivora
