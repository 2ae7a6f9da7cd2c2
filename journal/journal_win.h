// The attempt's journal: what the launcher tells the maker about a run of the update workflow. It
// owns the log (Launcher.log), the outcome of an update attempt kept in the settings file, and the
// report the next poll carries until a poll the server answered has delivered it.
//
// The workflow calls it one way, with the facts it already has; the journal reads nothing of the
// workflow's. Threads: the worker thread calls every member but LocalFileError, which the download's
// thread calls while the worker waits for it; the log keeps each line whole.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "journal/attempt_outcome.h"
#include "journal/launcher_log_win.h"
#include "platform/settings_file_win.h"
#include "upgrade/download.h"
#include "upgrade/move_on.h"
#include "upgrade/package_check.h"
#include "wire/manifest.h"
#include "wire/outcome.h"
#include "wire/packet.h"

namespace mivora {

// What one exchange with the update server came to.
struct ExchangeFacts {
    bool poll = false;       // a poll; otherwise a registration
    bool movingOn = false;   // a poll sent within a run to ask for another FTP mirror
    bool ended = false;      // a reply came within the wait
    bool processed = false;  // the reply was judged (it came, and the window was still open)
    bool taken = false;      // the reply was judged and what it carried taken
    bool stopped = false;    // the window has been closed
    Packet reply{};
    ReplyState state{};  // what the workflow holds after the reply
};

class AttemptJournal {
public:
    explicit AttemptJournal(SettingsFile& settings) : m_settings(settings) {}
    AttemptJournal(const AttemptJournal&) = delete;
    AttemptJournal& operator=(const AttemptJournal&) = delete;

    // --- the outcome record (settings file: LAST_OUTCOME, LAST_OUTCOME_VERSION, LAST_OUTCOME_MIRROR) ---
    // The report recorded in the settings file, as the workflow read it with the other settings at
    // the start: what the next poll is to carry, and the FTP mirror the attempt used (host order;
    // 0: none named).
    void TakeRecord(const OutcomeReport& stored, uint32_t mirrorIp = 0) {
        m_report = stored;
        m_reportMirror = stored.code != 0 ? mirrorIp : 0;
    }
    // The report the next poll carries; none when there is nothing to report.
    const OutcomeReport& Report() const { return m_report; }
    // The mirror the reported attempt used (0 when none is named or nothing is reported).
    uint32_t ReportMirror() const { return m_reportMirror; }
    // Writes the outcome of the attempt that just ended, with the mirror it used (0: none, as for a
    // question about a package an earlier run fetched), for the next poll (None: nothing). It is
    // also the report a poll of this run carries from now on: the poll that asks for another mirror.
    void RecordOutcome(UpgradeOutcome outcome, uint32_t upgradeVersion, uint32_t mirrorIp = 0);

    // --- the log's lines, one per step of the workflow ---
    // Where the lines go from now on, and the run's first line.
    void Start(const std::wstring& logPath, const std::wstring& launcherPath, const std::wstring& serverHost);
    // A text that must never reach the log (an FTP password).
    void HideSecret(const std::wstring& secret) { m_log.AddSecret(secret); }
    // The exchange's line; after a poll the server answered, the report it carried has been
    // delivered and the record is cleared.
    void Exchange(const std::wstring& serverHost, const ExchangeFacts& facts);
    // The download's end: a limit that passed, a failed login, the fetch's result.
    void Download(const PackageDownload& download, bool stopped, const std::wstring& user, const ReplyState& state);
    // A failed attempt on the FTP mirror `state` names (ftpIp, ftpPort), reported as `outcome`:
    // whether the run asks for another mirror, and why (nothing for a window closed). `tried` counts
    // the mirrors of this run, this one included.
    void MoveOn(MoveAsk ask, UpgradeOutcome outcome, const ReplyState& state, std::size_t tried);
    // What the poll that asked for another mirror brought: the mirror taken, or why the run stops
    // moving on. `offer` is the reply as judged.
    void MoveOffer(MoveTake take, const ReplyState& offer);
    // On the download's thread: a file that could not be written here.
    void LocalFileError(const std::wstring& file, DWORD error, const std::wstring& text);
    // A check of the Patch folder for `version`; `trusted` is the manifest the check trusted (null
    // when it trusted none), from which a refusal names the listed files the folder lacks.
    void PackageCheckResult(PackageCheck check, uint32_t version, const PackageSigner& signer, const Manifest* trusted,
                            const std::wstring& patchDir);
    // The answer the upgrade question got.
    void Answer(const PromptFacts& facts);
    // The upgrader's start with `parameter`; `error` is its start's when it could not be started.
    void UpgraderStart(bool started, const std::wstring& parameter, DWORD error);
    // The main program's start (not tried: the window was closed).
    void MainProgram(bool stopped, bool started, DWORD error);

private:
    SettingsFile& m_settings;
    LauncherLog m_log;
    OutcomeReport m_report;
    uint32_t m_reportMirror = 0;
};

}  // namespace mivora
