/*
 * Looks up the held handle of each manifest entry and lets CheckPublisher judge its content, with
 * one CryptoAPI back end serving the whole loop.
 */
#include "upgrade/publisher_check_win.h"

#include "upgrade/authenticode_win.h"

namespace mivora {

PackagePublisherCheck CheckHeldPublishers(HCRYPTPROV provider, const Manifest& manifest, const HeldFiles& held,
                                          const std::vector<PublisherPin>& pins) {
    PackagePublisherCheck result;
    CryptoApiAuthenticode backEnd(provider);
    for (const ManifestEntry& entry : manifest.files) {
        const HANDLE file = held.HandleOf(entry.name);
        if (!file) {
            result.reason = entry.name + ": not held since it was checked, so not read for its signature";
            return result;
        }
        HandleImageSource source(file);
        const PublisherVerdict verdict = CheckPublisher(source, pins, backEnd);
        if (!verdict.Passed()) {
            result.reason = DescribePublisherVerdict(entry.name, verdict, pins);
            return result;
        }
        // Data files pass without being Accepted: Upgrader.exe beside Data_file.bin gives a count
        // of 1, not 2.
        if (verdict.check == PublisherCheck::Accepted) ++result.imagesChecked;
    }
    // Also reached with imagesChecked at 0, when no listed file is an image, so passed alone does
    // not prove a signature was seen.
    result.passed = true;
    return result;
}

}  // namespace mivora
