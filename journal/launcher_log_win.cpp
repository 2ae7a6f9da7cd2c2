#include "journal/launcher_log_win.h"

#include "journal/launcher_log.h"
#include "platform/error_text_win.h"
#include "platform/file_win.h"
#include "platform/handle_win.h"
#include "platform/system_win.h"

namespace mivora {
namespace {

bool AppendLine(const std::wstring& path, const std::string& line) {
    FileStamp stamp;
    if (ReadFileStamp(path, stamp)) {
        // A log that cannot be moved aside stays as it is rather than grow past its bound.
        if (LogNeedsRotation(stamp.size, line.size()) &&
            !::MoveFileExW(path.c_str(), (path + L".1").c_str(), MOVEFILE_REPLACE_EXISTING)) {
            return false;
        }
    }
    UniqueHandle file(::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    DWORD written = 0;
    return ::WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
           written == line.size();
}

}  // namespace

void LauncherLog::SetPath(const std::wstring& path) {
    ScopedLock lock(m_lock);
    m_path = path;
}

void LauncherLog::AddSecret(const std::wstring& secret) {
    if (secret.empty()) return;
    ScopedLock lock(m_lock);
    m_secrets.push_back(WideToUtf8(secret));
}

void LauncherLog::Write(std::string_view step, std::string_view outcome, std::string_view reason) {
    const KeepLastError kept;
    SYSTEMTIME now{};
    ::GetSystemTime(&now);
    const LogTime time{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
    ScopedLock lock(m_lock);
    if (m_path.empty()) return;
    // The result is not looked at: a log that cannot be written changes nothing the launcher does.
    AppendLine(m_path, FormatLogLine(time, step, outcome, reason, m_secrets));
}

}  // namespace mivora
