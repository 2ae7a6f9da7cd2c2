"""The client's address behind a balancer: a PROXY header (version 2) is taken only from an address in
trusted_proxies, and a connection from one must carry it; the address it names is the client's for the
log and the per-network register limits. HAProxy itself sends it in test_postgres_store.py."""
import socket
import struct

import pytest

from update_server_harness import IO_TIMEOUT, granted_identifier, poll_request, read_to_end, register_request, release

PROXY = "127.0.0.2"  # the balancer's address here; the tests' other clients come from 127.0.0.1
SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"


def proxy_header(client=None, port=40000, command=0x21, family=0x11):
    """A version 2 header: PROXY for `client` (IPv4) over TCP, or LOCAL when client is None."""
    if client is None:
        return SIGNATURE + bytes([0x20, 0x00]) + struct.pack(">H", 0)
    block = socket.inet_aton(client) + socket.inet_aton("192.0.2.1") + struct.pack(">HH", port, 53000)
    return SIGNATURE + bytes([command, family]) + struct.pack(">H", len(block)) + block


def send_from(server, source, *chunks):
    """Sends the chunks, one send each, from the loopback address `source`, then ends its side: all the
    server replied. A server that closes with bytes of ours unread resets the connection: no reply."""
    with socket.create_connection(("127.0.0.1", server.port), timeout=IO_TIMEOUT,
                                  source_address=(source, 0)) as connection:
        try:
            for chunk in chunks:
                connection.sendall(chunk)
            connection.shutdown(socket.SHUT_WR)
            return read_to_end(connection)
        except (ConnectionResetError, BrokenPipeError):
            return b""


@pytest.fixture
def server(servers):
    return servers([release()], config={"trusted_proxies": [PROXY], "registers_per_network_burst": 2,
                                        "registers_per_network_per_hour": 1}).start()


def test_a_trusted_proxys_header_names_the_client_for_the_log_and_the_register_limits(server):
    reply = send_from(server, PROXY, proxy_header("10.20.30.40", 5555) + poll_request(identifier=9))
    assert len(reply) == 32 and reply[1] == 0x51, reply.hex()
    server.wait_for_log(r"(?m)^10\.20\.30\.40:5555 poll release-offered")
    # The header and the request in pieces, a byte at a time for the header: the same.
    header = proxy_header("10.20.30.41", 6000)
    reply = send_from(server, PROXY, *[header[i:i + 1] for i in range(len(header))], poll_request()[:5],
                      poll_request()[5:])
    assert len(reply) == 32, reply.hex()
    server.wait_for_log(r"(?m)^10\.20\.30\.41:6000 poll ")
    # Registers count by the client's network, not the proxy's: two from 10.1.1.0/24, then none; another
    # network behind the same proxy still registers.
    answered = [send_from(server, PROXY, proxy_header(f"10.1.1.{n}") + register_request(volume_serial=n))
                for n in (1, 2, 3)]
    assert [bool(reply) for reply in answered] == [True, True, False]
    granted_identifier(answered[0])
    granted_identifier(send_from(server, PROXY, proxy_header("10.1.2.1") + register_request()))
    assert server.metrics()['mivora_registers_refused_total{reason="network_limit"}'] == 1
    assert server.stop() == 0


def test_a_proxys_health_check_with_the_local_command_is_answered_as_the_proxys_own(server):
    reply = send_from(server, PROXY, proxy_header(None) + poll_request(product=0))
    assert len(reply) == 32 and reply[0] == 0xA8, reply.hex()
    server.wait_for_log(r"(?m)^127\.0\.0\.2:\d+ poll ")
    assert server.stop() == 0


@pytest.mark.parametrize("source, data, logged", [
    # From a trusted proxy, without a header: every client would look like the proxy's network.
    (PROXY, poll_request(), "no PROXY header from a trusted proxy, closed without reply"),
    (PROXY, register_request(), "no PROXY header from a trusted proxy, closed without reply"),
    # A header the server does not take: version 1's binary form, a UDP client, a cut one.
    (PROXY, proxy_header("10.0.0.1", command=0x11) + poll_request(), "PROXY header not taken"),
    (PROXY, proxy_header("10.0.0.1", family=0x12) + poll_request(), "PROXY header not taken"),
    (PROXY, proxy_header("10.0.0.1")[:20], "short request"),
    # A header from anyone else, whatever follows it.
    ("127.0.0.1", proxy_header("10.0.0.1") + poll_request(), "PROXY header from an address not in trusted_proxies"),
    ("127.0.0.1", proxy_header("10.0.0.1")[:12] + poll_request()[:20], "PROXY header from an address not in"),
    ("127.0.0.1", proxy_header(None) + poll_request(), "PROXY header from an address not in trusted_proxies"),
])
def test_a_header_is_refused_from_anyone_but_a_trusted_proxy_and_required_from_one(server, source, data, logged):
    assert send_from(server, source, data) == b""
    line = server.wait_for_log(r"(?m)^127\.0\.0\.[12]:\d+ - .*$").group(0)
    assert logged in line, line
    assert "10.0.0.1" not in server.new_log()
    # Plain clients from elsewhere are served as before.
    assert len(send_from(server, "127.0.0.1", poll_request())) == 32
    assert server.stop() == 0
