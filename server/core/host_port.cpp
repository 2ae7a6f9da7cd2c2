/*
 * Checks a listening address written as text and tells how widely it can be reached. Both
 * functions rest on asio's address parser, which takes numeric addresses only, so no name is
 * looked up and "localhost" is refused. SplitHostPort hands out the address without its brackets,
 * which is the form ReachOf parses.
 */
#include "server/core/host_port.h"

#include <cctype>
#include <cstdlib>

#include <asio/ip/address.hpp>

namespace mivora {

bool SplitHostPort(const std::string& text, std::string& host, std::uint16_t& port, std::string& error) {
    // The last colon is the divider, since an IPv6 address holds colons of its own: "[::1]:9530"
    // gives "[::1]" and "9530".
    const std::size_t colon = text.rfind(':');
    const auto fail = [&] {
        error = "\"" + text + "\" is not ADDRESS:PORT (for example 127.0.0.1:9530 or [::1]:9530)";
        return false;
    };
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return fail();
    std::string address = text.substr(0, colon);
    if (address.front() == '[') {
        if (address.size() < 3 || address.back() != ']') return fail();
        address = address.substr(1, address.size() - 2);
    } else if (address.find(':') != std::string::npos) {
        return fail();  // an IPv6 address needs its brackets
    }
    const std::string digits = text.substr(colon + 1);
    for (const char c : digits) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return fail();
    }
    const unsigned long number = std::strtoul(digits.c_str(), nullptr, 10);
    // The length check also refuses zero-padded ports such as "000080", while "00080" passes as
    // 80. A number too large for strtoul comes back as its maximum, so it fails here too.
    if (digits.size() > 5 || number > 65535) return fail();
    asio::error_code ec;
    asio::ip::make_address(address, ec);
    if (ec) {
        error = "\"" + address + "\" is not an IP address";
        return false;
    }
    // The outputs are written only once everything has passed, so a refused text leaves the
    // caller's host and port as they were.
    host = address;
    port = static_cast<std::uint16_t>(number);
    return true;
}

AddressReach ReachOf(const std::string& address) {
    asio::error_code ec;
    asio::ip::address parsed = asio::ip::make_address(address, ec);
    if (ec) return AddressReach::Public;
    if (parsed.is_v6() && parsed.to_v6().is_v4_mapped()) {
        parsed = asio::ip::make_address_v4(asio::ip::v4_mapped, parsed.to_v6());
    }
    if (parsed.is_loopback()) return AddressReach::Loopback;
    if (parsed.is_v4()) {
        const std::uint32_t bits = parsed.to_v4().to_uint();
        const bool isPrivate = (bits >> 24) == 10 || (bits >> 20) == ((172u << 4) | 1u) ||
                               (bits >> 16) == ((192u << 8) | 168u) || (bits >> 16) == ((169u << 8) | 254u);
        return isPrivate ? AddressReach::Private : AddressReach::Public;
    }
    const asio::ip::address_v6 v6 = parsed.to_v6();
    // The mask drops the lowest bit of the first byte, so that both halves of fc00::/7 match: fc..
    // and fd...
    const bool uniqueLocal = (v6.to_bytes()[0] & 0xFE) == 0xFC;
    return uniqueLocal || v6.is_link_local() ? AddressReach::Private : AddressReach::Public;
}

}  // namespace mivora
