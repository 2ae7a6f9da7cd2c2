/*
 * Reads, deletes, stamps and renames files through Win32, with results a caller can act on. Most
 * of the code serves the rename through an open handle, which goes to ntdll: the new path is first
 * put into NT form, then laid out behind a variable-length structure, and a failing NTSTATUS is
 * turned back into a Win32 last error.
 */
#include "platform/file_win.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/handle_win.h"

namespace mivora {
namespace {

// ntdll's IO_STATUS_BLOCK and FILE_RENAME_INFORMATION, as the driver kit defines them.
struct IoStatusBlock {
    union {
        LONG status;
        void* pointer;
    };
    ULONG_PTR information;
};
struct FileRenameInformation {
    BOOLEAN replaceIfExists;
    HANDLE rootDirectory;
    ULONG fileNameLength;  // in bytes
    WCHAR fileName[1];
};
constexpr int kFileRenameInformationClass = 10;
using NtSetInformationFileProc = LONG(NTAPI*)(HANDLE, IoStatusBlock*, void*, ULONG, int);
using RtlNtStatusToDosErrorProc = ULONG(NTAPI*)(LONG);

template <typename Proc>
Proc NtdllProc(const char* name) {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<Proc>(reinterpret_cast<void*>(GetProcAddress(ntdll, name))) : nullptr;
}

// The NT spelling of a path, which the rename wants: \??\C:\... or \??\UNC\server\share\...; empty
// for a device path or one Windows cannot make full.
std::wstring NtPathOf(const std::wstring& path) {
    // With no buffer the call returns the size including the terminating null; the second call
    // returns the length without it. A length that no longer fits means the answer changed in
    // between, for instance with the current directory.
    const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) return {};
    std::wstring full(size, L'\0');
    const DWORD length = GetFullPathNameW(path.c_str(), size, &full[0], nullptr);
    if (length == 0 || length >= size) return {};
    full.resize(length);
    if (full.compare(0, 4, L"\\\\?\\") == 0) return L"\\??\\" + full.substr(4);
    if (full.compare(0, 4, L"\\\\.\\") == 0) return {};
    if (full.compare(0, 2, L"\\\\") == 0) return L"\\??\\UNC\\" + full.substr(2);
    return L"\\??\\" + full;
}

}  // namespace

SmallFileRead ReadSmallFile(const std::wstring& path, std::size_t maxBytes, std::string& contents) {
    // Shares reading alone, so a file that someone holds open for writing gives Failed, not
    // Missing.
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        const DWORD error = GetLastError();
        return (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) ? SmallFileRead::Missing
                                                                                : SmallFileRead::Failed;
    }
    std::string data(maxBytes + 1, '\0');
    std::size_t filled = 0;
    // ReadFile may return fewer bytes than asked for, so it is repeated until the end of the file
    // (0 bytes) or a full buffer. With maxBytes 11, a 12-byte file fills all 12 places and is
    // TooLarge.
    while (filled < data.size()) {
        DWORD got = 0;
        if (!ReadFile(file.get(), &data[filled], static_cast<DWORD>(data.size() - filled), &got, nullptr)) {
            return SmallFileRead::Failed;
        }
        if (got == 0) break;
        filled += got;
    }
    if (filled > maxBytes) return SmallFileRead::TooLarge;
    data.resize(filled);
    contents = std::move(data);
    return SmallFileRead::Ok;
}

bool DeleteFileEvenIfReadOnly(const std::wstring& path) {
    if (DeleteFileW(path.c_str())) return true;
    return SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL) && DeleteFileW(path.c_str());
}

bool ReadFileStamp(const std::wstring& path, FileStamp& stamp) {
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &attributes)) return false;
    if (attributes.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
    stamp.size = (static_cast<uint64_t>(attributes.nFileSizeHigh) << 32) | attributes.nFileSizeLow;
    stamp.lastWrite = FileTimeValue(attributes.ftLastWriteTime);
    return true;
}

bool OpenFileSize(HANDLE file, uint64_t& size) {
    LARGE_INTEGER large{};
    if (!GetFileSizeEx(file, &large)) return false;
    size = static_cast<uint64_t>(large.QuadPart);
    return true;
}

bool RenameOpenFile(HANDLE file, const std::wstring& newPath) {
    static const auto setInformation = NtdllProc<NtSetInformationFileProc>("NtSetInformationFile");
    static const auto toDosError = NtdllProc<RtlNtStatusToDosErrorProc>("RtlNtStatusToDosError");
    const std::wstring target = NtPathOf(newPath);
    if (!setInformation || !toDosError) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return false;
    }
    // The name's length in bytes must fit the 16-bit count of an NT string: 32767 characters are
    // 65534 bytes. The prefix counts too.
    if (target.empty() || target.size() > 32767) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    const std::size_t nameBytes = target.size() * sizeof(WCHAR);
    // ULONG_PTRs, so that the structure's handle is aligned.
    std::vector<ULONG_PTR> buffer((offsetof(FileRenameInformation, fileName) + nameBytes) / sizeof(ULONG_PTR) + 1);
    // The name runs on past the one-element array into the rest of the buffer. In a 64-bit build
    // it starts at offset 20, so a 10-character name needs 40 bytes; 40 / 8 + 1 gives 6 elements,
    // 48 bytes. The name is not null-terminated: fileNameLength tells where it ends.
    auto* info = reinterpret_cast<FileRenameInformation*>(buffer.data());
    info->replaceIfExists = TRUE;
    info->rootDirectory = nullptr;
    info->fileNameLength = static_cast<ULONG>(nameBytes);
    std::memcpy(info->fileName, target.data(), nameBytes);
    IoStatusBlock status{};
    const LONG result = setInformation(file, &status, info, static_cast<ULONG>(buffer.size() * sizeof(ULONG_PTR)),
                                       kFileRenameInformationClass);
    // An NTSTATUS is negative for warnings and errors; success and informational codes are not.
    if (result < 0) {
        SetLastError(toDosError(result));
        return false;
    }
    return true;
}

}  // namespace mivora
