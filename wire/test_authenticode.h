// For the tests of the Authenticode check, here and in the launcher's: the layout and the signature
// of a signed image as our reading finds them, and the one-byte changes the cases make.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "wire/authenticode.h"

namespace mivora {

inline ImageLayout LayoutOf(const std::string& bytes) {
    ImageLayout layout;
    std::string why;
    EXPECT_EQ(ReadImageLayout(std::string_view(bytes).substr(0, kImageHeadBytes), bytes.size(), layout, &why),
              ImageKind::Image)
        << why;
    return layout;
}

// Where in `bytes` the only copy of `needle` starts.
inline std::size_t Find(const std::string& bytes, const std::string& needle) {
    const std::size_t at = bytes.find(needle);
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(bytes.find(needle, at + 1), std::string::npos);
    return at;
}

inline AuthenticodeSignature SignatureOf(const std::string& bytes) {
    const ImageLayout layout = LayoutOf(bytes);
    AuthenticodeSignature signature;
    EXPECT_TRUE(
        ParseAuthenticodeSignature(std::string_view(bytes).substr(layout.certificateOffset), signature, nullptr));
    return signature;
}

inline void Flip(std::string& bytes, std::size_t at) { bytes[at] = static_cast<char>(bytes[at] ^ 0x01); }

}  // namespace mivora
