"""The launcher and the update server: an installation without an identifier registers once and
keeps the one granted; later starts only poll; without a server, or with one that never answers, the
main program starts anyway."""
import re
import socket

import pytest

from mivora_e2e.common import NO_SECRET, UPDATE_SERVER_PORT
from mivora_e2e.outcomes import assert_ended_cleanly, only_start

REGISTERED = re.compile(r"register granted product=16 id=(\d+)")
POLLED = re.compile(r"poll \S+ product=16 id=(\d+)")


def run_to_the_end(start_launcher, app, processes):
    assert_ended_cleanly(start_launcher(app), processes)
    processes.wait_for_started_programs_to_end()


@pytest.mark.release_layer
def test_first_run_registers_and_later_runs_only_poll(app, start_launcher, processes, update_server):
    server = update_server()  # nothing published: each poll is answered "nothing new"
    app.write_settings({"UPDATE_SERVER": server.address})

    run_to_the_end(start_launcher, app, processes)
    server.wait_for_log(POLLED.pattern)
    granted = REGISTERED.findall(server.log())
    assert len(granted) == 1, server.log()
    assert app.read_settings().get("MIVORA", "UID") == granted[0], app.read_settings().text
    assert POLLED.findall(server.log()) == granted, "the poll does not carry the granted identifier"
    only_start(app, processes)

    run_to_the_end(start_launcher, app, processes)
    server.wait_for_log(POLLED.pattern, count=2)

    assert REGISTERED.findall(server.log()) == granted, "a known installation registered again"
    assert POLLED.findall(server.log()) == granted * 2, server.log()
    assert app.read_settings().get("MIVORA", "UID") == granted[0]
    assert len(app.main_program_starts()) == 2


def test_without_an_update_server_the_main_program_starts(app, start_launcher, processes):
    # No settings file, so the launcher dials its built-in 127.0.0.1:53000. A socket bound there but
    # not listening refuses every connection, and keeps any other program from listening meanwhile.
    blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        try:
            blocker.bind(("127.0.0.1", UPDATE_SERVER_PORT))
        except OSError as error:
            raise AssertionError(f"127.0.0.1:{UPDATE_SERVER_PORT} is taken by another program ({error}); "
                                 "this test needs nothing to listen there") from None
        run_to_the_end(start_launcher, app, processes)
    finally:
        blocker.close()

    only_start(app, processes)
    settings = app.read_settings()
    assert settings is not None, "no MIVORA.ini after a first run"
    assert settings.sections == {"mivora": {"client_version": "0.0.0"}}, settings.text


SILENT_CASES = [
    # id, settings beside UPDATE_SERVER: an installation pointed at its server that has not
    # registered yet (it asks to register), and a registered one (it polls)
    pytest.param({}, id="not-registered", marks=pytest.mark.release_layer),
    pytest.param({"CLIENT_VERSION": "1.0.0.1", "UPGRADE_VERSION": "5", "UID": "77", "SECRET": NO_SECRET}, id="registered"),
]


@pytest.mark.parametrize("settings", SILENT_CASES)
def test_an_update_server_that_never_answers_only_delays_the_main_program(
        app, start_launcher, processes, silent_update_server, settings):
    # The server takes the connection and never answers: the launcher gives up on its exchange (it
    # waits 2 s) and starts the main program as it would have. A reply never received grants no
    # identifier and announces nothing, so the settings file stays as it was.
    app.write_settings({"UPDATE_SERVER": silent_update_server.address, **settings})
    before = app.settings_path.read_bytes()

    run_to_the_end(start_launcher, app, processes)

    start = only_start(app, processes)
    assert start["args"] == [] and start["show_window_flag"] and start["show_window"] == 0, start
    silent_update_server.wait_for_connection()
    assert silent_update_server.connection_count() == 1, "the launcher dialled the server more than once"
    assert app.settings_path.read_bytes() == before, app.read_settings().text
    assert not app.patch.exists(), "a Patch folder without an announced upgrade"
