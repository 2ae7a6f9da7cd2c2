// The launcher's log file (the line and its rules: journal/launcher_log.h).
//
// Threads: any thread may write; a lock keeps each line whole and the move to Launcher.log.1 from
// racing with a write. Each line is one short open, append and close, so nothing stays open and
// another program (a support person's editor) may read the file meanwhile. A log that cannot be
// written, or moved aside at its bound, is skipped without a word: the launcher goes on as if it
// had written it, and the caller's last error is kept.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/sync_win.h"

namespace mivora {

class LauncherLog {
public:
    LauncherLog() = default;
    LauncherLog(const LauncherLog&) = delete;
    LauncherLog& operator=(const LauncherLog&) = delete;

    // Where the lines go from now on; empty (the start): nowhere.
    void SetPath(const std::wstring& path);
    // A text that must never reach the file (an FTP password); each is replaced wherever it stands.
    void AddSecret(const std::wstring& secret);
    // Appends one line: the UTC time, the step, its outcome and the reason (UTF-8; may be empty).
    void Write(std::string_view step, std::string_view outcome, std::string_view reason = {});

private:
    CriticalSection m_lock;
    std::wstring m_path;
    std::vector<std::string> m_secrets;
};

}  // namespace mivora
