/*
 * Builds the paths by joining strings, without looking at the disk; the program paths start from
 * the module path, the others from a directory already cut.
 */
#include "update/launch_paths.h"

namespace mivora {

std::wstring DirectoryOf(const std::wstring& modulePath) {
    const size_t slash = modulePath.rfind(L'\\');
    // The slash is dropped, so each suffix brings its own: C:\Launcher.exe gives C:, not C:\.
    return slash == std::wstring::npos ? std::wstring() : modulePath.substr(0, slash);
}

std::wstring PatchDirectoryOf(const std::wstring& appDir) { return appDir + L"\\Patch\\"; }

std::wstring MainProgramPathOf(const std::wstring& modulePath) {
    return DirectoryOf(modulePath) + L"\\TenvikMivoraRun.exe";
}

std::wstring UpgraderPathOf(const std::wstring& modulePath) {
    return DirectoryOf(modulePath) + L"\\Patch\\Upgrader.exe";
}

std::wstring SettingsPathOf(const std::wstring& appDir, const std::wstring& product) {
    return appDir + L"\\" + product + L".ini";
}

std::wstring LogPathOf(const std::wstring& appDir) { return appDir + L"\\Launcher.log"; }

}  // namespace mivora
