// What an update attempt's end is reported as in the next poll (wire/outcome.h), from what the
// launcher saw on its way: the login, the fetch, the package check, the question and the upgrader's
// start. Plain rules over plain facts, so that every path of the workflow has its tested code.
#pragma once

#include <cstdint>

#include "upgrade/download.h"
#include "upgrade/package_check.h"
#include "wire/outcome.h"
#include "wire/packet.h"

namespace mivora {

// The outcome of a download attempt (login, fetch, check) that ended it, from the download, whether
// the user closed the window meanwhile (`stopped`) and the check of the whole folder afterwards;
// None when the package checked out (what follows decides) or when the user ended the attempt by
// closing the window (nothing to report).
UpgradeOutcome DownloadOutcome(const PackageDownload& download, bool stopped, PackageCheck folderCheck);

// What the launcher answers for a package check that refused: refused_signature when the manifest
// could not be trusted (signature, certificate, version, no key), refused_file when a file did not
// match it, download_failed when the manifest never arrived. None for Verified.
UpgradeOutcome RefusalOutcome(PackageCheck check);

// The answer the upgrade question got.
enum class QuestionAnswer { Yes, No, NotShown };

// What an upgrade question came to; only asked for a package that checked out.
struct PromptFacts {
    bool stopped = false;  // the user closed the window meanwhile
    QuestionAnswer answer = QuestionAnswer::NotShown;
    PackageCheck recheck = PackageCheck::Verified;  // the check right before the start (after a yes)
    bool upgraderStarted = false;
};

// upgraded, declined, upgrader_not_started or a refusal; None when the attempt ended with nothing to
// report (the window closed, the box could not be shown).
UpgradeOutcome PromptOutcome(const PromptFacts& facts);

// The file of the package a refusal names, for the log: the manifest, its signature, the certificate
// or the upgrader; null for FileMismatch (the check names no file: the caller finds which) and for
// Verified.
const char* RefusedFileOf(PackageCheck check);

// The report kept in the settings file (LAST_OUTCOME, LAST_OUTCOME_VERSION, read as numbers): a code
// outside 1 to 255 (a hand-edited or damaged file) is nothing to report.
OutcomeReport StoredReport(std::int32_t code, std::int32_t version);

// The report for a poll: the code and the version it concerns (the low 16 bits the poll carries).
OutcomeReport MakeReport(UpgradeOutcome outcome, std::uint32_t upgradeVersion);

// True when `reply` came from the server: its marker and checksum hold, whatever it answered. A
// recorded outcome is cleared only after such a reply, so a poll that was lost sends it again.
bool ServerAnswered(const Packet& reply);

}  // namespace mivora
