#include "update/launcher_core.h"

#include <objbase.h>

#include <algorithm>
#include <cstring>

#include "platform/crypto_win.h"
#include "platform/system_win.h"
#include "update/build_settings.h"
#include "update/download_progress.h"
#include "update/exchange_win.h"
#include "update/launch_paths.h"
#include "update/os_code_win.h"
#include "update/settings_text.h"
#include "upgrade/download_win.h"
#include "upgrade/fetch_win.h"
#include "upgrade/move_on.h"
#include "upgrade/package_check.h"
#include "upgrade/verify_win.h"
#include "wire/poll_mark.h"

using namespace mivora;

namespace {

constexpr uint8_t kPromptBit = 0x10;

}  // namespace

CLauncherCore::CLauncherCore() : m_nRootThreshold(MIVORA_ROOT_THRESHOLD), m_strProduct(MIVORA_PRODUCT_NAME) {
    // Once per run: the Windows it runs on does not change meanwhile.
    m_byOsCode = GetOsCode();
    m_settings.SetFile(SettingsPathOf(m_strAppDir, m_strProduct), m_strProduct);
}

// ---------------------------------------------------------------------------------------------
// Settings file

void CLauncherCore::SetAppFolder(const std::wstring& appDir) {
    m_strAppDir = appDir;
    m_settings.SetFile(SettingsPathOf(m_strAppDir, m_strProduct), m_strProduct);
}

void CLauncherCore::SetProduct(const std::wstring& product) {
    m_strProduct = product;
    m_settings.SetFile(SettingsPathOf(m_strAppDir, m_strProduct), m_strProduct);
}

std::wstring CLauncherCore::ReadSetting(const wchar_t* key, const wchar_t* defaultText) const {
    return m_settings.Read(key, defaultText);
}

bool CLauncherCore::WriteSetting(const wchar_t* key, const std::wstring& value) { return m_settings.Write(key, value); }

BOOL CLauncherCore::ReadSettings() {
    if (!m_settings.Exists()) return FALSE;
    ReadClientVersion();
    ReadExampleVersion();
    ReadUpgradeVersion();
    ReadUid();
    ReadOutcomeRecord();
    return TRUE;
}

void CLauncherCore::ReadClientVersion() {
    const auto parts = ParseClientVersion(ReadSetting(L"CLIENT_VERSION", L"0.0.0"));
    for (size_t i = 0; i < 4; ++i) m_byClientVer[i] = parts[i];
}

void CLauncherCore::ReadExampleVersion() {
    m_nExampleVersion = LeadingNumber(ReadSetting(L"EXAMPLE_VERSION", L"0.0.0"));
}

void CLauncherCore::ReadUpgradeVersion() {
    m_nUpgradeVersion = static_cast<uint32_t>(LeadingNumber(ReadSetting(L"UPGRADE_VERSION", L"0.0.0")));
}

void CLauncherCore::ReadUid() {
    // Read as text: identifiers from 0x80000000 up are stored with a minus sign, which the profile
    // API's integer reader does not take.
    const auto bytes = UidBytes(ParseUid(ReadSetting(L"UID", L"0")));
    for (size_t i = 0; i < 4; ++i) m_byUid[i] = bytes[i];
    m_secret = ParseSecret(ReadSetting(L"SECRET", L""));
    m_byKeyEpoch = static_cast<uint8_t>(LeadingNumber(ReadSetting(L"KEY_EPOCH", L"0")));
}

bool CLauncherCore::RegistersForSecret() const {
    return (m_byUid[0] | m_byUid[1] | m_byUid[2] | m_byUid[3]) != 0 && m_secret.state == SecretState::Absent;
}

void CLauncherCore::ReadOutcomeRecord() {
    m_journal.TakeRecord(StoredReport(LeadingNumber(ReadSetting(L"LAST_OUTCOME", L"0")),
                                      LeadingNumber(ReadSetting(L"LAST_OUTCOME_VERSION", L"0"))),
                         ParseMirrorAddress(ReadSetting(L"LAST_OUTCOME_MIRROR", L"0")));
}

void CLauncherCore::WriteDefaultClientVersion() {
    WriteSetting(L"CLIENT_VERSION", L"0.0.0");
    for (uint8_t& b : m_byClientVer) b = 0;
}

