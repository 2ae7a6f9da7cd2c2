// What a download of an upgrade package fetches, and in which order, once it knows the server's
// listing: the head files (kPackageHeadFileNames) first, so that the package can be checked before
// anything else is worth fetching; then, under a manifest that checked out, only the listed files
// whose copy in the Patch folder does not already match. The folder ends the same either way: the
// signed files, byte for byte.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "wire/manifest.h"

namespace mivora {

// Positions in `listedNames` of the head files the server lists, in the order of
// kPackageHeadFileNames (a name is matched as Windows would, letter case ignored). A head file the
// server lacks is left out.
std::vector<std::size_t> HeadFilesListed(const std::vector<std::wstring>& listedNames);

// The files to fetch under a manifest that checked out: positions in `listedNames`, in the
// server's order, of the files the manifest lists and for which keptLocally answers false.
// `kept` receives how many listed files keptLocally vouched for. False (nothing to fetch then)
// when a file the manifest lists is not on the server: the package cannot be completed, as a full
// download could not complete it. Files the server lists beyond the manifest are never fetched:
// the check would remove them.
bool PackageFilesToFetch(const std::vector<std::wstring>& listedNames, const Manifest& manifest,
                         const std::function<bool(const ManifestEntry&)>& keptLocally,
                         std::vector<std::size_t>& toFetch, std::size_t& kept);

}  // namespace mivora
