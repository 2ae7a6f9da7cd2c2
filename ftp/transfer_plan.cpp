#include "ftp/transfer_plan.h"

#include "wire/manifest.h"

#include <array>

namespace mivora {

namespace {

bool EndsWithAny(const std::wstring& text, const wchar_t* separators) {
    if (text.empty()) {
        return false;
    }
    for (const wchar_t* s = separators; *s; ++s) {
        if (text.back() == *s) {
            return true;
        }
    }
    return false;
}

std::wstring Join(const std::wstring& dir, const std::wstring& name, wchar_t separator,
                  const wchar_t* knownSeparators) {
    std::wstring joined = dir;
    if (!EndsWithAny(dir, knownSeparators)) {
        joined += separator;
    }
    joined += name;
    return joined;
}

// Win32 error numbers, spelled out here because this file must not include <windows.h>.
struct Win32ToCause {
    uint32_t win32Error;
    int cause;
};

constexpr std::array<Win32ToCause, 33> kWin32Causes = {{
    {2, kCauseFileNotFound},       // ERROR_FILE_NOT_FOUND
    {3, kCauseBadPath},            // ERROR_PATH_NOT_FOUND
    {4, kCauseTooManyOpenFiles},   // ERROR_TOO_MANY_OPEN_FILES
    {5, kCauseAccessDenied},       // ERROR_ACCESS_DENIED
    {6, kCauseInvalidFile},        // ERROR_INVALID_HANDLE
    {15, kCauseBadPath},           // ERROR_INVALID_DRIVE
    {16, kCauseRemoveCurrentDir},  // ERROR_CURRENT_DIRECTORY
    {18, kCauseDirectoryFull},     // ERROR_NO_MORE_FILES
    {19, kCauseAccessDenied},      // ERROR_WRITE_PROTECT
    {21, kCauseHardIO},            // ERROR_NOT_READY
    {23, kCauseHardIO},            // ERROR_CRC
    {25, kCauseBadSeek},           // ERROR_SEEK
    {29, kCauseHardIO},            // ERROR_WRITE_FAULT
    {30, kCauseHardIO},            // ERROR_READ_FAULT
    {31, kCauseHardIO},            // ERROR_GEN_FAILURE
    {32, kCauseSharingViolation},  // ERROR_SHARING_VIOLATION
    {33, kCauseLockViolation},     // ERROR_LOCK_VIOLATION
    {36, kCauseSharingViolation},  // ERROR_SHARING_BUFFER_EXCEEDED
    {38, kCauseEndOfFile},         // ERROR_HANDLE_EOF
    {39, kCauseDiskFull},          // ERROR_HANDLE_DISK_FULL
    {53, kCauseBadPath},           // ERROR_BAD_NETPATH
    {65, kCauseAccessDenied},      // ERROR_NETWORK_ACCESS_DENIED
    {67, kCauseBadPath},           // ERROR_BAD_NET_NAME
    {80, kCauseAccessDenied},      // ERROR_FILE_EXISTS
    {82, kCauseDirectoryFull},     // ERROR_CANNOT_MAKE
    {112, kCauseDiskFull},         // ERROR_DISK_FULL
    {123, kCauseBadPath},          // ERROR_INVALID_NAME
    {131, kCauseBadSeek},          // ERROR_NEGATIVE_SEEK
    {132, kCauseBadSeek},          // ERROR_SEEK_ON_DEVICE
    {161, kCauseBadPath},          // ERROR_BAD_PATHNAME
    {167, kCauseLockViolation},    // ERROR_LOCK_FAILED
    {206, kCauseBadPath},          // ERROR_FILENAME_EXCED_RANGE
    {267, kCauseBadPath},          // ERROR_DIRECTORY
}};

}  // namespace

std::wstring FtpSearchPattern(const std::wstring& remoteDir) { return JoinRemotePath(remoteDir, L"*.*"); }

std::wstring JoinRemotePath(const std::wstring& remoteDir, const std::wstring& name) {
    return Join(remoteDir, name, L'/', L"/");
}

bool IsPlainFileName(const std::wstring& name) {
    std::string ascii;
    ascii.reserve(name.size());
    for (const wchar_t c : name) {
        // Anything beyond ASCII fails the rule below anyway; it must not be narrowed into it.
        if (c < 0x20 || c > 0x7E) return false;
        ascii += static_cast<char>(c);
    }
    return IsPlainFileName(std::string_view(ascii), nullptr);
}

std::wstring JoinLocalPath(const std::wstring& localDir, const std::wstring& name) {
    return Join(localDir, name, L'\\', L"\\/");
}

std::wstring PartialFolderOf(const std::wstring& localPath) {
    const size_t slash = localPath.find_last_of(L"\\/");
    const std::wstring folder = slash == std::wstring::npos ? std::wstring() : localPath.substr(0, slash);
    return folder + L".partial";
}

std::wstring PartialPathOf(const std::wstring& localPath) {
    const size_t slash = localPath.find_last_of(L"\\/");
    const std::wstring name = slash == std::wstring::npos ? localPath : localPath.substr(slash + 1);
    return PartialFolderOf(localPath) + L"\\" + name;
}

CopyPlan PlanCopy(uint32_t size) {
    CopyPlan plan;
    plan.chunk = size / 100;
    if (plan.chunk == 0) {
        // Under 100 bytes a step of size/100 would never move: copy everything at once.
        plan.finalStep = size;
        return plan;
    }
    // Steps are taken while done + chunk < size, so the final step is never empty.
    plan.loopSteps = (size - 1) / plan.chunk;
    plan.finalStep = size - plan.loopSteps * plan.chunk;
    return plan;
}

int FileErrorCauseFromWin32(uint32_t win32Error) {
    for (const auto& entry : kWin32Causes) {
        if (entry.win32Error == win32Error) {
            return entry.cause;
        }
    }
    return kCauseGeneric;
}

std::wstring FileErrorDescription(int cause) {
    static const wchar_t* const kDescriptions[] = {
        L"An unspecified error occurred.",
        L"The file could not be located.",
        L"All or part of the path is invalid.",
        L"The permitted number of open files was exceeded.",
        L"The file could not be accessed.",
        L"There was an attempt to use an invalid file handle.",
        L"The current working directory cannot be removed.",
        L"There are no more directory entries.",
        L"There was an error trying to set the file pointer.",
        L"There was a hardware error.",
        L"SHARE.EXE was not loaded, or a shared region was locked.",
        L"There was an attempt to lock a region that was already locked.",
        L"The disk is full.",
        L"The end of file was reached.",
    };
    constexpr int kCount = static_cast<int>(sizeof(kDescriptions) / sizeof(kDescriptions[0]));
    if (cause < kCauseGeneric || cause > kCount) {
        // The launcher has always shown this text for causes it does not know; support staff
        // recognise it, so it stays word for word.
        return L"DAVE - Can't Find Error Description.";
    }
    return kDescriptions[cause - 1];
}

std::wstring FormatFileErrorMessage(int cause) {
    return FileErrorDescription(cause) + L"   ( " + std::to_wstring(cause) + L" )";
}

}  // namespace mivora
