/*
 * Turns the facts of an update run into log lines of step, result and reason, and keeps the
 * pending outcome report both in memory and in the settings file. Start sets the log's path, so it
 * comes before the calls that write lines. RecordOutcome and TakeRecord fill m_report and
 * m_reportMirror; Exchange names them in a poll's line and clears both copies once the answer was
 * processed. The later steps, from the download to the main program, write to the log alone and
 * leave the report as it is.
 */
#include "journal/journal_win.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

#include "ftp/transfer_bounds.h"
#include "platform/error_text_win.h"
#include "platform/system_win.h"
#include "wire/certificate.h"

namespace mivora {
namespace {

std::string Number(uint64_t value) { return std::to_string(value); }

// Whether a secret came with the identifier, and its key's epoch; never the secret itself.
std::string SecretWords(const ReplyState& state) {
    const bool any = std::any_of(std::begin(state.secret), std::end(state.secret), [](uint8_t b) { return b != 0; });
    return any ? ", with its secret (key epoch " + Number(state.keyEpoch) + ")" : ", without a secret";
}

std::string Hex(uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof(text), "0x%02X", static_cast<unsigned>(value));
    return text;
}

std::string Dotted(const uint8_t bytes[4]) {
    return Number(bytes[0]) + "." + Number(bytes[1]) + "." + Number(bytes[2]) + "." + Number(bytes[3]);
}

std::string Dotted(uint32_t address) {
    uint8_t bytes[4];
    PutBigEndian32(bytes, address);
    return Dotted(bytes);
}

// The listed files of a trusted manifest that the folder lacks: those the check refused and removed.
// The manifest stays when only files failed, so the names can still be read from it.
std::string MissingListedFiles(const std::wstring& patchDir, const Manifest& manifest) {
    // Only presence is tested, not content, so a bad file is named only after the check has
    // removed it. Folder and name are joined as they are, so patchDir must end with a separator.
    // An empty result means that no listed file is missing.
    std::string names;
    for (const ManifestEntry& entry : manifest.files) {
        if (FileExists(patchDir + Utf8ToWide(entry.name))) continue;
        names += (names.empty() ? "" : ", ") + entry.name;
    }
    return names;
}

}  // namespace

// None returns before the log as well as the settings, so a report already pending stays. Any
// other outcome is logged even on an unregistered installation; only the report is held back
// there.
void AttemptJournal::RecordOutcome(UpgradeOutcome outcome, uint32_t upgradeVersion, uint32_t mirrorIp) {
    if (outcome == UpgradeOutcome::None) return;
    const OutcomeReport report = MakeReport(outcome, upgradeVersion);
    std::string reason = "upgrade version " + Number(report.upgradeVersion);
    if (mirrorIp != 0) reason += ", FTP mirror " + Dotted(mirrorIp);
    m_log.Write("outcome", OutcomeName(report.code), reason + ", reported in the next poll");
    // The settings file exists once the launcher has registered; without it there is no one to report to.
    if (!m_settings.Exists()) return;
    // Memory and settings get the same report: the members serve a later poll of this run, the
    // settings a later run, which hands them back through TakeRecord. A report still pending is
    // replaced.
    m_report = report;
    m_reportMirror = mirrorIp;
    m_settings.Write(L"LAST_OUTCOME", FormatW(L"%u", static_cast<unsigned>(report.code)));
    m_settings.Write(L"LAST_OUTCOME_VERSION", FormatW(L"%u", static_cast<unsigned>(report.upgradeVersion)));
    m_settings.Write(L"LAST_OUTCOME_MIRROR", mirrorIp != 0 ? Utf8ToWide(Dotted(mirrorIp)) : std::wstring(L"0"));
}

void AttemptJournal::Start(const std::wstring& logPath, const std::wstring& launcherPath,
                           const std::wstring& serverHost) {
    m_log.SetPath(logPath);
    m_log.Write("start", "ok", "launcher " + WideToUtf8(launcherPath) + ", update server " + WideToUtf8(serverHost));
}

