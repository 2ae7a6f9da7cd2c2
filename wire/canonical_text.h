// The spellings the signed text formats share (wire/manifest.h, wire/delta_index.h): a signature
// covers exact bytes, so each value has one spelling and the parsers accept only it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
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

// Reads a versioned list in its canonical lines, each ending with LF:
//
//   <headerLine>
//   version <N>
//   <entryKeyword><rest>     (any number of these)
//
// calling parseEntry with each entry line's rest (false, with why, refuses the line). `what` names
// the list in messages ("manifest"). False with a one-line reason in *error (when not null) for a
// text over maxBytes, a missing final LF, a CR, an unknown line, a version beyond 65535, and a text
// without its version line. The list's own rules are the caller's to check afterwards.
bool ParseVersionedLines(std::string_view text, std::string_view what, std::size_t maxBytes,
                         std::string_view headerLine, std::string_view entryKeyword, uint32_t& version,
                         const std::function<bool(std::string_view rest, std::string& why)>& parseEntry,
                         std::string* error);

}  // namespace mivora
