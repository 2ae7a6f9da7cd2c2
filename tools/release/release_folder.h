// Signing and checking an upgrade folder: the folder the FTP server serves as "/Upgrader", which
// the launcher copies file by file into its Patch folder. The launcher's download is flat, so the
// folder holds plain files only.
#pragma once

#include "tools/release/certificates.h"
#include "tools/release/file_io.h"
#include "tools/release/rsa_keys.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mivora {

struct SignReport {
    std::size_t fileCount = 0;       // files listed in the manifest
    std::size_t deltaCount = 0;      // deltas written
    uint64_t deltaBytes = 0;         // their bytes together
    std::vector<std::string> notes;  // per file and previous folder: the delta made, or why none
};

// Hashes every file of the folder, writes Upgrade.manifest and Upgrade.manifest.sig into it
// (replacing earlier ones) and reports the number of files listed. Nothing is written unless the
// whole folder qualifies: regular files only (no subfolder, link, pipe, socket or device, the
// manifest's and signature's own names included), Upgrader.exe present, every name and size one the
// launcher can fetch. Returns one line per problem found (every faulty file has its own); empty
// means the folder is signed.
// With a certificate (its exact text, already checked by the caller against the key), the folder
// gets it as Upgrade.cert beside the manifest; without one, a folder that holds an Upgrade.cert is
// refused, since the launcher would judge the root's signature by that certificate's key.
//
// With previous folders (the released versions installations may still hold), each file that differs
// from its namesake there also gets a delta from it, made by Debian's bsdiff and kept when it is at
// most kMaxDeltaPercent of the file; the deltas are listed in Upgrade.deltas, signed into
// Upgrade.deltas.sig with the same key, and never in the manifest. The deltas and index an earlier
// sign wrote (the names its Upgrade.deltas lists) are replaced, or removed when none are made now; a
// file named as a delta that no index lists is refused.
std::vector<std::string> SignFolder(const Folder& folder, EVP_PKEY* privateKey, uint32_t version,
                                    const std::string* certificateText, const std::vector<const Folder*>& previous,
                                    SignReport& report);

struct VerifyReport {
    std::size_t fileCount = 0;      // files the manifest lists, when it could be read
    std::string signedBy;           // who signed it, in words
    std::size_t deltaCount = 0;     // deltas the signed index lists
    std::size_t deltasApplied = 0;  // of those, applied to a base found in a previous folder
};

// Checks the folder as the launcher will: the signature over the manifest's exact bytes and the
// version by the launcher's own procedure (wire/trust.h), each listed file's size and SHA-256, and
// that nothing unlisted lies beside them; and that every entry is a regular file the launcher can
// fetch. Returns one line per problem found; empty means the folder verifies.
// The signer is a root given in trust (no Upgrade.cert; only where the threshold is 1) or the release
// key of an Upgrade.cert that trust accepts; report.signedBy says which, in words.
// Upgrade.deltas, when there, must be signed by the manifest's signer and hold to the manifest, and
// each delta it lists must have its size and SHA-256; with previous folders, every delta whose base
// one of them holds is applied to it and must make the manifest's file.
std::vector<std::string> VerifyFolder(const Folder& folder, const CertificateTrust& trust, uint32_t version,
                                      const std::vector<const Folder*>& previous, VerifyReport& report);

}  // namespace mivora
