// The ADDRESS:PORT form of the settings that name a listening address.
#pragma once

#include <cstdint>
#include <string>

namespace mivora {

// "127.0.0.1:9530" or "[::1]:9530" into address and port; false with `error` set otherwise.
bool SplitHostPort(const std::string& text, std::string& host, std::uint16_t& port, std::string& error);

}  // namespace mivora
