// `publish --folder DIR`: what the maker's signed upgrade folder is, recorded so that the server can
// tell whether a mirror holds it.
#pragma once

#include <cstdint>
#include <string>

#include "server/core/mirrors.h"

namespace mivora {

// The SHA-256 of the folder's manifest and signature, and of its certificate and delta index with its
// signature where it has them. The manifest must be one the launcher reads, for `upgradeVersion`.
// False with `error` naming the file and what is wrong.
bool ReadPublishedFolder(const std::string& folder, std::uint16_t upgradeVersion, PublishedFolder& published,
                         std::string& error);

}  // namespace mivora
