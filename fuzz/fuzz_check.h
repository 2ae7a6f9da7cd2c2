// What the fuzz targets share: a property check that stops the run with the failed condition named
// (libFuzzer then saves the input as a crash), and the one way they turn bytes into wide text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// Not assert(): it must hold in every build type, and the message says which property broke.
#define FUZZ_CHECK(condition)                                                                            \
    do {                                                                                                 \
        if (!(condition)) {                                                                              \
            std::fprintf(stderr, "%s:%d: property does not hold: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                                \
        }                                                                                                \
    } while (0)

namespace mivora::fuzz {

// Wide text as the launcher gets it from Windows: UTF-16 units. A byte below 0xFF is that unit
// (ASCII and Latin-1, with its blanks and C1 controls); 0xFF takes the next two bytes as one unit,
// big-endian, so every other UTF-16 unit (surrogate halves too) is one escape away.
inline std::wstring WideText(const std::uint8_t* data, std::size_t size) {
    std::wstring text;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] != 0xFF || i + 2 >= size) {
            text += static_cast<wchar_t>(data[i]);
        } else {
            text += static_cast<wchar_t>(data[i + 1] << 8 | data[i + 2]);
            i += 2;
        }
    }
    return text;
}

// Reads an input front to back in fixed fields, so that a seed can be written field by field; an
// input that runs out reads as zeros.
class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    bool Empty() const { return m_at >= m_size; }
    std::uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    std::uint16_t Big16() {
        const std::uint16_t high = Byte();
        return static_cast<std::uint16_t>(high << 8 | Byte());
    }
    std::uint32_t Big32() {
        const std::uint32_t high = Big16();
        return high << 16 | Big16();
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

}  // namespace mivora::fuzz
