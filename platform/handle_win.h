// Owners of kernel handles (mutex, thread, event, file), find handles (FindFirstFileW) and registry
// keys.
#pragma once

#include <windows.h>

#include "platform/unique_owner_win.h"

namespace mivora {

// Null is the empty value; INVALID_HANDLE_VALUE is taken as empty too, so CreateFile results can be
// held directly.
struct KernelHandleTraits {
    using Type = HANDLE;
    static HANDLE Invalid() { return nullptr; }
    static bool IsEmpty(HANDLE handle) { return handle == nullptr || handle == INVALID_HANDLE_VALUE; }
    static bool Close(HANDLE handle) { return ::CloseHandle(handle) != FALSE; }
};
using UniqueHandle = UniqueOwner<KernelHandleTraits>;

// FindFirstFileW answers INVALID_HANDLE_VALUE for nothing found, and its handle is closed with
// FindClose, never CloseHandle.
struct FindHandleTraits {
    using Type = HANDLE;
    static HANDLE Invalid() { return INVALID_HANDLE_VALUE; }
    static bool Close(HANDLE handle) { return ::FindClose(handle) != FALSE; }
};
using FindHandle = UniqueOwner<FindHandleTraits>;

// An opened key; the predefined roots (HKEY_CURRENT_USER, ...) are never held.
struct RegistryKeyTraits {
    using Type = HKEY;
    static HKEY Invalid() { return nullptr; }
    static bool Close(HKEY key) { return ::RegCloseKey(key) == ERROR_SUCCESS; }
};
using RegistryKey = UniqueOwner<RegistryKeyTraits>;

}  // namespace mivora
