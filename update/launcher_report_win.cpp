// What the launcher tells the maker: its log lines for each step of the workflow, and the outcome of
// an update attempt, kept in the settings file until a poll the server answered has carried it.
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/error_text_win.h"
#include "platform/system_win.h"
#include "update/attempt_outcome.h"
#include "update/launcher_core.h"
#include "update/launcher_log_win.h"
#include "update/settings_text.h"
#include "upgrade/verify_win.h"
#include "wire/certificate.h"
#include "wire/manifest.h"
#include "wire/outcome.h"

using namespace mivora;

namespace {

std::string Number(uint64_t value) { return std::to_string(value); }

// At least two uppercase digits, so 5 gives "0x05" and 0x10 gives "0x10"; the longest text is four
// characters and its null, which fits the buffer.
std::string Hex(uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof(text), "0x%02X", static_cast<unsigned>(value));
    return text;
}

std::string Dotted(const uint8_t bytes[4]) {
    return Number(bytes[0]) + "." + Number(bytes[1]) + "." + Number(bytes[2]) + "." + Number(bytes[3]);
}

// The listed files of a signed manifest that the check removed: those it refused. The manifest
// stays when only files failed, so the names can still be read from it.
std::string MissingListedFiles(const std::wstring& patchDir, const PackageTrust& trust, uint32_t version) {
    // Names are taken only from a manifest that verifies again here. If it does not, the empty
    // result makes LogPackageCheck fall back to a more general reason.
    Manifest manifest{};
    if (LoadVerifiedManifest(patchDir, trust, version, manifest) != PackageCheck::Verified) return {};
    std::string names;
    for (const ManifestEntry& entry : manifest.files) {
        // Folder and name are joined with no separator between them, so patchDir has to end with
        // its own.
        if (FileExists(patchDir + Utf8ToWide(entry.name))) continue;
        names += (names.empty() ? "" : ", ") + entry.name;
    }
    return names;
}

}  // namespace

// Loads the stored report into m_outcomeReport, the copy that LogExchange and ClearOutcomeRecord
// look at. An absent key falls back to "0". RecordOutcome writes the file only, so a new outcome
// is not in that copy until the next read.
void CLauncherCore::ReadOutcomeRecord() {
    m_outcomeReport = StoredReport(LeadingNumber(ReadSetting(L"LAST_OUTCOME", L"0")),
                                   LeadingNumber(ReadSetting(L"LAST_OUTCOME_VERSION", L"0")));
}

void CLauncherCore::RecordOutcome(UpgradeOutcome outcome) {
    // None leaves an earlier record in place instead of overwriting it.
    if (outcome == UpgradeOutcome::None) return;
    const OutcomeReport report = MakeReport(outcome, m_nServerUpgradeVersion);
    // Logged before the settings file is looked for, so the outcome reaches the log even when it
    // cannot be stored.
    m_log.Write("outcome", OutcomeName(report.code),
                "upgrade version " + Number(report.upgradeVersion) + ", reported in the next poll");
    // The settings file exists once the launcher has registered; without it there is no one to report to.
    if (!FileExists(SettingsPath())) return;
    // There is room for one report: a later outcome replaces the code and version of an earlier
    // one, delivered or not.
    WriteSetting(L"LAST_OUTCOME", FormatW(L"%u", static_cast<unsigned>(report.code)));
    WriteSetting(L"LAST_OUTCOME_VERSION", FormatW(L"%u", static_cast<unsigned>(report.upgradeVersion)));
}

void CLauncherCore::ClearOutcomeRecord() {
    // Code 0 means no report was loaded, and the file is then left untouched. Otherwise both keys
    // are zeroed whatever they hold by now, so a new outcome must be recorded after this call, not
    // before it.
    if (m_outcomeReport.code == 0) return;
    m_outcomeReport = OutcomeReport{};
    WriteSetting(L"LAST_OUTCOME", L"0");
    WriteSetting(L"LAST_OUTCOME_VERSION", L"0");
}

void CLauncherCore::LogStart() {
    m_log.Write("start", "ok",
                "launcher " + WideToUtf8(ModuleFilePath()) + ", update server " + WideToUtf8(ServerHost()));
}

