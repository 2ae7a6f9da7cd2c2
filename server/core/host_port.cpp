#include "server/core/host_port.h"

#include <cctype>
#include <cstdlib>

#include <asio/ip/address.hpp>

namespace mivora {

bool SplitHostPort(const std::string& text, std::string& host, std::uint16_t& port, std::string& error) {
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
    if (digits.size() > 5 || number > 65535) return fail();
    asio::error_code ec;
    asio::ip::make_address(address, ec);
    if (ec) {
        error = "\"" + address + "\" is not an IP address";
        return false;
    }
    host = address;
    port = static_cast<std::uint16_t>(number);
    return true;
}

}  // namespace mivora
