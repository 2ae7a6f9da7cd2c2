// Paths the launcher derives from its own executable's path.
#pragma once

#include <string>

namespace mivora {

// Everything before the last backslash; empty when there is none.
std::wstring DirectoryOf(const std::wstring& modulePath);
// The app directory followed by "\Patch\".
std::wstring PatchDirectoryOf(const std::wstring& appDir);
// The main program beside the launcher: app directory + "\TenvikMivoraRun.exe".
std::wstring MainProgramPathOf(const std::wstring& modulePath);
// The upgrader in the patch folder: app directory + "\Patch\Upgrader.exe".
std::wstring UpgraderPathOf(const std::wstring& modulePath);
// The settings file: app directory + "\" + product + ".ini".
std::wstring SettingsPathOf(const std::wstring& appDir, const std::wstring& product);
// The launcher's log, beside the settings file: app directory + "\Launcher.log".
std::wstring LogPathOf(const std::wstring& appDir);

}  // namespace mivora
