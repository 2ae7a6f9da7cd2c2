// Small wrappers over the process-wide Win32 calls the launcher makes.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/handle_win.h"

namespace mivora {

// Full path of this executable, however long (the buffer grows until the path fits).
std::wstring ModuleFilePath();

// True when a mutex of this name already existed. Keeps nothing: a mutex it created is released and
// closed again before it answers false. A mutex it may not open (access denied) answers false.
bool IsAlreadyRunning(const wchar_t* name);

// The single-instance test that also holds the name: creates the mutex, owned by the calling
// thread, and hands it to `held`, so that the name stays taken, with no moment between test and
// hold, for as long as the caller keeps the handle. False when a mutex of this name already existed
// (`held` empty). A mutex it may not open (access denied) answers true with `held` empty, as
// IsAlreadyRunning answers false for it.
bool AcquireInstanceMutex(const wchar_t* name, UniqueHandle& held);

// printf-style formatting into a wide string (msvcrt rules: %s takes a wide string).
std::wstring FormatW(const wchar_t* format, ...);

// Starts a program through the shell with the given parameters (may be null) and show command,
// no verb, no working directory, no mask flags: on failure the shell shows its own message.
bool ShellExecuteProgram(const std::wstring& file, const wchar_t* parameters, int showCommand);

// Message box; returns the button pressed (IDYES, IDNO, IDOK) or 0 when none could be shown.
int ShowMessageBox(HWND owner, const std::wstring& text, UINT type);

// Reads a string value (REG_SZ or REG_EXPAND_SZ, not expanded) read-only; empty when the key or the
// value is missing or of another type.
std::wstring ReadRegistryString(HKEY root, const std::wstring& keyPath, const std::wstring& valueName);
// Reads any value's raw bytes read-only; false when the key or value is missing.
bool ReadRegistryBytes(HKEY root, const std::wstring& keyPath, const std::wstring& valueName,
                       std::vector<std::uint8_t>& data);

// --- settings (profile) files ---
bool FileExists(const std::wstring& path);
// The key's whole text, however long; the default when the key or file is absent.
std::wstring ReadProfileString(const std::wstring& section, const std::wstring& key, const std::wstring& defaultText,
                               const std::wstring& path);
bool WriteProfileString(const std::wstring& section, const std::wstring& key, const std::wstring& value,
                        const std::wstring& path);

std::string WideToUtf8(const std::wstring& text);
std::wstring Utf8ToWide(std::string_view text);

}  // namespace mivora
