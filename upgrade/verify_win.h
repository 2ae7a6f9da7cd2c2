// The launcher's check of a downloaded upgrade package (the Patch folder) before it records the
// upgrade version or starts Upgrader.exe with administrator rights: the maker's signature over
// Upgrade.manifest, the version the update server announced, and every file of the folder.
//
// Who may sign (wire/trust.h, the procedure that the release tool's verify follows too): the root
// keys built into the launcher, directly (as every package was signed before
// release keys), or a release key whose certificate (Upgrade.cert, wire/certificate.h) enough roots
// signed. When the folder holds Upgrade.cert, the manifest must be signed by the certified release
// key; a direct root signature counts only where one root suffices (threshold 1), since with more
// it would let a single root overrule the others.
//
// Any thread may call these; they only read files (RemoveUnverifiedFiles deletes some), and they
// hash every listed file, so call them off the window thread for a large package.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "upgrade/held_files_win.h"
#include "upgrade/package_check.h"
#include "wire/manifest.h"

namespace mivora {

// The machine's clock in seconds since 1970-01-01 UTC.
int64_t MachineClockSeconds();

// A trust of one root key, threshold 1, product MIVORA, the machine's clock and no floor: how a
// launcher before release keys judged a package.
PackageTrust SingleRootTrust(const std::string& publicKeyPem);

// Checks the folder `patchDir` (ending with '\\') under a trust of roots and a certificate floor
// (no root key: a launcher built without a key, which is NoPublicKey) and the upgrade version the
// update server announced; signer (when not null) learns who signed a package that verified.
// With `held` (upgrade/held_files_win.h), the files it holds for this manifest are taken as they
// were read, and every other listed file that matches is held from then on. `trusted` (when not
// null) receives the manifest once its signature and version held, whatever the files then showed,
// so that a refusal can be told without judging the manifest again.
PackageCheck VerifyPatchFolder(const std::wstring& patchDir, const PackageTrust& trust, uint32_t expectedVersion,
                               PackageSigner* signer = nullptr, HeldFiles* held = nullptr, Manifest* trusted = nullptr);

// Deletes every file of `patchDir` that the check cannot vouch for: when the manifest is properly
// signed for expectedVersion, the unlisted files and the listed ones that do not match; otherwise
// every file, the manifest and signature included. Subfolders go whatever the manifest says: a
// package is flat, so any folder here was left by an upgrader, a user or an older package, and it
// would fail every later check (links in it are removed, never followed). Returns false when
// something that had to go could not be deleted.
// It also clears files left over from an earlier upgrade, which would otherwise fail the check as
// unlisted. A download uses CleanAndVerifyPatchFolder below, which does this and the check at once.
bool RemoveUnverifiedFiles(const std::wstring& patchDir, const PackageTrust& trust, uint32_t expectedVersion);

// RemoveUnverifiedFiles and then VerifyPatchFolder in one pass that hashes each file once: what a
// download calls (a package may be hundreds of megabytes). When the manifest cannot be trusted
// (no key, bad signature, wrong version, ...) everything is removed and the answer says why;
// otherwise it is what VerifyPatchFolder answers after the removal.
// `held` and `trusted` as for VerifyPatchFolder.
PackageCheck CleanAndVerifyPatchFolder(const std::wstring& patchDir, const PackageTrust& trust,
                                       uint32_t expectedVersion, PackageSigner* signer = nullptr,
                                       HeldFiles* held = nullptr, Manifest* trusted = nullptr);

// The first step of the check alone: the manifest of `patchDir` into `manifest` when its signature
// holds under `trust` and it is for expectedVersion (Verified); otherwise why not, as
// VerifyPatchFolder answers it. The folder's other files are not looked at.
PackageCheck LoadVerifiedManifest(const std::wstring& patchDir, const PackageTrust& trust, uint32_t expectedVersion,
                                  Manifest& manifest);

// A manifest whose signature and version held, kept with what judged it: a file that travels beside
// the manifest with a signature of its own (the delta index) is judged by the very key that signed
// the manifest (the certified release key, or the root that signed directly), and the manifest is
// handed on as judged rather than judged again.
class JudgedManifest {
public:
    JudgedManifest();
    ~JudgedManifest();
    JudgedManifest(const JudgedManifest&) = delete;
    JudgedManifest& operator=(const JudgedManifest&) = delete;

    // The manifest; empty when none was judged trustworthy.
    const Manifest& Files() const { return m_files; }
    // True when `signature` is a signature of `text` by the key that signed the manifest; false
    // when no manifest was judged trustworthy.
    bool SignedBySameKey(std::string_view text, std::string_view signature) const;

    struct State;

private:
    friend PackageCheck JudgeManifest(const std::wstring&, const PackageTrust&, uint32_t, JudgedManifest&);
    Manifest m_files{};
    std::unique_ptr<State> m_state;
};

// LoadVerifiedManifest that keeps the judgement in `judged` (when Verified).
PackageCheck JudgeManifest(const std::wstring& patchDir, const PackageTrust& trust, uint32_t expectedVersion,
                           JudgedManifest& judged);

}  // namespace mivora
