// The launcher's state and its update path, apart from the window that shows it.
//
// Threads: the worker thread runs CheckUpdate and RunMainProgram (UpdateThreadProc); the animation
// thread reads m_nProgress and m_strCurStatus; a download runs on a thread of its own that the
// worker watches and may leave behind (upgrade/download_win.h), touching none of these
// members; the user-interface thread calls RequestStop when the window closes early and
// LockSettingsForExit before it ends a process whose worker has not finished. Every other member is
// set before the worker starts or belongs to the worker alone.
//
// Failures on the update path are silent: every step answers FALSE and the main program is started
// as usual. The only boxes shown are the upgrade question and the FTP client's file-error message.
// What the user is not shown goes to the attempt's journal (journal/journal_win.h): Launcher.log,
// and the outcome of an update attempt, recorded in the settings file and reported in the next poll.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "journal/journal_win.h"
#include "platform/settings_file_win.h"
#include "platform/sync_win.h"
#include "update/settings_text.h"
#include "update/status_texts.h"
#include "upgrade/download_win.h"
#include "upgrade/move_on.h"
#include "upgrade/package_check.h"
#include "wire/packet.h"

class CLauncherCore {
public:
    CLauncherCore();
    virtual ~CLauncherCore() = default;
    CLauncherCore(const CLauncherCore&) = delete;
    CLauncherCore& operator=(const CLauncherCore&) = delete;

    // --- the update workflow (worker thread) ---
    BOOL CheckUpdate();
    BOOL DownloadUpgrade();
    BOOL PromptUpgrade();
    void RunMainProgram();

    // --- set before the worker starts ---
    // The launcher's folder, where the settings file and the log live.
    void SetAppFolder(const std::wstring& appDir);
    // The Patch folder (ending with '\\') that a package is fetched into and checked in.
    void SetPatchFolder(const std::wstring& patchDir) { m_strPatchDir = patchDir; }
    // The maker's root public keys (one or more PEM blocks) that sign upgrade packages or certify the
    // release keys that do; empty: never start an upgrader.
    void SetRootKeys(const std::string& publicKeyPem) { m_strPublicKey = publicKeyPem; }
    // Shows the FTP client's local file-error box; empty: a box with no owner. Called on the
    // download's thread while the worker waits for it.
    void SetFileErrorBox(std::function<void(const std::wstring&)> show) { m_fnShowFileError = std::move(show); }
    // The status texts, loaded in the user's language.
    mivora::StatusTable& StatusTexts() { return m_strStatus; }
    // The build's MIVORA_PRODUCT_NAME unless set otherwise: the settings file and its section, and
    // the product a release key's certificate must name.
    void SetProduct(const std::wstring& product);

    // --- read by the animation thread ---
    int Progress() const { return m_nProgress.load(); }
    int ProgressMax() const { return m_nProgressMax; }
    // An entry of the status text table, or null before the first.
    const std::wstring* CurrentStatus() const { return m_strCurStatus.load(); }

    // --- what the settings file and the exchanges gave (worker thread) ---
    const uint8_t* ClientVersion() const { return m_byClientVer; }
    const uint8_t* Uid() const { return m_byUid; }
    int32_t ExampleVersion() const { return m_nExampleVersion; }
    uint32_t UpgradeVersion() const { return m_nUpgradeVersion; }

    // --- the settings file ---
    BOOL ReadSettings();
    void ReadClientVersion();
    void ReadExampleVersion();
    void ReadUpgradeVersion();
    // UID, and the SECRET and KEY_EPOCH its register reply gave (update/settings_text.h).
    void ReadUid();
    // True for an installation registered before secrets: it has an identifier and never asked for a
    // secret, so it registers anew, once.
    bool RegistersForSecret() const;
    // LAST_OUTCOME and LAST_OUTCOME_VERSION: what the next poll reports.
    void ReadOutcomeRecord();
    void WriteDefaultClientVersion();
    // The report the next poll carries (none when there is nothing to report).
    const mivora::OutcomeReport& PendingReport() const { return m_journal.Report(); }

    // --- the update-server exchange ---
    BOOL RegisterClient();
    BOOL PollUpdate();
    mivora::Packet BuildRegisterRequest() const;
    // Marked with the installation's secret when it holds one (wire/poll_mark.h). `flags` go in the
    // poll's byte 23 (kPollFlagMovingOn within a run that asks for another mirror).
    mivora::Packet BuildPollRequest(uint8_t flags = 0) const;
    // Judges a reply and takes what it carries; a granted identifier is written to the settings file,
    // with the secret and key epoch that came with it.
    BOOL ProcessReply(const mivora::Packet& reply);
    // Host of the update server: the settings file's UPDATE_SERVER, else the build-time default.
    // "host:port" picks another port than 53000.
    std::wstring ServerHost() const;

    // --- ending early (user-interface thread) ---
    // Tells the worker to stop at its next step; it walks away from a login or download under way.
    void RequestStop();
    bool StopRequested() const { return m_stop.IsSet(); }
    // Waits for a settings write under way and keeps any other from starting: the caller is about to
    // end the process while the worker still runs. Never released.
    void LockSettingsForExit() { m_settings.LockForExit(); }

