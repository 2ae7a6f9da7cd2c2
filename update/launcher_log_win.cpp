#include "update/launcher_log_win.h"

#include <wininet.h>

#include <cstdio>
#include <cwchar>

#include "platform/handle_win.h"
#include "platform/system_win.h"
#include "update/launcher_log.h"

namespace mivora {
namespace {

constexpr DWORD kFirstInternetError = 12000;
constexpr DWORD kLastInternetError = 12999;
constexpr DWORD kMaxReplyChars = 1024;

// Keeps the caller's last error: a line written between a failed call and the caller's reading of
// its error must not change what the caller reads.
class KeepLastError {
public:
    KeepLastError() : m_error(::GetLastError()) {}
    ~KeepLastError() { ::SetLastError(m_error); }
    KeepLastError(const KeepLastError&) = delete;
    KeepLastError& operator=(const KeepLastError&) = delete;

private:
    DWORD m_error;
};

bool AppendLine(const std::wstring& path, const std::string& line) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        const uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        // A log that cannot be moved aside stays as it is rather than grow past its bound.
        if (LogNeedsRotation(size, line.size()) &&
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

std::string ErrorText(DWORD code) {
    const KeepLastError kept;
    DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    HMODULE source = nullptr;
    if (code >= kFirstInternetError && code <= kLastInternetError) {
        source = ::GetModuleHandleW(L"wininet.dll");
        if (source) flags = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS;
    }
    wchar_t text[512] = {};
    const DWORD length = ::FormatMessageW(flags, source, code, 0, text, 512, nullptr);
    std::wstring message(text, length);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
        message.pop_back();
    }
    char number[32];
    std::snprintf(number, sizeof(number), "error %lu", static_cast<unsigned long>(code));
    return message.empty() ? std::string(number) : std::string(number) + ": " + WideToUtf8(message);
}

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
