/*
 * Turns Win32 calls about the process, the shell, the registry, profile files and text encoding
 * into calls on C++ strings, vectors and owned handles. Where the length of an answer is not known
 * beforehand, the call is repeated with a larger buffer or asked for the size first. A failed
 * registry string read, path lookup or conversion comes back as an empty string, which looks the
 * same as an empty value. Nothing is kept here between calls.
 */
#include "platform/system_win.h"

#include <shellapi.h>

#include <cstdarg>
#include <cwchar>
#include <utility>

#include "platform/handle_win.h"

namespace mivora {

std::wstring ModuleFilePath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = static_cast<DWORD>(path.size());
        const DWORD n = ::GetModuleFileNameW(nullptr, &path[0], size);
        if (n == 0) return std::wstring();
        // A result that fills the buffer was cut short (XP does not even set the error code).
        if (n < size - 1) {
            path.resize(n);
            return path;
        }
        // The buffer doubles from 260 characters through 520 and 1040 up to 33280; a path that
        // does not fit even then gives an empty string.
        if (path.size() >= 32768) return std::wstring();
        path.resize(path.size() * 2);
    }
}

bool AcquireInstanceMutex(const wchar_t* name, UniqueHandle& held) {
    UniqueHandle mutex(::CreateMutexW(nullptr, TRUE, name));
    // Read at once: closing the handle below may change it.
    const DWORD error = ::GetLastError();
    // Closes whatever the caller held before, on either outcome. It comes after CreateMutexW, so a
    // caller that still holds this very name gets false.
    held.reset();
    if (error == ERROR_ALREADY_EXISTS) return false;
    held = std::move(mutex);
    return true;
}

bool IsAlreadyRunning(const wchar_t* name) {
    UniqueHandle mutex;
    if (!AcquireInstanceMutex(name, mutex)) return true;
    // The mutex was created owned by this thread, so ownership is given up before the destructor
    // closes the handle. After access denied there is none to release.
    if (mutex) ::ReleaseMutex(mutex.get());
    return false;
}

std::wstring FormatW(const wchar_t* format, ...) {
    std::wstring out(64, L'\0');
    for (;;) {
        // A formatting call uses the argument list up, so each pass starts it afresh.
        va_list args;
        va_start(args, format);
        const int n = ::_vsnwprintf(&out[0], out.size(), format, args);
        va_end(args);
        // A negative result means the text was cut, and a result equal to the size means there was
        // no room for the terminator. With 64 characters, a text of 63 is accepted and one of 64
        // is formatted again at 128.
        if (n >= 0 && static_cast<size_t>(n) < out.size()) {
            out.resize(static_cast<size_t>(n));
            return out;
        }
        out.resize(out.size() * 2);
    }
}

bool ShellExecuteProgram(const std::wstring& file, const wchar_t* parameters, int showCommand) {
    SHELLEXECUTEINFOW info;
    ::ZeroMemory(&info, sizeof(info));
    info.cbSize = sizeof(info);
    info.lpFile = file.c_str();
    info.lpParameters = parameters;
    info.nShow = showCommand;
    return ::ShellExecuteExW(&info) != FALSE;
}

int ShowMessageBox(HWND owner, const std::wstring& text, UINT type) {
    return ::MessageBoxW(owner, text.c_str(), L"Launcher", type);
}

namespace {

// The key opened for reading; empty when it cannot be opened.
RegistryKey OpenKeyForReading(HKEY root, const std::wstring& path) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return RegistryKey();
    return RegistryKey(key);
}

// Asks for the size, then reads. Another process may enlarge the value in between; the failed read
// then leaves the new size in `size` for the next of at most four tries.
bool QueryValue(HKEY key, const std::wstring& name, DWORD& type, std::vector<std::uint8_t>& data) {
    DWORD size = 0;
    if (::RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
    for (int tries = 0; tries < 4; ++tries) {
        data.assign(size, 0);
        const LONG rc =
            ::RegQueryValueExW(key, name.c_str(), nullptr, &type, data.empty() ? nullptr : data.data(), &size);
        if (rc == ERROR_SUCCESS) {
            // The value may also have shrunk since its size was asked, so only the bytes really
            // read are kept.
            data.resize(size);
            return true;
        }
        if (rc != ERROR_MORE_DATA) return false;  // the value grew meanwhile: ask again
    }
    return false;
}

}  // namespace

bool ReadRegistryBytes(HKEY root, const std::wstring& keyPath, const std::wstring& valueName,
                       std::vector<std::uint8_t>& data) {
    const RegistryKey key = OpenKeyForReading(root, keyPath);
    DWORD type = 0;
    return key.get() && QueryValue(key.get(), valueName, type, data);
}

std::wstring ReadRegistryString(HKEY root, const std::wstring& keyPath, const std::wstring& valueName) {
    const RegistryKey key = OpenKeyForReading(root, keyPath);
    DWORD type = 0;
    std::vector<std::uint8_t> data;
    if (!key.get() || !QueryValue(key.get(), valueName, type, data)) return std::wstring();
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::wstring();
    // The size is in bytes: 10 bytes make 5 characters, counting a stored terminator, and an odd
    // last byte is dropped.
    std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
    // Stored strings need not be terminated; when they are, the text ends at the first zero.
    const size_t end = text.find(L'\0');
    if (end != std::wstring::npos) text.resize(end);
    return text;
}

bool FileExists(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    // A directory answers false, as does a path whose attributes cannot be read.
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring ReadProfileString(const std::wstring& section, const std::wstring& key, const std::wstring& defaultText,
                               const std::wstring& path) {
    // Grows fourfold from 64 to 65536 characters. At that last size the text is returned as it is,
    // so at most 65535 characters come back.
    std::wstring buffer(64, L'\0');
    for (;;) {
        const DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD n = ::GetPrivateProfileStringW(section.c_str(), key.c_str(), defaultText.c_str(), &buffer[0], size,
                                                   path.c_str());
        // n == size - 1 means the text was cut to fit.
        if (n < size - 1 || buffer.size() >= 65536) {
            buffer.resize(n);
            return buffer;
        }
        buffer.resize(buffer.size() * 4);
    }
}

bool WriteProfileString(const std::wstring& section, const std::wstring& key, const std::wstring& value,
                        const std::wstring& path) {
    // c_str() is never null, so an empty value is stored as empty text; a null would delete the
    // key.
    return ::WritePrivateProfileStringW(section.c_str(), key.c_str(), value.c_str(), path.c_str()) != FALSE;
}

std::string WideToUtf8(const std::wstring& text) {
    if (text.empty()) return std::string();
    // This first call only counts bytes. The length is passed explicitly, so no terminator is
    // counted and zeros inside the text are converted too.
    const int n =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

std::wstring Utf8ToWide(std::string_view text) {
    if (text.empty()) return std::wstring();
    // Counts first, as above; the explicit length matters here because a string_view need not be
    // terminated.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring out(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
    return out;
}

}  // namespace mivora
