// The spellings the signed text formats share (wire/manifest.h, wire/delta_index.h): a signature
// covers exact bytes, so each value has one spelling and the parsers accept only it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace mivora {

// A decimal number in its one canonical spelling: digits only, no leading zero, at most `maximum`.
bool ParseCanonicalDecimal(std::string_view text, uint64_t maximum, uint64_t& out);

// A SHA-256 as 64 lowercase hex digits.
bool ParseLowercaseHex(std::string_view text, std::array<uint8_t, 32>& out);

// The name as Windows compares it. Names are printable ASCII (IsPlainFileName), so folding ASCII
// letters is the whole of Windows' case rule for them.
std::string FoldedName(std::string_view name);

}  // namespace mivora