    // Sets the status line to an entry of the status text table (never to other text, so the
    // animation thread can always read the entry it was given).
    void SetStatus(int position) { m_strCurStatus.store(&m_strStatus[static_cast<size_t>(position)]); }

protected:
    // Ends the window's modal loop; called on the worker thread by RunMainProgram.
    virtual void EndModalLoop() {}
    // The window that owns the boxes the worker shows (null: none).
    virtual HWND OwnerWindow() const { return nullptr; }
    // The upgrade question as a yes/no box owned by OwnerWindow(): IDYES, IDNO, or 0 when the box
    // could not be shown. Worker thread.
    virtual int AskUpgradeQuestion();
    // Starts Patch\Upgrader.exe with the one parameter, hidden, through the shell: true when the
    // shell started it, otherwise false with the error of the start. Worker thread.
    virtual bool StartUpgrader(const std::wstring& parameter, DWORD& error);

private:
    // Set before the worker starts (see the setters above).
    std::string m_strPublicKey;
    // How many roots must sign a release key's certificate (the build's setting).
    std::size_t m_nRootThreshold;
    std::wstring m_strPatchDir;
    mivora::StatusTable m_strStatus;
    std::function<void(const std::wstring&)> m_fnShowFileError;

    // Written by the worker, read by the animation thread.
    int m_nProgressMax = 100;
    std::atomic<int> m_nProgress{0};
    std::atomic<const std::wstring*> m_strCurStatus{nullptr};

    // The settings file's and the exchanges' values (worker thread).
    uint8_t m_byProductId = 16;
    uint8_t m_byClientVer[4] = {0, 0, 0, 0};
    uint8_t m_byOsCode = 0;
    uint8_t m_byUid[4] = {0, 0, 0, 0};
    mivora::SecretSetting m_secret;
    uint8_t m_byKeyEpoch = 0;
    uint8_t m_byFtpIp[4] = {0, 0, 0, 0};
    uint16_t m_nFtpPort = 0;
    uint8_t m_byUpdateMode = 0;
    int32_t m_nExampleVersion = 0;
    uint32_t m_nUpgradeVersion = 0;
    uint32_t m_nServerUpgradeVersion = 0;

    BOOL RunExchange(const mivora::Packet& request);
    // The same, but a reply is judged into `offer` (what the exchanges so far left, then what the
    // reply changed) rather than taken: the poll that asks for another mirror takes only the mirror.
    mivora::ReplyResult RunExchange(const mivora::Packet& request, mivora::ReplyState* offer);
    // One mirror's attempt: login, fetch and, when every file came, the check of the folder, telling
    // in `download` and `folderCheck` how far it came (`checked`: the folder was checked). The
    // download's backstop is the run's `budget`.
    BOOL FetchAndCheck(mivora::PackageDownload& download, mivora::PackageCheck& folderCheck, mivora::RunBudget& budget,
                       bool& checked);
    // Removes from Patch what the manifest it holds does not vouch for, and checks the rest.
    mivora::PackageCheck CheckFetchedFolder(const mivora::PackageDownload& download);
    // Records the failed attempt's outcome and polls, flagged as moving on, for another mirror; true
    // when the reply's mirror is one to try (then it is the one the next attempt uses).
    bool MoveToAnotherMirror(mivora::UpgradeOutcome outcome, const std::vector<uint32_t>& tried);

    // What the exchanges so far left, as the reply's judge takes and gives it.
    mivora::ReplyState ExchangeState() const;

    bool WriteSetting(const wchar_t* key, const std::wstring& value);
    std::wstring ReadSetting(const wchar_t* key, const wchar_t* defaultText) const;
    // How the recorded package in Patch checks out for the announced version (prompt time).
    // `trusted` receives the manifest the check trusted, for the journal's line.
    mivora::PackageCheck RecordedPackageCheck(mivora::Manifest& trusted);
    // Undoes UPGRADE_VERSION after the recorded package was refused at prompt time.
    void ForgetRecordedPackage();
    // The roots, threshold, product and the floor kept in the settings file (CERT_SERIAL,
    // CERT_NOT_BEFORE) that a package is judged by, read once per run, with the machine's clock of
    // the moment.
    mivora::PackageTrust Trust();
    // Raises the floor to a certificate of a package that fully verified.
    void RememberCertificate(const mivora::PackageSigner& signer);

    bool m_bPatchVerified = false;  // the download of this run verified the Patch folder
    // The FTP mirror (host order) the last download of this run used; 0 before any. An outcome is
    // recorded with it, and the next poll's report names it.
    uint32_t m_nAttemptMirror = 0;
    // The Patch folder's files that a check of this run found matching, held unchangeable for the
    // rest of the attempt (CheckUpdate's HoldUntilScopeEnds), so no later check reads them again.
    mivora::HeldFiles m_heldFiles;
    // The settings' part of Trust(), once read.
    bool m_bTrustRead = false;
    mivora::PackageTrust m_trust;
    mivora::PackageSigner m_downloadSigner;  // who signed the package the download verified
    mivora::Event m_stop;
    std::wstring m_strAppDir;
    std::wstring m_strProduct;
    mivora::SettingsFile m_settings;
    // After m_settings, which it writes the outcome record to.
    mivora::AttemptJournal m_journal{m_settings};
};

// The worker thread's procedure: CheckUpdate, then RunMainProgram. param is the CLauncherCore.
unsigned __stdcall UpdateThreadProc(void* param);
