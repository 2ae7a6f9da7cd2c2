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

// Hashes every file of the folder, writes Upgrade.manifest and Upgrade.manifest.sig into it
// (replacing earlier ones) and reports the number of files listed. Nothing is written unless the
// whole folder qualifies: regular files only (no subfolder, link, pipe, socket or device, the
// manifest's and signature's own names included), Upgrader.exe present, every name and size one the
// launcher can fetch. Returns one line per problem found (every faulty file has its own); empty
// means the folder is signed.
// With a certificate (its exact text, already checked by the caller against the key), the folder
// gets it as Upgrade.cert beside the manifest; without one, a folder that holds an Upgrade.cert is
// refused, since the launcher would judge the root's signature by that certificate's key.
std::vector<std::string> SignFolder(const Folder& folder, EVP_PKEY* privateKey, uint32_t version,
                                    const std::string* certificateText, std::size_t& fileCount);

// Checks the folder as the launcher will: the signature over the manifest's exact bytes and the
// version by the launcher's own procedure (wire/trust.h), each listed file's size and SHA-256, and
// that nothing unlisted lies beside them; and that every entry is a regular file the launcher can
// fetch. Returns one line per problem found; empty
// means the folder verifies. fileCount is the number of listed files when the manifest could be read.
// The signer is a root given in trust (no Upgrade.cert; only where the threshold is 1) or the release
// key of an Upgrade.cert that trust accepts; signedBy says which, in words.
std::vector<std::string> VerifyFolder(const Folder& folder, const CertificateTrust& trust, uint32_t version,
                                      std::size_t& fileCount, std::string& signedBy);

}  // namespace mivora