// Writes exactly one line, from the first branch that fits, then settles the report separately.
// The order matters: stopped comes first because a reply may have arrived before the window
// closed, and the reply is examined only after ended shows that there is one.
void AttemptJournal::Exchange(const std::wstring& serverHost, const ExchangeFacts& facts) {
    // A poll for another mirror is still a poll, so movingOn must be tested first to get its own
    // step name.
    const char* step = facts.movingOn ? "poll-moving-on" : facts.poll ? "poll" : "register";
    const std::string server = WideToUtf8(serverHost);
    const ReplyState& state = facts.state;
    const Packet& reply = facts.reply;
    if (facts.stopped) {
        m_log.Write(step, "stopped", "the window was closed");
    } else if (!facts.ended) {
        m_log.Write(step, "failed", "no reply from " + server + " within 2 s (unreachable, refused or silent)");
    } else if (!ServerAnswered(reply)) {
        m_log.Write(step, "failed", server + " sent no valid reply (nothing, or a frame whose checksum fails)");
    } else if (!facts.poll) {
        m_log.Write(step, facts.taken ? "answered" : "refused",
                    facts.taken ? "granted id " + Number(BigEndian32(state.uid)) + SecretWords(state)
                                : std::string("no id granted"));
    } else {
        std::string reason;
        // The packet only tells an update reply from other valid ones; versions and address come
        // from the state the workflow holds. With 9 in the state and 5 installed, a taken reply
        // gives "offered upgrade version 9 (installed 5)", one not taken "nothing newer".
        if (reply[1] == kReplyUpdate && facts.taken) {
            reason = "offered upgrade version " + Number(state.serverUpgradeVersion) + " (installed " +
                     Number(state.upgradeVersion) + "), update mode " + Hex(state.updateMode) + ", FTP " +
                     Dotted(state.ftpIp) + ":" + Number(state.ftpPort);
        } else if (reply[1] == kReplyUpdate) {
            reason = "nothing newer: upgrade version " + Number(state.serverUpgradeVersion) + " offered, " +
                     Number(state.upgradeVersion) + " installed";
        } else {
            reason = "acknowledged";
        }
        // Has to run before the clearing below, which would leave no name or version to print.
        // Code 0 means the poll had no report to carry.
        if (m_report.code != 0) {
            reason += "; delivered the report " + std::string(OutcomeName(m_report.code)) + " for upgrade version " +
                      Number(m_report.upgradeVersion);
            if (m_reportMirror != 0) reason += ", FTP mirror " + Dotted(m_reportMirror);
        }
        m_log.Write(step, facts.taken ? "answered" : "answered, no upgrade", reason);
    }
    // Sent once: a poll the server answered delivered the report, whatever the answer said.
    if (facts.processed && facts.poll && ServerAnswered(reply) && m_report.code != 0) {
        // Because processed is required, a reply that came as the window closed leaves the report
        // in place for a later run to send. The keys are set to "0" rather than removed, and code
        // 0 marks the record as empty.
        m_report = OutcomeReport{};
        m_reportMirror = 0;
        m_settings.Write(L"LAST_OUTCOME", L"0");
        m_settings.Write(L"LAST_OUTCOME_VERSION", L"0");
        m_settings.Write(L"LAST_OUTCOME_MIRROR", L"0");
    }
}

// Stops at the first cause that explains the result, and each test guards what is read after it:
// the error and the server's reply are used only when no limit has passed, the routes and counts
// only after a login and a verified manifest.
void AttemptJournal::Download(const PackageDownload& download, bool stopped, const std::wstring& user,
                              const ReplyState& state) {
    if (stopped) {
        m_log.Write("download", "stopped", "the window was closed");
        return;
    }
    const std::string server = Dotted(state.ftpIp) + ":" + Number(state.ftpPort);
    if (download.bound != TransferBound::None) {
        // The thread was left behind: what it saw last is its own, and not read here.
        m_log.Write(
            download.loggedIn ? "download" : "ftp-login", "failed",
            "the launcher's limit passed: " + std::string(TransferBoundName(download.bound)) + " (FTP " + server + ")");
        return;
    }
    std::string said = download.serverReply.empty() ? std::string() : "; the server said: " + download.serverReply;
    if (!download.loggedIn) {
        m_log.Write("ftp-login", "failed",
                    "user " + WideToUtf8(user) + " at " + server + ": " + ErrorText(download.error) + said);
        return;
    }
    // A manifest that did not check out is the package check's to name.
    if (download.manifestCheck != PackageCheck::Verified) return;
    // Which way each missing file came: what a field report of a slow upgrade asks first.
    // Which mirror served it: a mirror that misbehaves is known by its files. A route is listed
    // whether or not its file arrived: the download's line says where it broke.
    for (const FetchRoute& route : download.routes) {
        m_log.Write("fetch-file", route.delta ? "delta" : "whole",
                    route.name + ": " + route.reason + " (FTP " + server + ")");
    }
    if (download.complete) {
        // With 3 fetched, 2 by delta and 5 kept, the reason reads "3 files fetched, 2 made from
        // deltas, 5 already here"; the middle part drops out at 0.
        std::string reason = Number(download.filesFetched) + " files fetched, ";
        if (download.filesByDelta > 0) reason += Number(download.filesByDelta) + " made from deltas, ";
        m_log.Write("download", "ok", reason + Number(download.filesKept) + " already here (FTP " + server + ")");
        return;
    }
    m_log.Write(
        "download", "failed",
        "file " + WideToUtf8(download.fileName) + ": " + ErrorText(download.error) + said + " (FTP " + server + ")");
}

