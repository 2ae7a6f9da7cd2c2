/*
 * A blocking, one-shot HTTP/1.1 client: it connects, writes one request without a body and reads
 * until the server closes the connection. Exceptions, transport errors and replies that are not
 * HTTP/1.1 end as false. A true result says only that an answer came; the caller judges it by the
 * status.
 */
#include "server/cmd/admin_client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <exception>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "server/core/host_port.h"

namespace mivora {

bool AskTheServer(const std::string& address, const std::string& method, const std::string& path, int& status,
                  std::string& body, const std::string& authorization) {
    std::string host;
    std::uint16_t port = 0;
    std::string error;
    if (address.empty() || !SplitHostPort(address, host, port, error)) return false;
    try {
        asio::io_context context;
        asio::ip::tcp::socket socket(context);
        // make_address takes an IP literal and looks up no names; anything else throws and ends as
        // false.
        socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address(host), port));
        const timeval timeout{10, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + address + "\r\nContent-Length: 0\r\n";
        if (!authorization.empty()) request += "Authorization: " + authorization + "\r\n";
        request += "Connection: close\r\n\r\n";
        asio::write(socket, asio::buffer(request));
        std::string reply;
        asio::error_code ec;
        asio::read(socket, asio::dynamic_buffer(reply), ec);
        // End of file is the expected end here, because the request asked for "Connection: close".
        if (ec && ec != asio::error::eof) return false;
        const std::size_t end = reply.find("\r\n\r\n");
        if (reply.compare(0, 9, "HTTP/1.1 ") != 0 || reply.size() < 12 || end == std::string::npos) return false;
        // "HTTP/1.1 404 Not Found" gives 404; if stoi finds no number it throws, which also
        // returns false.
        status = std::stoi(reply.substr(9, 3));
        body = reply.substr(end + 4);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace mivora
