// SHA-256 for comparing what a mirror holds with what the maker published.
#pragma once

#include <string>
#include <string_view>

namespace mivora {

// Lowercase hex, as the manifest writes digests.
std::string Sha256HexOf(std::string_view bytes);

}  // namespace mivora
