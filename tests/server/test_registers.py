"""Registers a stranger cannot flood: each source network (an IPv4 /24) has a bucket of registers, one
over it is closed without reply (as a busy server's) and counted, other networks register as before;
and the server warns long before the identifiers run out."""
import socket
import sqlite3
from concurrent.futures import ThreadPoolExecutor

from update_server_harness import IO_TIMEOUT, granted_identifier, read_to_end, register_request, release

REFUSED = 'mivora_registers_refused_total{reason="network_limit"}'


def register_from(server, source, serial):
    """One register from the loopback address `source` (the whole 127/8 is this machine's): the reply,
    empty when closed without one."""
    with socket.create_connection(("127.0.0.1", server.port), timeout=IO_TIMEOUT,
                                  source_address=(source, 0)) as connection:
        connection.sendall(register_request(volume_serial=serial))
        return read_to_end(connection)


def test_three_thousand_registers_from_one_network_are_cut_at_its_limit_and_another_still_registers(servers):
    # The default bucket (500, as the config's own defaults test holds); earned back at one an hour, so
    # that the test's own minutes add nothing.
    server = servers([release()], config={"registers_per_network_burst": 500,
                                          "registers_per_network_per_hour": 1}).start()
    sources = [f"127.0.0.{1 + i % 250}" for i in range(3000)]  # one /24, many addresses in it
    with ThreadPoolExecutor(max_workers=16) as pool:
        replies = list(pool.map(lambda i: register_from(server, sources[i], i), range(3000)))
    granted = [granted_identifier(reply) for reply in replies if reply]
    assert all(reply == b"" or len(reply) == 32 for reply in replies)
    assert len(granted) == 500 and len(set(granted)) == 500
    metrics = server.metrics()
    assert metrics[REFUSED] == 2500
    assert metrics["mivora_grants_total"] == 500
    assert metrics['mivora_exchanges_total{command="register",outcome="granted"}'] == 500
    assert "network's registers used up for now, closed without reply" in server.new_log()
    # Another /24 has its own bucket; the first stays spent.
    for n, source in enumerate(("127.0.1.1", "127.0.1.200", "127.9.8.7")):
        granted_identifier(register_from(server, source, 10000 + n))
    assert register_from(server, "127.0.0.77", 20000) == b""
    assert server.metrics()[REFUSED] == 2501
    assert server.stop() == 0


def test_the_bucket_is_a_setting_and_limits_count_per_network_not_per_address(servers):
    server = servers([release()], config={"registers_per_network_burst": 3,
                                          "registers_per_network_per_hour": 1}).start()
    answered = [bool(register_from(server, f"127.0.5.{n}", n)) for n in range(1, 6)]
    assert answered == [True, True, True, False, False]
    answered = [bool(register_from(server, f"127.0.6.{n}", n)) for n in range(1, 6)]
    assert answered == [True, True, True, False, False]
    assert server.metrics()[REFUSED] == 4
    assert server.stop() == 0


def test_the_server_warns_long_before_the_identifiers_run_out(servers):
    server = servers([release()]).start()
    granted_identifier(register_from(server, "127.0.0.1", 1))
    metrics = server.metrics()
    assert metrics["mivora_identifiers_used"] == 1 and metrics["mivora_identifiers_running_low"] == 0
    assert "identifiers are granted" not in server.new_log()
    assert server.stop() == 0
    # A quarter of the space granted: the next grant is warned of, once, in the log and on /metrics.
    database = sqlite3.connect(server.database)
    try:
        with database:  # commits
            database.execute("UPDATE highest_granted SET identifier = ? WHERE only_row = 1", (1 << 30,))
    finally:
        database.close()
    server.start()
    first = granted_identifier(register_from(server, "127.0.0.1", 2))
    granted_identifier(register_from(server, "127.0.0.1", 3))
    assert first == (1 << 30) + 1
    metrics = server.metrics()
    assert metrics["mivora_identifiers_used"] == first + 1 and metrics["mivora_identifiers_running_low"] == 1
    server.wait_for_log(r"warning: 1073741825 of the 4294967295 installation identifiers are granted")
    assert server.new_log().count("installation identifiers are granted") == 1
    assert server.stop() == 0