// Both lines open with the same account of the failed mirror. Only Ask adds the count, as in
// "mirror 1 of at most 3"; the other reasons give "not moving".
void AttemptJournal::MoveOn(MoveAsk ask, UpgradeOutcome outcome, const ReplyState& state, std::size_t tried) {
    if (ask == MoveAsk::Stopped) return;
    const std::string failed = "FTP mirror " + Dotted(state.ftpIp) + ":" + Number(state.ftpPort) + " failed (" +
                               std::string(OutcomeName(static_cast<uint8_t>(outcome))) + "): " + MoveAskText(ask);
    if (ask == MoveAsk::Ask) {
        m_log.Write("move-on", "asking",
                    failed + "; mirror " + Number(tried) + " of at most " + Number(kMaxMirrorsPerRun) +
                        ", asking the update server for another");
    } else {
        m_log.Write("move-on", "not moving", failed);
    }
}

// NoOffer gives its reason alone. Any other refusal adds the mirror and version that were turned
// down, so that a repeated offer can be recognised in the log.
void AttemptJournal::MoveOffer(MoveTake take, const ReplyState& offer) {
    const std::string mirror = Dotted(offer.ftpIp) + ":" + Number(offer.ftpPort);
    if (take == MoveTake::Take) {
        m_log.Write("move-on", "moving", "to FTP mirror " + mirror + " (" + MoveTakeText(take) + ")");
    } else if (take == MoveTake::NoOffer) {
        m_log.Write("move-on", "stopped", MoveTakeText(take));
    } else {
        m_log.Write("move-on", "stopped",
                    std::string(MoveTakeText(take)) + " (FTP " + mirror + ", upgrade version " +
                        Number(offer.serverUpgradeVersion) + ")");
    }
}

// Must stay clear of m_report, m_reportMirror and the settings, which the other members use
// without a lock. The step name is the same "download" as in the worker's own line, and an empty
// file name leaves just the error and the text.
void AttemptJournal::LocalFileError(const std::wstring& file, DWORD error, const std::wstring& text) {
    std::string reason = ErrorText(error);
    if (!file.empty()) reason = "file " + WideToUtf8(file) + ": " + reason;
    m_log.Write("download", "local file error", reason + " (" + WideToUtf8(text) + ")");
}

void AttemptJournal::PackageCheckResult(PackageCheck check, uint32_t version, const PackageSigner& signer,
                                        const Manifest* trusted, const std::wstring& patchDir) {
    if (check == PackageCheck::Verified) {
        std::string reason = "upgrade version " + Number(version);
        if (signer.certified) {
            const Certificate& used = signer.certificate;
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
    const std::string removed =
        trusted && (check == PackageCheck::FileMismatch || check == PackageCheck::MissingUpgrader)
            ? MissingListedFiles(patchDir, *trusted)
            : std::string();
    // The most exact wording wins: files found missing, then the one file RefusedFileOf ties to
    // the result, then a general phrase for a mismatch with no name to give, as when no manifest
    // was trusted.
    if (!removed.empty()) {
        reason += ": not as the manifest lists them, or missing: " + removed;
    } else if (const char* file = RefusedFileOf(check)) {
        reason += ": " + std::string(file);
    } else if (check == PackageCheck::FileMismatch) {
        reason += ": a file not as the manifest lists it";
    }
    m_log.Write("package-check", "refused", reason);
}

void AttemptJournal::Answer(const PromptFacts& facts) {
    const char* answer = facts.answer == QuestionAnswer::Yes  ? "yes"
                         : facts.answer == QuestionAnswer::No ? "no"
                                                              : "not shown";
    m_log.Write("question", facts.stopped ? "stopped" : "answered", answer);
}

// The error is read only when the start failed, so its value does not matter when started is true.
void AttemptJournal::UpgraderStart(bool started, const std::wstring& parameter, DWORD error) {
    if (started) {
        m_log.Write("upgrader", "started", "parameter " + WideToUtf8(parameter));
    } else {
        m_log.Write("upgrader", "not started", ErrorText(error));
    }
}

void AttemptJournal::MainProgram(bool stopped, bool started, DWORD error) {
    if (stopped) {
        m_log.Write("main-program", "not started", "the window was closed");
    } else if (started) {
        m_log.Write("main-program", "started");
    } else {
        m_log.Write("main-program", "failed", ErrorText(error));
    }
}

}  // namespace mivora