std::wstring CLauncherCore::ServerHost() const {
    std::wstring host = ReadSetting(L"UPDATE_SERVER", L"");
    return host.empty() ? std::wstring(MIVORA_DEFAULT_UPDATE_SERVER) : host;
}

// ---------------------------------------------------------------------------------------------
// Update-server exchange (the socket side: update/exchange_win.cpp)

Packet CLauncherCore::BuildRegisterRequest() const {
    DWORD serial = 0;
    // The volume that holds the current directory; an unreadable serial is sent as 0.
    if (!::GetVolumeInformationW(nullptr, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) serial = 0;
    return BuildRegisterPacket(m_byProductId, m_byClientVer, m_byOsCode, serial);
}

namespace {

// The mark's HMAC on the launcher's SHA-256 (platform/crypto_win.h).
class CryptoApiHmac final : public HmacSha256 {
public:
    bool Compute(const std::uint8_t* key, std::size_t keySize, const std::uint8_t* data, std::size_t dataSize,
                 HmacSha256Digest& digest) override {
        CryptProvider provider;
        return AcquireVerifyProvider(provider) &&
               ComputeHmacSha256(provider.get(), key, keySize, data, dataSize, digest);
    }
};

}  // namespace

Packet CLauncherCore::BuildPollRequest(uint8_t flags) const {
    PollExtras extras;
    extras.mirrorIp = m_journal.ReportMirror();
    extras.flags = flags;
    if (m_secret.state != SecretState::Read) {
        return BuildPollPacket(m_byProductId, m_byClientVer, m_byUid, m_nExampleVersion, m_nUpgradeVersion,
                               m_journal.Report(), extras);
    }
    extras.keyEpoch = m_byKeyEpoch;
    Packet poll = BuildPollPacket(m_byProductId, m_byClientVer, m_byUid, m_nExampleVersion, m_nUpgradeVersion,
                                  m_journal.Report(), extras);
    // A poll that cannot be marked still goes out: the user gets the offer, the report just counts less.
    CryptoApiHmac hmac;
    MarkPoll(hmac, m_secret.secret, poll);
    return poll;
}

BOOL CLauncherCore::RegisterClient() { return RunExchange(BuildRegisterRequest()); }

BOOL CLauncherCore::PollUpdate() { return RunExchange(BuildPollRequest()); }

BOOL CLauncherCore::RunExchange(const Packet& request) { return Succeeded(RunExchange(request, nullptr)); }

ReplyResult CLauncherCore::RunExchange(const Packet& request, ReplyState* offer) {
    ExchangeFacts facts;
    facts.poll = request[1] == kCmdPoll;
    facts.movingOn = facts.poll && (request[kPollFlagsOffset] & kPollFlagMovingOn) != 0;
    const std::wstring server = ServerHost();
    facts.ended = ExchangeWithServer(server, request, m_stop.get(), facts.reply);
    ReplyResult result = ReplyResult::Rejected;
    if (offer) *offer = ExchangeState();
    if (facts.ended && !StopRequested()) {
        facts.processed = true;
        if (offer) {
            result = mivora::ProcessReply(facts.reply, *offer);
        } else {
            result = ProcessReply(facts.reply) == TRUE ? ReplyResult::UpdateTaken : ReplyResult::Rejected;
        }
        facts.taken = Succeeded(result);
    }
    facts.stopped = StopRequested();
    facts.state = offer ? *offer : ExchangeState();
    m_journal.Exchange(server, facts);
    return result;
}

ReplyState CLauncherCore::ExchangeState() const {
    ReplyState state{};
    std::memcpy(state.uid, m_byUid, 4);
    state.exampleVersion = m_nExampleVersion;
    state.upgradeVersion = m_nUpgradeVersion;
    state.serverUpgradeVersion = m_nServerUpgradeVersion;
    std::memcpy(state.ftpIp, m_byFtpIp, 4);
    state.ftpPort = m_nFtpPort;
    state.updateMode = m_byUpdateMode;
    return state;
}

BOOL CLauncherCore::ProcessReply(const Packet& reply) {
    ReplyState state = ExchangeState();
    const ReplyResult result = mivora::ProcessReply(reply, state);

    std::memcpy(m_byUid, state.uid, 4);
    m_nExampleVersion = state.exampleVersion;
    m_nServerUpgradeVersion = state.serverUpgradeVersion;
    std::memcpy(m_byFtpIp, state.ftpIp, 4);
    m_nFtpPort = state.ftpPort;
    m_byUpdateMode = state.updateMode;
    if (result == ReplyResult::UidGranted) {
        WriteSetting(L"UID", FormatW(L"%ld", static_cast<long>(static_cast<int32_t>(BigEndian32(m_byUid)))));
        // All zero when the server had no secret to give: written so, the launcher does not ask again.
        std::copy(std::begin(state.secret), std::end(state.secret), m_secret.secret.begin());
        m_secret.state = ParseSecret(FormatSecret(m_secret.secret)).state;
        m_byKeyEpoch = state.keyEpoch;
        WriteSetting(L"SECRET", FormatSecret(m_secret.secret));
        WriteSetting(L"KEY_EPOCH", FormatW(L"%u", static_cast<unsigned>(m_byKeyEpoch)));
    }
    return Succeeded(result) ? TRUE : FALSE;
}

// ---------------------------------------------------------------------------------------------
// Ending early

void CLauncherCore::RequestStop() {
    // A download under way is watched by the worker, which walks away from it on this.
    m_stop.Set();
}

// ---------------------------------------------------------------------------------------------
// The workflow

unsigned __stdcall UpdateThreadProc(void* param) {
    auto* core = static_cast<CLauncherCore*>(param);
    // The shell may use COM to start programs.
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (!core->CheckUpdate()) core->RunMainProgram();
    if (SUCCEEDED(com)) ::CoUninitialize();
    return 0;
}

BOOL CLauncherCore::CheckUpdate() {
    m_nProgress = 10;
    SetStatus(kStatusVerifying);
    m_journal.Start(LogPathOf(m_strAppDir), ModuleFilePath(), ServerHost());

    if (!ReadSettings()) {
        WriteDefaultClientVersion();
        m_nProgress = 15;
        if (StopRequested() || !RegisterClient()) return FALSE;
    } else if ((m_byUid[0] | m_byUid[1] | m_byUid[2] | m_byUid[3]) == 0) {
        if (StopRequested() || !RegisterClient()) return FALSE;
    } else if (RegistersForSecret()) {
        // Registered before secrets: it registers anew, once, and what it recorded under the old identifier
        // is not reported under the new one (the old one ages out of the figures as a silent installation).
        // A register refused or unanswered leaves the old identifier to poll with, unmarked, as before.
        if (StopRequested()) return FALSE;
        if (RegisterClient()) {
            m_journal.TakeRecord(OutcomeReport{});
            WriteSetting(L"LAST_OUTCOME", L"0");
            WriteSetting(L"LAST_OUTCOME_VERSION", L"0");
            WriteSetting(L"LAST_OUTCOME_MIRROR", L"0");
        }
    }
    if (StopRequested() || !PollUpdate()) return FALSE;
    SetStatus(kStatusDownloading);

    // From the check that reads the package's files to every way out of here.
    const HoldUntilScopeEnds hold(m_heldFiles);

    if (m_nUpgradeVersion < m_nServerUpgradeVersion) {
        if (!DownloadUpgrade()) return FALSE;
        // The version and the certificate's floor are recorded only for a package that verified.
        RememberCertificate(m_downloadSigner);
        WriteSetting(L"UPGRADE_VERSION", FormatW(L"%d", static_cast<int>(m_nServerUpgradeVersion)));
        // What the question, when the mode asks one, makes of it replaces this.
        m_journal.RecordOutcome(UpgradeOutcome::Downloaded, m_nServerUpgradeVersion, m_nAttemptMirror);
    }
    // Without a download UPGRADE_VERSION keeps the version last downloaded.

    if ((m_byUpdateMode & kPromptBit) && !StopRequested()) PromptUpgrade();
    return FALSE;
}

BOOL CLauncherCore::DownloadUpgrade() {
    // A download that fails on one mirror in a way another server could mend asks the update server
    // for another, up to kMaxMirrorsPerRun, all within the one time budget of the run: a move never
    // makes the user wait longer than one misbehaving server could. Files fetched and verified stay
    // in Patch, and a file cut short stays under its partial path, for the next mirror to go on
    // from; the folder is cleaned only once the run stops moving.
    RunBudget budget;
    std::vector<uint32_t> tried;
    for (;;) {
        tried.push_back(BigEndian32(m_byFtpIp));
        PackageDownload download;
        PackageCheck folderCheck = PackageCheck::MissingManifest;
        bool checked = false;
        const BOOL verified = FetchAndCheck(download, folderCheck, budget, checked);
        const bool stopped = StopRequested();
        const UpgradeOutcome outcome = DownloadOutcome(download, stopped, folderCheck);
        if (verified) return TRUE;
        const MoveAsk ask = AskForAnotherMirror(outcome, download.bound, download.fileHeldBehind, stopped, tried.size(),
                                                budget.LeftMs(TransferLimits(), GetTickCount()), kExchangeWaitMs);
        m_journal.MoveOn(ask, outcome, ExchangeState(), tried.size());
        if (ask == MoveAsk::Ask && MoveToAnotherMirror(outcome, tried)) continue;
        // The run stops here: what the last mirror left is judged as after any failed download, and
        // its outcome waits for the next start (a report not flagged as moving on).
        if (!checked && !StopRequested() && download.loggedIn) folderCheck = CheckFetchedFolder(download);
        m_journal.RecordOutcome(DownloadOutcome(download, StopRequested(), folderCheck), m_nServerUpgradeVersion,
                                m_nAttemptMirror);
        return FALSE;
    }
}

bool CLauncherCore::MoveToAnotherMirror(UpgradeOutcome outcome, const std::vector<uint32_t>& tried) {
    // The poll carries this failure and its mirror, flagged: the server then answers with another
    // ready mirror, never that one.
    m_journal.RecordOutcome(outcome, m_nServerUpgradeVersion, m_nAttemptMirror);
    if (StopRequested()) return false;
    ReplyState offer{};
    const ReplyResult result = RunExchange(BuildPollRequest(kPollFlagMovingOn), &offer);
    const MoveTake take = StopRequested() ? MoveTake::NoOffer
                                          : TakeOfferedMirror(result, offer.serverUpgradeVersion,
                                                              BigEndian32(offer.ftpIp), m_nServerUpgradeVersion, tried);
    if (!StopRequested()) m_journal.MoveOffer(take, offer);
    if (take != MoveTake::Take) return false;
    // Only the mirror is taken: the run's package, version and mode stay what the first reply said.
    std::memcpy(m_byFtpIp, offer.ftpIp, 4);
    m_nFtpPort = offer.ftpPort;
    return true;
}

BOOL CLauncherCore::FetchAndCheck(PackageDownload& download, PackageCheck& folderCheck, RunBudget& budget,
                                  bool& checked) {
    m_nAttemptMirror = BigEndian32(m_byFtpIp);
    checked = false;
    PackageDownloadRequest request;
    request.server = FormatW(L"%d.%d.%d.%d", m_byFtpIp[0], m_byFtpIp[1], m_byFtpIp[2], m_byFtpIp[3]);
    request.port = m_nFtpPort;
    request.user = ReadSetting(L"FTP_USER", MIVORA_DEFAULT_FTP_USER);
    request.password = ReadSetting(L"FTP_PASSWORD", MIVORA_DEFAULT_FTP_PASSWORD);
    m_journal.HideSecret(request.password);
    if (StopRequested()) return FALSE;
    request.remoteDir = L"/Upgrader";
    request.patchDir = m_strPatchDir;
    request.trust = Trust();
    request.expectedVersion = m_nServerUpgradeVersion;
    request.showFileError = m_fnShowFileError;
    // The journal outlives the call: the download is sealed before it is walked away from, and a
    // sealed client tells of no file error.
    request.onLocalFileError = [this](const std::wstring& file, DWORD error, const std::wstring& text) {
        m_journal.LocalFileError(file, error, text);
    };

    // The bar follows the package files, not the small head files before them; once a file has
    // completed it stays full for the rest of the download.
    bool barFull = false;
    download = RunPackageDownload(
        request, m_stop.get(),
        [&](const PackageDownloadProgress& p) {
            if (barFull) return;
            const uint32_t share = DownloadProgressShare(p.fileOpen, p.bytesDone, p.fileSize);
            const int progress = kDownloadProgressBase + static_cast<int>(share > 1000 ? 1000 : share);
            barFull = progress >= 100;
            m_nProgress = barFull ? 100 : progress;
        },
        TransferLimits(), &budget);
    m_journal.Download(download, StopRequested(), request.user, ExchangeState());
    // A limit that passed ends the download as a failed one: the folder is judged once the run
    // stops moving on (DownloadUpgrade).
    if (StopRequested() || !download.loggedIn) return FALSE;
    // A package that needed nothing fetched, or a first file too small or too quick for the
    // watcher to see complete, still leaves a complete download: the bar shows it full.
    const bool copied = download.finished && download.complete;
    if (!copied) return FALSE;
    m_nProgress = 100;
    folderCheck = CheckFetchedFolder(download);
    checked = true;
    m_bPatchVerified = folderCheck == PackageCheck::Verified;
    return m_bPatchVerified ? TRUE : FALSE;
}

PackageCheck CLauncherCore::CheckFetchedFolder(const PackageDownload& download) {
    // Files left from an earlier package, a broken download or a forged one must not stay where an
    // upgrader could be started from.
    // The files the fetch kept are held since it read them; the check reads only the others.
    m_downloadSigner = PackageSigner{};
    m_heldFiles.ReleaseAll();
    if (download.finished && download.held) m_heldFiles.TakeOver(*download.held);
    // The re-check after the fetch: the manifest judged again as the folder now holds it, which
    // catches one that changed while the files were fetched, and every file against it.
    Manifest trusted{};
    const PackageCheck check = CleanAndVerifyPatchFolder(m_strPatchDir, Trust(), m_nServerUpgradeVersion,
                                                         &m_downloadSigner, &m_heldFiles, &trusted);
    m_journal.PackageCheckResult(check, m_nServerUpgradeVersion, m_downloadSigner, &trusted, m_strPatchDir);
    return check;
}

PackageCheck CLauncherCore::RecordedPackageCheck(Manifest& trusted) {
    // Only the recorded package is asked about: a download judged its certificate inside the window,
    // and it stays runnable when the certificate runs out before the user says yes; every file is
    // still checked (read, unless an earlier check of this run holds it unchanged since), and the
    // product, the serial floor and the not-before still count.
    PackageTrust trust = Trust();
    trust.fetchedInsideWindow = true;
    return VerifyPatchFolder(m_strPatchDir, trust, m_nServerUpgradeVersion, nullptr, &m_heldFiles, &trusted);
}

void CLauncherCore::ForgetRecordedPackage() {
    // Only the record of the announced version is undone: a lower announcement is no reason to
    // fetch again what was refused. The next poll then sees nothing downloaded and fetches anew.
    if (!m_bPatchVerified && m_nUpgradeVersion != m_nServerUpgradeVersion) return;
    WriteSetting(L"UPGRADE_VERSION", L"0");
    m_nUpgradeVersion = 0;
}

PackageTrust CLauncherCore::Trust() {
    if (!m_bTrustRead) {
        m_trust.rootKeysPem = SplitPemKeys(m_strPublicKey);
        m_trust.threshold = m_nRootThreshold;
        m_trust.product = WideToUtf8(m_strProduct);
        const CertSerialSetting serial = ParseCertSerial(ReadSetting(L"CERT_SERIAL", L""));
        m_trust.floor.highestSerial = serial.serial;
        // The verdict then says FloorUnreadable (PackageCheckName), which is what the log is to show.
        m_trust.floorReadable = serial.state != CertSerialState::Unreadable;
        // An unreadable time is no floor: the serial alone still refuses revoked keys.
        int64_t notBefore = 0;
        if (ParseUtcTime(WideToUtf8(ReadSetting(L"CERT_NOT_BEFORE", L"")), notBefore)) {
            m_trust.floor.newestNotBefore = notBefore;
        }
        m_bTrustRead = true;
    }
    PackageTrust trust = m_trust;
    trust.machineClock = MachineClockSeconds();
    return trust;
}

void CLauncherCore::RememberCertificate(const PackageSigner& signer) {
    if (!signer.certified) return;
    const CertificateFloor raised = RaiseFloor(Trust().floor, signer.certificate);
    WriteSetting(L"CERT_SERIAL", FormatW(L"%lu", static_cast<unsigned long>(raised.highestSerial)));
    WriteSetting(L"CERT_NOT_BEFORE", Utf8ToWide(FormatUtcTime(raised.newestNotBefore)));
    // What a later check of this run judges by, as a fresh read of the settings would give it.
    m_trust.floor = raised;
}

BOOL CLauncherCore::PromptUpgrade() {
    // Ask only about a package that can be started (a download has just checked it). One refused is
    // never asked about again: without its record the next run downloads it once more. No question,
    // no attempt: nothing to report.
    Manifest trusted{};
    if (!m_bPatchVerified) {
        const PackageCheck recorded = RecordedPackageCheck(trusted);
        if (recorded != PackageCheck::Verified) {
            m_journal.PackageCheckResult(recorded, m_nServerUpgradeVersion, m_downloadSigner, &trusted, m_strPatchDir);
            ForgetRecordedPackage();
            return FALSE;
        }
    }
    PromptFacts facts;
    // Only a clear yes goes on. A box that could not be shown answers 0, as when its owner window
    // is being destroyed by an early Escape while the worker asks: that is no consent to run
    // anything with administrator rights.
    const int answer = AskUpgradeQuestion();
    facts.answer = answer == IDYES  ? QuestionAnswer::Yes
                   : answer == IDNO ? QuestionAnswer::No
                                    : QuestionAnswer::NotShown;
    facts.stopped = StopRequested();
    m_journal.Answer(facts);
    if (facts.answer == QuestionAnswer::Yes && !facts.stopped) {
        // Checked again right before the start: the folder may have changed while the question was open.
        facts.recheck = RecordedPackageCheck(trusted);
        if (facts.recheck != PackageCheck::Verified) ForgetRecordedPackage();
        // The check reads every file; the window may have been closed meanwhile.
        facts.stopped = StopRequested();
    }
    if (facts.answer != QuestionAnswer::Yes || facts.stopped || facts.recheck != PackageCheck::Verified) {
        // A yes whose package failed the check before the start: the check's refusal is the news.
        if (facts.answer == QuestionAnswer::Yes && !facts.stopped) {
            m_journal.PackageCheckResult(facts.recheck, m_nServerUpgradeVersion, m_downloadSigner, &trusted,
                                         m_strPatchDir);
        }
        m_journal.RecordOutcome(PromptOutcome(facts), m_nServerUpgradeVersion, m_nAttemptMirror);
        return FALSE;
    }
    // Recorded before the start: once it runs, the upgrader may rewrite the settings file.
    facts.upgraderStarted = true;
    m_journal.RecordOutcome(PromptOutcome(facts), m_nServerUpgradeVersion, m_nAttemptMirror);
    const std::wstring parameter = FormatW(L"%02d", static_cast<int>(m_byUpdateMode));
    DWORD startError = 0;
    // The upgrader runs on the files as checked; CheckUpdate's hold lets them go once this returns.
    facts.upgraderStarted = StartUpgrader(parameter, startError);
    m_journal.UpgraderStart(facts.upgraderStarted, parameter, startError);
    if (!facts.upgraderStarted)
        m_journal.RecordOutcome(PromptOutcome(facts), m_nServerUpgradeVersion, m_nAttemptMirror);
    return TRUE;
}

int CLauncherCore::AskUpgradeQuestion() {
    return ShowMessageBox(OwnerWindow(), m_strStatus[kStatusUpgradeQuestion], MB_YESNO | MB_ICONQUESTION);
}

bool CLauncherCore::StartUpgrader(const std::wstring& parameter, DWORD& error) {
    const bool started = ShellExecuteProgram(UpgraderPathOf(ModuleFilePath()), parameter.c_str(), SW_HIDE);
    error = started ? 0 : ::GetLastError();
    return started;
}

void CLauncherCore::RunMainProgram() {
    m_nProgress = 100;
    SetStatus(kStatusStarting);
    // A window closed early by the user cancels the start.
    const bool stopped = StopRequested();
    bool started = false;
    DWORD error = 0;
    if (!stopped) {
        started = ShellExecuteProgram(MainProgramPathOf(ModuleFilePath()), nullptr, SW_HIDE);
        if (!started) error = ::GetLastError();
    }
    m_journal.MainProgram(stopped, started, error);
    EndModalLoop();
}
