#include "journal/attempt_outcome.h"

namespace mivora {

UpgradeOutcome RefusalOutcome(PackageCheck check) {
    switch (check) {
        case PackageCheck::Verified: return UpgradeOutcome::None;
        // The manifest the server offered never arrived here: the server lacks it or it broke off.
        case PackageCheck::MissingManifest: return UpgradeOutcome::DownloadFailed;
        case PackageCheck::FileMismatch:
        case PackageCheck::MissingUpgrader: return UpgradeOutcome::RefusedFile;
        case PackageCheck::NoPublicKey:
        case PackageCheck::BadManifest:
        case PackageCheck::BadSignature:
        case PackageCheck::WrongVersion:
        case PackageCheck::BadCertificate:
        case PackageCheck::CertificateRevoked:
        case PackageCheck::CertificateOutOfDate:
        // The installation's own serial floor is unreadable: certified packages are refused by trust.
        case PackageCheck::FloorUnreadable: return UpgradeOutcome::RefusedSignature;
    }
    return UpgradeOutcome::RefusedSignature;
}

UpgradeOutcome DownloadOutcome(const PackageDownload& download, bool stopped, PackageCheck folderCheck) {
    if (stopped) return UpgradeOutcome::None;
    // A stall, wherever it happened (the connect, the login, a file): the server did not deliver.
    if (download.bound != TransferBound::None) return UpgradeOutcome::DownloadFailed;
    if (!download.loggedIn) return UpgradeOutcome::FtpLoginFailed;
    // A file that could not be written here also makes the check fail; the disk is the cause.
    if (download.localFileFailed) return UpgradeOutcome::LocalFileError;
    if (download.manifestCheck != PackageCheck::Verified) return RefusalOutcome(download.manifestCheck);
    // Files are fetched by the manifest's sizes: one that broke off or that the server lacks leaves
    // the fetch incomplete, and the check that follows refuses it only as a consequence.
    if (!download.complete) return UpgradeOutcome::DownloadFailed;
    return RefusalOutcome(folderCheck);
}

UpgradeOutcome PromptOutcome(const PromptFacts& facts) {
    if (facts.stopped) return UpgradeOutcome::None;
    switch (facts.answer) {
        case QuestionAnswer::No: return UpgradeOutcome::Declined;
        case QuestionAnswer::NotShown: return UpgradeOutcome::None;
        case QuestionAnswer::Yes: break;
    }
    if (facts.recheck != PackageCheck::Verified) return RefusalOutcome(facts.recheck);
    return facts.upgraderStarted ? UpgradeOutcome::Upgraded : UpgradeOutcome::UpgraderNotStarted;
}

const char* RefusedFileOf(PackageCheck check) {
    switch (check) {
        case PackageCheck::Verified:
        case PackageCheck::NoPublicKey:
        case PackageCheck::FloorUnreadable:  // the settings file's CERT_SERIAL, not a file of the package
        case PackageCheck::FileMismatch: return nullptr;
        case PackageCheck::MissingManifest:
        case PackageCheck::BadManifest:
        case PackageCheck::WrongVersion: return "Upgrade.manifest";
        case PackageCheck::BadSignature: return "Upgrade.manifest.sig";
        case PackageCheck::BadCertificate:
        case PackageCheck::CertificateRevoked:
        case PackageCheck::CertificateOutOfDate: return "Upgrade.cert";
        case PackageCheck::MissingUpgrader: return "Upgrader.exe";
    }
    return nullptr;
}

OutcomeReport StoredReport(std::int32_t code, std::int32_t version) {
    if (code < 1 || code > 255) return {};
    OutcomeReport report;
    report.code = static_cast<std::uint8_t>(code);
    report.upgradeVersion = static_cast<std::uint16_t>(version);
    return report;
}

OutcomeReport MakeReport(UpgradeOutcome outcome, std::uint32_t upgradeVersion) {
    OutcomeReport report;
    report.code = static_cast<std::uint8_t>(outcome);
    report.upgradeVersion = outcome == UpgradeOutcome::None ? 0 : static_cast<std::uint16_t>(upgradeVersion);
    return report;
}

bool ServerAnswered(const Packet& reply) { return reply[0] == kReplyMarker && CheckReplySum(reply); }

}  // namespace mivora
