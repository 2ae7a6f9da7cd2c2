/*
 * Replaces or deletes the rows that hold a release's mirrors and its published folder. A write
 * first clears the rows that no longer count, then inserts the mirrors in one statement and the
 * folder, if known, in another. Nothing here begins or commits: the caller must hold a transaction
 * open and roll it back on false, or a failure halfway would leave the old rows gone without new
 * ones.
 */
#include "server/store/pg_mirrors.h"

#include <vector>

#include "server/store/pg_database.h"

namespace mivora {
namespace {

// A null pointer in `values` is sent as SQL NULL. Parameter types are left to the database, hence
// casts such as $3::text[] in the statements.
bool Run(PGconn* connection, const char* sql, const std::vector<const char*>& values, std::string& message) {
    PgResult result(
        PQexecParams(connection, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0));
    if (result.Status() == PGRES_COMMAND_OK || result.Status() == PGRES_TUPLES_OK) return true;
    message = "publishing failed: " + PgError(connection);
    return false;
}

// "{a,b,c}" of plain tokens that need no quoting (addresses and numbers).
std::string TextArray(const std::vector<std::string>& items) {
    std::string text = "{";
    // While only the brace is there the size is 1, so the first item gets no comma: 21 and 2121
    // become {21,2121}, and no items give {}.
    for (const std::string& item : items) text += (text.size() > 1 ? "," : "") + item;
    return text + "}";
}

}  // namespace

bool WriteMirrorRows(PGconn* connection, std::uint8_t product, const Release& release, const Release* fallback,
                     std::string& message) {
    const std::string productText = std::to_string(product);
    const std::string version = std::to_string(release.upgradeVersion);
    const std::string kept = fallback != nullptr ? std::to_string(fallback->upgradeVersion) : std::string();
    // With release 8 and fallback 7, the rows of 8 and 6 go and those of 7 stay. Without a
    // fallback $3 is NULL, which every stored version number is distinct from, so all of them go.
    const std::vector<const char*> forget = {productText.c_str(), version.c_str(),
                                             fallback != nullptr ? kept.c_str() : nullptr};
    for (const char* sql : {"DELETE FROM release_mirrors WHERE product = $1 AND (upgrade_version = $2::integer"
                            " OR upgrade_version IS DISTINCT FROM $3::integer)",
                            "DELETE FROM release_folders WHERE product = $1 AND (upgrade_version = $2::integer"
                            " OR upgrade_version IS DISTINCT FROM $3::integer)"}) {
        if (!Run(connection, sql, forget, message)) return false;
    }
    std::vector<std::string> addresses;
    std::vector<std::string> ports;
    std::vector<std::string> weights;
    for (const Mirror& mirror : MirrorsOf(release)) {
        addresses.push_back(DottedAddress(mirror.address));
        ports.push_back(std::to_string(mirror.port));
        weights.push_back(std::to_string(mirror.weight));
    }
    const std::string addressArray = TextArray(addresses);
    const std::string portArray = TextArray(ports);
    const std::string weightArray = TextArray(weights);
    // ORDINALITY counts from 1, so n - 1 puts the first mirror at position 0. The arrays are
    // filled in one loop and have equal lengths; unnest would pad a shorter one with NULLs.
    if (!Run(connection,
             "INSERT INTO release_mirrors (product, upgrade_version, position, ftp_address, ftp_port, weight)"
             " SELECT $1, $2, t.n - 1, t.a::inet, t.p, t.w"
             " FROM unnest($3::text[], $4::integer[], $5::integer[]) WITH ORDINALITY AS t(a, p, w, n)",
             {productText.c_str(), version.c_str(), addressArray.c_str(), portArray.c_str(), weightArray.c_str()},
             message)) {
        return false;
    }
    if (!release.folder.Known()) return true;
    const PublishedFolder& folder = release.folder;
    // The pointer borrows from the string passed in, which must outlive the call to Run; the
    // members of `folder` do.
    const auto orNull = [](const std::string& hex) { return hex.empty() ? nullptr : hex.c_str(); };
    return Run(connection,
               "INSERT INTO release_folders (product, upgrade_version, manifest_sha256, signature_sha256,"
               " certificate_sha256, deltas_sha256, deltas_signature_sha256) VALUES ($1, $2, $3, $4, $5, $6, $7)",
               {productText.c_str(), version.c_str(), folder.manifestSha256.c_str(), folder.signatureSha256.c_str(),
                orNull(folder.certificateSha256), orNull(folder.deltasSha256), orNull(folder.deltasSignatureSha256)},
               message);
}

bool DeleteMirrorRows(PGconn* connection, std::uint8_t product, std::string& message) {
    const std::string productText = std::to_string(product);
    return Run(connection, "DELETE FROM release_mirrors WHERE product = $1", {productText.c_str()}, message) &&
           Run(connection, "DELETE FROM release_folders WHERE product = $1", {productText.c_str()}, message);
}

}  // namespace mivora