// Writes one line, from the first test that applies. It reads the members the reply has filled, so
// it must run after the reply is processed, and before ClearOutcomeRecord, which would empty the
// report named at the end.
void CLauncherCore::LogExchange(const Packet& request, bool ended, const Packet& reply, BOOL taken) {
    const bool poll = request[1] == kCmdPoll;
    const char* step = poll ? "poll" : "register";
    const std::string server = WideToUtf8(ServerHost());
    // Tested first, because an exchange cut short by closing the window would otherwise be logged
    // as a server failure.
    if (StopRequested()) {
        m_log.Write(step, "stopped", "the window was closed");
        return;
    }
    if (!ended) {
        m_log.Write(step, "failed", "no reply from " + server + " within 2 s (unreachable, refused or silent)");
        return;
    }
    if (!ServerAnswered(reply)) {
        m_log.Write(step, "failed", server + " sent no valid reply (nothing, or a frame whose checksum fails)");
        return;
    }
    if (!poll) {
        // The identifier is held high byte first: 00 00 30 39 is logged as 12345.
        m_log.Write(step, taken ? "answered" : "refused",
                    taken ? "granted id " + Number(BigEndian32(m_byUid)) : std::string("no id granted"));
        return;
    }
    std::string reason;
    // An update reply splits on taken: an offer the launcher accepted, or a version that is
    // nothing new to it. Replies of another kind count as a plain acknowledgement.
    if (reply[1] == kReplyUpdate && taken) {
        reason = "offered upgrade version " + Number(m_nServerUpgradeVersion) + " (installed " +
                 Number(m_nUpgradeVersion) + "), update mode " + Hex(m_byUpdateMode) + ", FTP " + Dotted(m_byFtpIp) +
                 ":" + Number(m_nFtpPort);
    } else if (reply[1] == kReplyUpdate) {
        reason = "nothing newer: upgrade version " + Number(m_nServerUpgradeVersion) + " offered, " +
                 Number(m_nUpgradeVersion) + " installed";
    } else {
        reason = "acknowledged";
    }
    // Only a valid reply to a poll gets this far, and its kind does not matter: even an
    // acknowledgement shows that the server received the report.
    if (m_outcomeReport.code != 0) {
        reason += "; delivered the report " + std::string(OutcomeName(m_outcomeReport.code)) + " for upgrade version " +
                  Number(m_outcomeReport.upgradeVersion);
    }
    m_log.Write(step, taken ? "answered" : "answered, no upgrade", reason);
}

// The tests go from the outermost cause inwards: stop, time limit, login, manifest, files. Each
// return keeps later fields from being read when the attempt never got as far as filling them.
void CLauncherCore::LogDownload(const PackageDownloadOutcome& download, const std::wstring& user) {
    if (StopRequested()) {
        m_log.Write("download", "stopped", "the window was closed");
        return;
    }
    const std::string server = Dotted(m_byFtpIp) + ":" + Number(m_nFtpPort);
    if (download.bound != TransferBound::None) {
        // The thread was left behind: what it saw last is its own, and not read here.
        m_log.Write(
            download.loggedIn ? "download" : "ftp-login", "failed",
            "the launcher's limit passed: " + std::string(TransferBoundName(download.bound)) + " (FTP " + server + ")");
        return;
    }
    // Stays empty when the server said nothing, so it can be appended to either failure line as it
    // is.
    std::string said = download.serverReply.empty() ? std::string() : "; the server said: " + download.serverReply;
    if (!download.loggedIn) {
        m_log.Write("ftp-login", "failed",
                    "user " + WideToUtf8(user) + " at " + server + ": " + ErrorText(download.error) + said);
        return;
    }
    const PackageFetch& fetch = download.fetch;
    // A manifest that did not check out is the package check's to name.
    if (fetch.manifestCheck != PackageCheck::Verified) return;
    // Which way each missing file came: what a field report of a slow upgrade asks first.
    for (const FetchRoute& route : fetch.routes) {
        m_log.Write("fetch-file", route.delta ? "delta" : "whole", route.name + ": " + route.reason);
    }
    // The per-file lines above are written even if the download then fails. With 3 fetched, none
    // by delta and 4 kept, this line reads "3 files fetched, 4 already here".
    if (fetch.complete) {
        std::string reason = Number(fetch.filesFetched) + " files fetched, ";
        if (fetch.filesByDelta > 0) reason += Number(fetch.filesByDelta) + " made from deltas, ";
        m_log.Write("download", "ok", reason + Number(fetch.filesKept) + " already here");
        return;
    }
    // The error code comes from the download's own record, not from GetLastError, which calls made
    // since may have changed.
    m_log.Write("download", "failed",
                "file " + WideToUtf8(download.fileName) + ": " + ErrorText(download.error) + said);
}

