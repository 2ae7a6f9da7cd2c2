/*
 * Turns a flat folder into a signed release, and judges such a folder by the rules a launcher
 * applies. Signing sorts the directory listing into head files, earlier deltas and package files,
 * hashes the package files into a manifest, makes deltas against previous folders, signs both
 * texts with one key, and replaces the files in one late step, so a refusal before that step has
 * replaced none of the folder's files. Verifying runs the other way: the signature and certificate
 * are judged first, and the manifest's hashes and the delta index are used once that verdict
 * accepts them. Both work from one listing taken at the start and return problems as lines of
 * text, with an empty list meaning success.
 */
#include "tools/release/release_folder.h"

#include "tools/release/deltas.h"
#include "tools/release/file_io.h"
#include "wire/delta_index.h"
#include "wire/manifest.h"
#include "wire/publishers.h"
#include "wire/trust.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <tuple>

namespace mivora {
namespace {

// The head files: never listed in the manifest. Upgrade.publishers is the roots' and is fetched with
// the others by a launcher that knows it; one built before never asks for it.
bool IsPackageFile(const std::string& name) {
    // The comparison is exact, so a head file's name in other letter case is not recognised here.
    // It goes on as an ordinary entry, and SignFolder leaves it to ValidateManifest to refuse.
    return name == kManifestFileName || name == kSignatureFileName || name == kCertificateFileName ||
           name == kPublishersFileName;
}

// Kept apart from IsPackageFile because sign treats the two groups differently: the index and its
// signature are removed when a run makes no deltas, while the head files are not removed by any
// run.
bool IsDeltaIndexFile(const std::string& name) {
    return name == kDeltaIndexFileName || name == kDeltaIndexSignatureFileName;
}

// What keeps an entry of the folder, other than the manifest and its signature, from being a file
// of the package; empty when nothing does. A symbolic link counts against it too: what the FTP
// server would serve for one depends on its settings, and the tool never reads through one. The
// name and size rules are the manifest's own, asked per file so that every faulty file gets its line
// and a file too big for the launcher is refused before anybody waits for it to be hashed.
std::string EntryProblem(const Folder::Entry& entry) {
    // The first fault found is the one reported, so the order matters: a leftover temporary name
    // is told as such even when the entry would also fail a later test.
    if (Folder::IsTemporaryName(entry.name)) {
        return "file " + QuotedName(entry.name) + " is left over from an interrupted sign; delete it";
    }
    if (S_ISDIR(entry.mode)) {
        return QuotedName(entry.name) + " is a subdirectory; the launcher downloads a flat folder";
    }
    if (!S_ISREG(entry.mode)) {
        return QuotedName(entry.name) + " is not a regular file (" + DescribeFileType(entry.mode) + ")";
    }
    // The size test comes from the listing, before the file is opened. SignFolder thus refuses a
    // file over kMaxManifestFileSize without reading a byte of it.
    std::string why;
    if (!IsPlainFileName(entry.name, &why)) return "file " + QuotedName(entry.name) + ": " + why;
    if (entry.size > kMaxManifestFileSize) {
        return "file " + QuotedName(entry.name) + ": size " + std::to_string(entry.size) +
               " is 4 GiB or more (the launcher counts a file's bytes in 32 bits)";
    }
    return {};
}

// Returns a pointer into entries, or null when no name matches exactly. The pointer holds as long
// as the caller's vector lives and is not changed.
const Folder::Entry* FindOnDisk(const std::vector<Folder::Entry>& entries, std::string_view name) {
    const auto found =
        std::find_if(entries.begin(), entries.end(), [&](const Folder::Entry& entry) { return entry.name == name; });
    return found == entries.end() ? nullptr : &*found;
}

// The deltas an earlier sign left in the folder: the names its Upgrade.deltas lists. Sign replaces
// them all; anything else that looks like one is the maker's to explain. A folder whose index cannot
// be read is refused rather than guessed at.
std::vector<std::string> EarlierDeltas(const Folder& folder, const std::vector<Folder::Entry>& entries,
                                       std::set<std::string>& names) {
    const Folder::Entry* index = FindOnDisk(entries, std::string(kDeltaIndexFileName));
    // No index means no known deltas, which is not a fault here. If a file named like a delta is
    // in the folder all the same, SignFolder reports it as listed nowhere.
    if (!index) return {};
    std::string text;
    std::string error;
    if (!S_ISREG(index->mode)) {
        return {folder.PathOf(index->name) + " is not a regular file (" + DescribeFileType(index->mode) +
                "); remove it, sign writes a new one"};
    }
    if (!folder.ReadWholeFile(index->name, kMaxDeltaIndexBytes, text, &error)) return {error};
    DeltaIndex earlier;
    // On failure names stays empty, so SignFolder also reports each delta-like file of the folder
    // in a line of its own, beside the line returned here.
    if (!ParseDeltaIndex(text, earlier, &error)) {
        return {folder.PathOf(index->name) + " is not a delta index (" + error +
                "); remove it and the deltas it listed, sign writes new ones"};
    }
    // Only what is named as sign names deltas: a list edited by hand must not make sign remove a file
    // of the package.
    for (const DeltaEntry& entry : earlier.deltas) {
        // A name that fails this test is dropped without a line. The file then goes through
        // SignFolder as an ordinary entry and ends up in the manifest if nothing else is wrong
        // with it.
        if (LooksLikeDeltaName(entry.deltaName)) names.insert(entry.deltaName);
    }
    return {};
}

// A delta waiting to be written. The whole patch stays in memory until SignFolder hands it to
// ReplaceFiles, so a run needs room for all its patches together.
struct MadeDelta {
    DeltaEntry entry;
    std::string contents;
};

// For each file of the manifest, a delta from its namesake in each previous folder that differs from
// it, kept when worth it (kMaxDeltaPercent). One line per file and base into notes, saying what was
// made or why not.
std::vector<std::string> MakeDeltas(const Folder& folder, const Manifest& manifest,
                                    const std::vector<const Folder*>& previous, std::vector<MadeDelta>& made,
                                    std::vector<std::string>& notes) {
    // Expects a manifest whose sizes and hashes are already filled in, since they decide whether a
    // base is unchanged and whether a patch is right. A returned line stops the signing; a note
    // merely records why one pair got no delta.
    std::string bsdiff;
    std::string error;
    if (!FindBsdiff(bsdiff, &error)) return {error};
    std::vector<std::vector<Folder::Entry>> previousEntries(previous.size());
    for (std::size_t i = 0; i < previous.size(); ++i) {
        if (!previous[i]->List(previousEntries[i], &error)) return {error};
    }
    for (const ManifestEntry& file : manifest.files) {
        // Declared inside the loop, so the set starts empty for each target. Two files of the
        // package may therefore both have deltas from bases with the same contents.
        std::set<std::array<uint8_t, 32>> bases;  // each base once, however many folders hold it
        for (std::size_t i = 0; i < previous.size(); ++i) {
            const Folder& earlier = *previous[i];
            const Folder::Entry* base = FindOnDisk(previousEntries[i], file.name);
            const std::string label = QuotedName(file.name) + " from " + earlier.PathOf(file.name) + ": ";
            // A file that is new in this release has no namesake to start from. It gets neither a
            // delta nor a note.
            if (!base) continue;
            if (!S_ISREG(base->mode)) {
                notes.push_back(label + "no delta, the base is not a regular file");
                continue;
            }
            UniqueFd baseFd;
            std::array<uint8_t, 32> baseSha{};
            uint64_t baseSize = 0;
            // The base is opened once, and that one descriptor serves for the hash, for bsdiff and
            // for the trial application below. The hash in the index and the patch thus speak of
            // the same open file.
            if (!earlier.OpenRegularFile(file.name, baseFd, &error) ||
                !Sha256OfFile(baseFd.get(), earlier.PathOf(file.name), baseSha, baseSize, &error)) {
                return {error};
            }
            // Tested before the set of bases is consulted, so an unchanged file gets its note for
            // each previous folder that holds it, not just for the first.
            if (baseSize == file.size && baseSha == file.sha256) {
                notes.push_back(label + "unchanged, nothing to fetch");
                continue;
            }
            // With previous folders A, B and C, where A and C hold the same old contents and B
            // holds others, A and B are tried and C is passed over. Without this the index would
            // list the same target and base twice.
            if (!bases.insert(baseSha).second) continue;  // told already, from another folder
            if (baseSize == 0 || file.size == 0) {
                notes.push_back(label + "no delta, an empty file is fetched whole");
                continue;
            }
            const std::string name = DeltaFileName(file.name, baseSha);
            std::string why;
            // The name is derived from the target's name and the base's hash, so a target whose
            // own name is acceptable can still lead to a delta name that is not. The target is
            // then shipped without this delta.
            if (!IsPlainFileName(name, &why)) {
                std::string note = label;
                note += "no delta, its name " + QuotedName(name) + " would not do: ";
                note += why;
                notes.push_back(std::move(note));
                continue;
            }
            // Writing a delta under a listed file's name would replace that file after its hash
            // had gone into the manifest, and the folder would no longer verify.
            if (FindEntry(manifest, name)) {
                notes.push_back(label + "no delta, the folder has a file named " + QuotedName(name));
                continue;
            }
            UniqueFd targetFd;
            if (!folder.OpenRegularFile(file.name, targetFd, &error)) return {error};
            // Whole-number division rounds down. If the percentage were 50, a file of 1001 bytes
            // would give 1001 * 50 / 100 = 500 bytes as the limit.
            const uint64_t limit = file.size * kMaxDeltaPercent / 100;
            std::string patch;
            bool tooLarge = false;
            // Two outcomes are kept apart: a failed run ends the signing, while tooLarge merely
            // means that this pair is not worth a delta and the loop goes on.
            if (!RunBsdiff(bsdiff, baseFd.get(), targetFd.get(), limit, patch, tooLarge, &error)) {
                return {QuotedName(file.name) + ": " + error};
            }
            if (tooLarge) {
                notes.push_back(label + "no delta, it would be more than " + std::to_string(kMaxDeltaPercent) +
                                " % of the file's " + std::to_string(file.size) + " bytes");
                continue;
            }
            // What a launcher would make of it, before the key vouches for it: a bsdiff that writes
            // a wrong patch must not get it signed.
            uint64_t madeSize = 0;
            std::array<uint8_t, 32> madeSha{};
            // The patch is applied to the base and just the size and digest of the result are
            // kept. Both must equal the manifest's entry; applied tells the message below whether
            // the patch could not be applied at all or made something else.
            const bool applied = ApplyDeltaBytesToDigest(patch, baseFd.get(), file.size, madeSize, madeSha, &error);
            if (!applied || madeSize != file.size || madeSha != file.sha256) {
                std::string problem = label;
                problem += "the delta bsdiff made";
                problem += applied ? " does not make the folder's " + QuotedName(file.name) : ", " + error;
                problem += " (";
                problem += bsdiff;
                problem += " wrote a wrong patch)";
                return {std::move(problem)};
            }
            MadeDelta delta;
            delta.entry.target = file.name;
            delta.entry.baseSize = baseSize;
            delta.entry.baseSha256 = baseSha;
            delta.entry.deltaSize = patch.size();
            delta.entry.deltaName = name;
            if (!Sha256OfBytes(patch, delta.entry.deltaSha256, &error)) return {error};
            std::string note = label;
            note += "delta " + name + ", " + std::to_string(patch.size()) + " bytes instead of ";
            // For a file of 10000 bytes and a patch of 2500, the note says 2500 bytes instead of
            // 10000, saves 7500.
            note += std::to_string(file.size) + ", saves " + std::to_string(file.size - patch.size());
            notes.push_back(std::move(note));
            delta.contents = std::move(patch);
            made.push_back(std::move(delta));
        }
    }
    // Sorted by target, then by base hash, so that the signed index does not depend on the order
    // in which the previous folders were given. No two entries tie, since a base is taken once per
    // target. The notes keep the order in which the pairs were tried.
    std::sort(made.begin(), made.end(), [](const MadeDelta& a, const MadeDelta& b) {
        return std::tie(a.entry.target, a.entry.baseSha256) < std::tie(b.entry.target, b.entry.baseSha256);
    });
    return {};
}

// Reads the folder's Upgrade.deltas as a launcher will: signed by the very key that signed the
// manifest, and holding to the manifest. False (with the reason in problems, unless the folder simply
// has no deltas) when it cannot be used.
bool ReadDeltaIndex(const Folder& folder, const std::vector<Folder::Entry>& entries, const Manifest& manifest,
                    TrustKey signer, SignatureChecker& checker, DeltaIndex& index, std::vector<std::string>& problems) {
    const std::string indexName(kDeltaIndexFileName);
    const std::string signatureName(kDeltaIndexSignatureFileName);
    const bool hasIndex = FindOnDisk(entries, indexName) != nullptr;
    const bool hasSignature = FindOnDisk(entries, signatureName) != nullptr;
    // The one way to return false without adding a problem: a release without deltas has neither
    // file. One without the other is a fault, since an index needs its signature and a signature
    // needs something to sign.
    if (!hasIndex && !hasSignature) return false;
    if (!hasSignature) {
        problems.push_back(folder.PathOf(indexName) + " has no signature beside it (" + signatureName + ")");
        return false;
    }
    if (!hasIndex) {
        problems.push_back(folder.PathOf(signatureName) + " signs no " + indexName);
        return false;
    }
    std::string text;
    std::string signature;
    std::string error;
    if (!folder.ReadWholeFile(indexName, kMaxDeltaIndexBytes, text, &error) ||
        !folder.ReadWholeFile(signatureName, kSignatureBytes, signature, &error)) {
        problems.push_back(error);
        return false;
    }
    // The signature is checked over the raw text before any of it is parsed, and against the one
    // key the manifest's verdict named. An index signed by another key, even another root, is
    // refused.
    if (checker.Verify(signer, text, signature) != SignatureResult::Valid) {
        problems.push_back("signature check failed: " + folder.PathOf(indexName) +
                           " was not signed with the manifest's key, or was changed after signing");
        return false;
    }
    // Being well formed is not enough: the index must also fit this manifest. CheckDeltas relies
    // on it when it looks up a delta's target.
    if (!ParseDeltaIndex(text, index, &error) || !ValidateDeltaIndexFor(index, manifest, &error)) {
        problems.push_back(folder.PathOf(indexName) + " is malformed: " + error);
        return false;
    }
    return true;
}

// Each listed delta as the index says (size, SHA-256); and, where a previous folder holds its base,
// what it makes applied there against the manifest.
void CheckDeltas(const Folder& folder, const std::vector<Folder::Entry>& entries, const Manifest& manifest,
                 const DeltaIndex& index, const std::vector<const Folder*>& previous, VerifyReport& report,
                 std::vector<std::string>& problems) {
    // A failed listing of a previous folder ends the check, because without it there is no telling
    // which bases could be tried. Problems with a single delta let the loop go on to the next.
    std::string error;
    std::vector<std::vector<Folder::Entry>> previousEntries(previous.size());
    for (std::size_t i = 0; i < previous.size(); ++i) {
        if (!previous[i]->List(previousEntries[i], &error)) {
            problems.push_back(error);
            return;
        }
    }
    for (const DeltaEntry& delta : index.deltas) {
        const std::string label = "delta " + QuotedName(delta.deltaName) + ": ";
        if (!FindOnDisk(entries, delta.deltaName)) {
            problems.push_back(label + "missing");
            continue;
        }
        UniqueFd deltaFd;
        std::array<uint8_t, 32> digest{};
        uint64_t size = 0;
        if (!folder.OpenRegularFile(delta.deltaName, deltaFd, &error) ||
            !Sha256OfFile(deltaFd.get(), folder.PathOf(delta.deltaName), digest, size, &error)) {
            problems.push_back(error);
            continue;
        }
        // Size is compared before the digest, so that a cut-off delta is reported with its two
        // sizes rather than as a plain mismatch.
        if (size != delta.deltaSize) {
            problems.push_back(label + "is " + std::to_string(size) + " bytes; the delta index says " +
                               std::to_string(delta.deltaSize));
            continue;
        }
        if (digest != delta.deltaSha256) {
            problems.push_back(label + "does not match its SHA-256 in the delta index");
            continue;
        }
        // The result is used below without a null test. The caller must therefore pass an index
        // that ReadDeltaIndex accepted for this same manifest.
        const ManifestEntry* target = FindEntry(manifest, delta.target);
        for (std::size_t i = 0; i < previous.size(); ++i) {
            const Folder::Entry* base = FindOnDisk(previousEntries[i], delta.target);
            // The listed size is a cheap filter that spares hashing a base that cannot match. A
            // delta whose base is in none of the previous folders is simply not applied, and that
            // is no problem: its own size and hash were checked above.
            if (!base || !S_ISREG(base->mode) || base->size != delta.baseSize) continue;
            UniqueFd baseFd;
            std::array<uint8_t, 32> baseDigest{};
            uint64_t baseSize = 0;
            if (!previous[i]->OpenRegularFile(delta.target, baseFd, &error) ||
                !Sha256OfFile(baseFd.get(), previous[i]->PathOf(delta.target), baseDigest, baseSize, &error)) {
                problems.push_back(error);
                break;
            }
            // Same size but other contents means another release's file, so the next folder is
            // tried.
            if (baseDigest != delta.baseSha256) continue;
            uint64_t madeSize = 0;
            std::array<uint8_t, 32> made{};
            if (!ApplyDeltaToDigest(deltaFd.get(), baseFd.get(), target->size, madeSize, made, &error)) {
                std::string problem = label;
                problem += "applied to " + previous[i]->PathOf(delta.target) + ": ";
                problem += error;
                problems.push_back(std::move(problem));
            } else if (madeSize != target->size || made != target->sha256) {
                problems.push_back(label + "applied to " + previous[i]->PathOf(delta.target) +
                                   ", it does not make the manifest's " + QuotedName(delta.target));
            } else {
                // Counts deltas proven to make the manifest's file. An index of three deltas,
                // where the previous folders hold bases for two that apply well, gives deltaCount
                // 3 and deltasApplied 2.
                ++report.deltasApplied;
            }
            // One matching base settles the matter, whether the delta passed or failed on it.
            // Another folder's copy with the same hash would give the same answer, and would count
            // the delta twice.
            break;
        }
    }
}

}  // namespace

// Signs in an order that must be kept: sort the entries, refuse faults, hash, make deltas, sign,
// replace, and remove stale deltas last. The report is filled along the way, so it is complete
// only when the returned list is empty.
std::vector<std::string> SignFolder(const Folder& folder, EVP_PKEY* privateKey, uint32_t version,
                                    const std::string* certificateText, const std::vector<const Folder*>& previous,
                                    SignReport& report) {
    std::vector<Folder::Entry> entries;
    std::string error;
    if (!folder.List(entries, &error)) return {error};

    std::set<std::string> earlierDeltas;
    std::vector<std::string> problems = EarlierDeltas(folder, entries, earlierDeltas);
    Manifest manifest{version, {}};
    for (const Folder::Entry& entry : entries) {
        // Files from an earlier sign are passed over here so that they do not enter the new
        // manifest. They are replaced or removed at the end.
        if (IsDeltaIndexFile(entry.name) || earlierDeltas.count(entry.name) != 0) {
            if (!S_ISREG(entry.mode)) {
                problems.push_back(folder.PathOf(entry.name) + " is not a regular file (" +
                                   DescribeFileType(entry.mode) + "); remove it, sign writes a new one");
            }
            continue;
        }
        // Reached by delta-like names the old index did not list. Taking one as a package file
        // would put a leftover into the manifest, and deleting it might lose something the maker
        // wants.
        if (LooksLikeDeltaName(entry.name)) {
            problems.push_back("file " + QuotedName(entry.name) +
                               " is named as a delta, but no Upgrade.deltas lists it; remove it (sign makes the "
                               "deltas) or rename it");
            continue;
        }
        // Upgrade.publishers passes through here too: it stays out of the manifest, and sign
        // leaves the one it finds as it is. A certificate is refused when none was given, because
        // sign would neither replace nor remove it and it would stay beside a manifest it has
        // nothing to do with.
        if (IsPackageFile(entry.name)) {
            // Replacing it would be harmless (a rename never writes through a link), but whoever put a
            // link or pipe there meant something else by it: say so rather than silently undo it.
            if (!S_ISREG(entry.mode)) {
                problems.push_back(folder.PathOf(entry.name) + " is not a regular file (" +
                                   DescribeFileType(entry.mode) + "); remove it, sign writes a new one");
            } else if (entry.name == kCertificateFileName && !certificateText) {
                problems.push_back(folder.PathOf(entry.name) +
                                   " is in the folder: sign with its release key and --certificate, or remove it "
                                   "to sign with a root key");
            }
            continue;
        }
        if (std::string problem = EntryProblem(entry); !problem.empty()) {
            problems.push_back(std::move(problem));
            continue;
        }
        // The size is the listing's for now and the hash is all zeros. Both are overwritten when
        // the file is hashed below.
        manifest.files.push_back({entry.name, entry.size, {}});
    }
    // Searches the whole listing rather than manifest.files. An upgrader refused for a fault of
    // its own thus gets that one line, and not a second one saying it is absent.
    const bool hasUpgrader = std::any_of(entries.begin(), entries.end(), [](const Folder::Entry& entry) {
        return SameFileName(entry.name, kUpgraderFileName);
    });
    if (!hasUpgrader) problems.push_back("the folder has no " + std::string(kUpgraderFileName));
    // Everything found so far is returned at once, so the maker can mend the folder in one go.
    // From here on the first failure ends the run.
    if (!problems.empty()) return problems;
    // What is left of the launcher's rules concerns files together (names that differ only in letter
    // case, the manifest's own names in other case); the parse of the finished text below would find
    // the same faults, but only after every file was hashed.
    std::string why;
    if (!ValidateManifest(manifest, &why)) return {why};

    // Size and hash come from the same read of the opened file, so the manifest describes the
    // bytes hashed even if the file changed size after the listing.
    for (ManifestEntry& file : manifest.files) {
        UniqueFd fd;
        if (!folder.OpenRegularFile(file.name, fd, &error) ||
            !Sha256OfFile(fd.get(), folder.PathOf(file.name), file.sha256, file.size, &error)) {
            return {error};
        }
    }

    std::vector<MadeDelta> made;
    if (!previous.empty()) {
        problems = MakeDeltas(folder, manifest, previous, made, report.notes);
        if (!problems.empty()) return problems;
    }

    const std::string text = FormatManifest(manifest);
    Manifest reread{};
    // The text is parsed again before the key is used, so that a manifest the parser refuses is
    // not signed. The signature then covers exactly these bytes, and the same string is what gets
    // written.
    if (!ParseManifest(text, reread, &why)) return {why};
    std::vector<uint8_t> signature;
    if (!SignSha256(privateKey, text, signature, &error)) return {error};
    std::vector<std::pair<std::string, std::string>> files = {
        {std::string(kManifestFileName), text},
        {std::string(kSignatureFileName), std::string(signature.begin(), signature.end())}};
    if (certificateText) files.emplace_back(std::string(kCertificateFileName), *certificateText);

    // The deltas' list is signed on its own, by the same key: a launcher that knows nothing of it
    // reads the manifest exactly as before.
    std::set<std::string> written;
    if (!made.empty()) {
        DeltaIndex index{version, {}};
        for (const MadeDelta& delta : made) index.deltas.push_back(delta.entry);
        // Checked against the manifest before signing, by the same function ReadDeltaIndex uses
        // when the folder is verified.
        if (!ValidateDeltaIndexFor(index, manifest, &why)) return {"the deltas' list would not do: " + why};
        const std::string indexText = FormatDeltaIndex(index);
        std::vector<uint8_t> indexSignature;
        if (!SignSha256(privateKey, indexText, indexSignature, &error)) return {error};
        files.emplace_back(std::string(kDeltaIndexFileName), indexText);
        files.emplace_back(std::string(kDeltaIndexSignatureFileName),
                           std::string(indexSignature.begin(), indexSignature.end()));
        // The contents are moved out while the entries stay, so made.size() is still right below.
        // deltaBytes is added to, not set, so the caller must pass a report that starts at zero.
        for (MadeDelta& delta : made) {
            written.insert(delta.entry.deltaName);
            files.emplace_back(delta.entry.deltaName, std::move(delta.contents));
            report.deltaBytes += delta.entry.deltaSize;
        }
        report.deltaCount = made.size();
    }
    // All texts, signatures and patches are ready by now, so nothing that could still refuse the
    // folder's contents comes after the first file is replaced.
    if (!folder.ReplaceFiles(files, 0644, &error)) return {error};
    // What an earlier sign made and this one did not is stale now: the new list no longer names it.
    std::vector<std::string> stale(earlierDeltas.begin(), earlierDeltas.end());
    // Without new deltas the old index and signature have to go too, as they were made for the
    // earlier manifest. They come last in the list, so if removing a delta fails, the index is
    // still there for the next sign to learn the names from.
    if (made.empty()) {
        stale.emplace_back(kDeltaIndexFileName);
        stale.emplace_back(kDeltaIndexSignatureFileName);
    }
    for (const std::string& name : stale) {
        // If the old index listed a and b and this run wrote b and c, a alone is removed. The test
        // against the listing passes over names the old index had but the folder did not.
        if (written.count(name) == 0 && FindOnDisk(entries, name) && !folder.RemoveFile(name, &error)) return {error};
    }
    report.fileCount = manifest.files.size();
    return {};
}

// Gathers as many problems as it can, yet goes no further than the signature when that does not
// hold: sizes and hashes from a manifest nobody vouched for would prove nothing.
std::vector<std::string> VerifyFolder(const Folder& folder, const CertificateTrust& trust, uint32_t version,
                                      const std::vector<const Folder*>& previous, VerifyReport& report) {
    std::size_t& fileCount = report.fileCount;
    std::string& signedBy = report.signedBy;
    std::vector<Folder::Entry> entries;
    std::string error;
    if (!folder.List(entries, &error)) return {error};

    // Every entry's own faults come first: they stand whatever the manifest says.
    std::vector<std::string> problems;
    // These point into entries, which must not be changed for the rest of the function.
    std::vector<const Folder::Entry*> packageFiles;  // entries fit to be compared with the manifest
    for (const Folder::Entry& entry : entries) {
        if (IsPackageFile(entry.name) || IsDeltaIndexFile(entry.name)) continue;
        if (std::string problem = EntryProblem(entry); !problem.empty()) {
            problems.push_back(std::move(problem));
        } else {
            packageFiles.push_back(&entry);
        }
    }
    // For faults after which nothing below can be judged. It returns the entry problems found so
    // far with the new one at the end.
    auto stop = [&](std::string problem) {
        problems.push_back(std::move(problem));
        return problems;
    };

    const std::string manifestName(kManifestFileName);
    const std::string signatureName(kSignatureFileName);
    for (const std::string& name : {manifestName, signatureName}) {
        const Folder::Entry* entry = FindOnDisk(entries, name);
        if (!entry) return stop(folder.PathOf(name) + " is missing (the folder is not signed)");
        if (!S_ISREG(entry->mode)) {
            return stop(folder.PathOf(name) + " is not a regular file (" + DescribeFileType(entry->mode) + ")");
        }
    }
    const std::string manifestPath = folder.PathOf(manifestName);
    const std::string signaturePath = folder.PathOf(signatureName);
    std::string text;
    std::string signatureBytes;
    if (!folder.ReadWholeFile(manifestName, kMaxManifestBytes, text, &error) ||
        !folder.ReadWholeFile(signatureName, kSignatureBytes, signatureBytes, &error)) {
        return stop(error);
    }
    // Read now, judged in its turn: a faulty signature is still reported before a faulty certificate.
    const std::string certificateName(kCertificateFileName);
    const std::string certificatePath = folder.PathOf(certificateName);
    SignedFiles files{text, signatureBytes, CertificatePresence::Absent, {}};
    std::string certificateText;
    std::string certificateError;
    if (const Folder::Entry* certificateEntry = FindOnDisk(entries, certificateName)) {
        bool read = false;
        if (!S_ISREG(certificateEntry->mode)) {
            certificateError =
                certificatePath + " is not a regular file (" + DescribeFileType(certificateEntry->mode) + ")";
        } else {
            read = folder.ReadWholeFile(certificateName, kMaxCertificateBytes, certificateText, &certificateError);
        }
        // A certificate that is there but cannot be read is told apart from none at all. Treated
        // as absent, the folder would be judged as one signed by a root, and the real cause would
        // go unreported.
        files.certificatePresence = read ? CertificatePresence::Read : CertificatePresence::Unreadable;
        files.certificate = certificateText;
    }

    // The same checker is used again for the delta index, with the signer this verdict names, so
    // it has to outlive the judgement.
    OpenSslChecker checker(trust.roots);
    const TrustPolicy policy{trust.roots.size(), trust.threshold, trust.product, trust.at, trust.floor};
    const TrustVerdict verdict = JudgeSignedFiles(files, policy, version, checker);
    // Filled in before the switch, so the report can name the signer and the number of files even
    // when a later rule, such as the version, refuses the folder.
    if (verdict.SignatureHeld()) {
        signedBy =
            verdict.certified ? "release key certificate " + SummariseCertificate(verdict.certificate) : "a root key";
    }
    if (verdict.ManifestRead()) fileCount = verdict.manifest.files.size();
    // Accepted is the one case that goes on; each of the others returns through stop. A rule added
    // to TrustRule needs a case here, or a folder it refuses would be treated as accepted.
    switch (verdict.rule) {
        case TrustRule::Accepted: break;
        case TrustRule::SignatureSize:
            return stop(signaturePath + " is " + std::to_string(signatureBytes.size()) +
                        " bytes; an RSA-3072 signature has " + std::to_string(kSignatureBytes));
        case TrustRule::CertificateUnreadable: return stop(certificateError);
        case TrustRule::CertificateMalformed: return stop(certificatePath + " is malformed: " + verdict.why);
        case TrustRule::FloorUnreadable:
            return stop(certificatePath +
                        ": the installation's highest serial cannot be read, so no certificate is "
                        "taken (a folder the root signed itself still is)");
        case TrustRule::TooFewRootSignatures:
        case TrustRule::WrongProduct:
        case TrustRule::SerialRevoked:
        case TrustRule::NotYetValid:
        case TrustRule::Expired: return stop(certificatePath + ": " + CertificateProblem(verdict, trust));
        case TrustRule::ReleaseKeyUnusable: return stop(certificatePath + ": " + checker.LastError());
        case TrustRule::CheckFailed: return stop(checker.LastError());
        case TrustRule::RootSignatureForbidden:
            return stop("the folder has no " + certificateName + ", and a launcher that needs " +
                        std::to_string(trust.threshold) + " root signatures accepts no package signed by one root");
        case TrustRule::NotSigned:
            // The verdict is the same either way, but the key the manifest was held against is
            // not: a root key when there is no certificate, the certificate's release key when
            // there is one.
            if (files.certificatePresence == CertificatePresence::Absent) {
                return stop("signature check failed: " + manifestPath +
                            " was not signed with this key, or was changed after signing");
            }
            return stop("signature check failed: " + manifestPath +
                        " was not signed with the certificate's release key, or was changed after signing");
        case TrustRule::ManifestMalformed: return stop(manifestPath + " is malformed: " + verdict.why);
        case TrustRule::WrongVersion: {
            const uint32_t signedVersion = verdict.manifest.version;
            std::string problem =
                "the manifest is for version " + std::to_string(signedVersion) + ", not " + std::to_string(version);
            // A manifest for version 7 checked as version 9 gets the hint, since 7 < 9. One for
            // version 10 is refused just the same, without it.
            if (signedVersion < version) problem += " (an older package replayed?)";
            return stop(problem);
        }
    }
    const Manifest& manifest = verdict.manifest;

    DeltaIndex index;
    // A faulty index adds its problem and the check goes on, because the package files can be
    // judged without it.
    const bool indexRead = ReadDeltaIndex(folder, entries, manifest, verdict.signer, checker, index, problems);
    std::set<std::string> deltaNames;
    if (indexRead) {
        for (const DeltaEntry& entry : index.deltas) deltaNames.insert(entry.deltaName);
    }
    for (const Folder::Entry* entry : packageFiles) {
        const bool listed = std::any_of(manifest.files.begin(), manifest.files.end(),
                                        [&](const ManifestEntry& file) { return file.name == entry->name; });
        // An extra file is excused only by a verified index. When the index could not be used,
        // deltaNames is empty and each delta in the folder is reported as unlisted as well.
        if (!listed && deltaNames.count(entry->name) == 0) {
            problems.push_back("file " + QuotedName(entry->name) + " is not listed in the manifest");
        }
    }
    // The loop above looks for files the manifest does not know, this one for files the folder
    // lacks or holds altered. Both are needed for the two to match exactly.
    for (const ManifestEntry& file : manifest.files) {
        const Folder::Entry* onDisk = FindOnDisk(entries, file.name);
        if (!onDisk) {
            problems.push_back("file " + QuotedName(file.name) + " is missing");
            continue;
        }
        if (!EntryProblem(*onDisk).empty()) continue;  // reported above
        std::array<uint8_t, 32> digest{};
        uint64_t size = 0;
        UniqueFd fd;
        if (!folder.OpenRegularFile(file.name, fd, &error) ||
            !Sha256OfFile(fd.get(), folder.PathOf(file.name), digest, size, &error)) {
            problems.push_back(error);
        } else if (size != file.size) {
            // A file of the wrong size gets this line alone; its digest would differ as well and
            // tell nothing more.
            problems.push_back("file " + QuotedName(file.name) + " is " + std::to_string(size) +
                               " bytes; the manifest says " + std::to_string(file.size));
        } else if (digest != file.sha256) {
            problems.push_back("file " + QuotedName(file.name) + " does not match its SHA-256 in the manifest");
        }
    }
    // Runs after the package files so that their problems come first. deltaCount stays as the
    // caller set it when the folder has no usable index.
    if (indexRead) {
        report.deltaCount = index.deltas.size();
        CheckDeltas(folder, entries, manifest, index, previous, report, problems);
    }
    return problems;
}

}  // namespace mivora
