#include "platform/file_win.h"

#include "platform/handle_win.h"

namespace mivora {

SmallFileRead ReadSmallFile(const std::wstring& path, std::size_t maxBytes, std::string& contents) {
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        const DWORD error = GetLastError();
        return (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) ? SmallFileRead::Missing
                                                                                : SmallFileRead::Failed;
    }
    std::string data(maxBytes + 1, '\0');
    std::size_t filled = 0;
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

}  // namespace mivora
