// What the fuzz targets share: a property check that stops the run with the failed condition named
// (libFuzzer then saves the input as a crash), the one way they turn bytes into wide text, and the
// parse-or-refuse property of the text parsers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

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

// A parser's reason for refusing a text: present, and one line (it goes into one log line).
inline void CheckOneLine(const std::string& message) {
    FUZZ_CHECK(!message.empty());
    FUZZ_CHECK(message.find('\n') == std::string::npos && message.find('\r') == std::string::npos);
}

// What every text parser here promises: a text it accepts gives a value that passes checkParsed;
// a text it refuses gets a one-line reason and leaves the output as it was (`untouched`, as `same`
// compares). parse is called as parse(text, value, &error).
template <typename Value, typename Parse, typename CheckParsed, typename Same>
void CheckParseOrRefuse(std::string_view text, const Value& untouched, Parse parse, CheckParsed checkParsed,
                        Same same) {
    Value value = untouched;
    std::string error;
    if (parse(text, value, &error)) {
        checkParsed(value, text);
    } else {
        CheckOneLine(error);
        FUZZ_CHECK(same(value, untouched));
    }
}

}  // namespace mivora::fuzz