void CLauncherCore::LogLocalFileError(const std::wstring& file, DWORD error, const std::wstring& text) {
    std::string reason = ErrorText(error);
    if (!file.empty()) reason = "file " + WideToUtf8(file) + ": " + reason;
    m_log.Write("download", "local file error", reason + " (" + WideToUtf8(text) + ")");
}

void CLauncherCore::LogPackageCheck(PackageCheck check) {
    if (check == PackageCheck::Verified) {
        std::string reason = "upgrade version " + Number(m_nServerUpgradeVersion);
        // The signer is either a release key vouched for by a certificate, whose serial and
        // validity are logged, or a root key itself, which has no certificate to show.
        if (m_downloadSigner.certified) {
            const Certificate& used = m_downloadSigner.certificate;
            reason += ", release key certificate serial " + Number(used.serial) + ", valid " +
                      FormatUtcTime(used.notBefore) + " to " + FormatUtcTime(used.notAfter);
        } else {
            reason += ", signed by a root key";
        }
        m_log.Write("package-check", "passed", reason);
        return;
    }
    std::string reason = PackageCheckName(check);
    // A listed file that did not match was removed by the check, which then finds it missing (the
    // upgrader: MissingUpgrader): the files the manifest lists and the folder lacks are those.
    const std::string removed = check == PackageCheck::FileMismatch || check == PackageCheck::MissingUpgrader
                                    ? MissingListedFiles(m_strPatchDir, Trust(), m_nServerUpgradeVersion)
                                    : std::string();
    // The most exact reason wins: names from the manifest, then the one file tied to this check
    // result, then a general phrase for a mismatch.
    if (!removed.empty()) {
        reason += ": not as the manifest lists them, or missing: " + removed;
    } else if (const char* file = RefusedFileOf(check)) {
        reason += ": " + std::string(file);
    } else if (check == PackageCheck::FileMismatch) {
        reason += ": a file not as the manifest lists it";
    }
    m_log.Write("package-check", "refused", reason);
}

void CLauncherCore::LogAnswer(const PromptFacts& facts) {
    const char* answer = facts.answer == QuestionAnswer::Yes  ? "yes"
                         : facts.answer == QuestionAnswer::No ? "no"
                                                              : "not shown";
    // A yes given while the window was closing is logged as "stopped" with the answer "yes", so
    // the log shows why no upgrader followed.
    m_log.Write("question", facts.stopped ? "stopped" : "answered", answer);
}

void CLauncherCore::LogPrompt(const PromptFacts& facts) {
    // Without a yes, or after a stop, there is no recheck or start to report; LogAnswer words
    // those cases.
    if (facts.answer != QuestionAnswer::Yes || facts.stopped) return;
    if (facts.recheck != PackageCheck::Verified) {
        LogPackageCheck(facts.recheck);
        return;
    }
    if (facts.upgraderStarted) {
        // The parameter is the update mode in decimal with at least two digits: mode 0x10 appears
        // here as 16, while LogExchange shows it as 0x10.
        m_log.Write("upgrader", "started",
                    "parameter " + WideToUtf8(FormatW(L"%02d", static_cast<int>(m_byUpdateMode))));
    } else {
        // The last error must still be the one the failed start left. Log lines written in between
        // do no harm, since LauncherLog::Write restores it, but other system calls placed before
        // this one could replace it.
        m_log.Write("upgrader", "not started", ErrorText(::GetLastError()));
    }
}
