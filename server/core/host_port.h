// The ADDRESS:PORT form of the settings that name a listening address.
#pragma once

#include <cstdint>
#include <string>

namespace mivora {

// "127.0.0.1:9530" or "[::1]:9530" into address and port; false with `error` set otherwise.
bool SplitHostPort(const std::string& text, std::string& host, std::uint16_t& port, std::string& error);

// Who can reach a listening address: this machine alone (127.0.0.0/8, ::1), a private network
// (10/8, 172.16/12, 192.168/16, link-local, IPv6 unique-local and link-local), or anyone (every other
// address, and the wildcards 0.0.0.0 and ::, which listen on the public interfaces too).
enum class AddressReach { Loopback, Private, Public };

// `address` as SplitHostPort gives it; one that does not parse is taken as Public.
AddressReach ReachOf(const std::string& address);

}  // namespace mivora
