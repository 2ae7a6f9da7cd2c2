"""The launcher's start and end, seen from outside: which program it starts and how, what it leaves
in its settings file, when it refuses to run, and how it closes.

The launcher in these tests has no update server to talk to (nothing listens where it dials, or a
listener that never answers), so each run goes straight to starting the main program.
"""
import pytest

from mivora_e2e.common import LAUNCHER, MAIN_PROGRAM, NO_SECRET
from mivora_e2e.outcomes import assert_ended_cleanly, only_start
from mivora_e2e.paths import same_windows_path, wine_path

LAUNCHER_MUTEX = "TenvikMivora"
PRODUCT_MUTEX = "Mivora2Run"

# Escape and Enter end the window at once; "about a second" on a quiet machine.
CLOSE_TIMEOUT = 10.0


START_CASES = [
    # id, app folder, the launcher's current directory (None: the app folder), language
    pytest.param("app", None, "en", id="cwd-is-app-folder", marks=pytest.mark.release_layer),
    pytest.param("app", "elsewhere", "en", id="cwd-elsewhere"),
    pytest.param("Mivora app", "another place", "en", id="folders-with-spaces"),
    pytest.param("app", "elsewhere", "ko", id="korean-system"),
]


@pytest.mark.parametrize("folder, cwd_name, language", START_CASES)
def test_main_program_starts_hidden_without_parameters_in_the_launchers_directory(
        make_app_folder, start_launcher, processes, tmp_path, folder, cwd_name, language):
    app = make_app_folder(folder)
    cwd = tmp_path / cwd_name if cwd_name else app.path
    cwd.mkdir(exist_ok=True)

    run = start_launcher(app, cwd=cwd, language=language)
    assert_ended_cleanly(run, processes)

    start = only_start(app, processes)
    assert start["args"] == [], start["command_line"]
    assert same_windows_path(start["path"], app.wine_path(MAIN_PROGRAM))
    # No working directory was given, so the main program shares the launcher's, wherever that is.
    assert same_windows_path(start["cwd"], wine_path(cwd)), start
    assert start["show_window_flag"], f"no show command was passed: {start}"
    assert start["show_window"] == 0, f"show command {start['show_window']}, not SW_HIDE"


@pytest.mark.release_layer
def test_first_run_writes_the_default_client_version(app, start_launcher, processes):
    assert app.read_settings() is None

    assert_ended_cleanly(start_launcher(app), processes)

    settings = app.read_settings()
    assert settings is not None, "no MIVORA.ini after a first run"
    assert settings.section("MIVORA") is not None, settings.text
    assert settings.get("MIVORA", "CLIENT_VERSION") == "0.0.0", settings.text
    only_start(app, processes)


@pytest.mark.parametrize("encoding", ["ascii", "utf-16"])
def test_existing_settings_file_is_kept(app, start_launcher, processes, loopback_address, encoding):
    # An installation that has its identifier and nothing new to fetch: nothing in the file changes.
    # UPDATE_SERVER points at an address where nothing listens, so no server can answer.
    app.write_settings({"CLIENT_VERSION": "1.2.3.4", "EXAMPLE_VERSION": "3", "UPGRADE_VERSION": "5",
                        "UID": "1234", "SECRET": NO_SECRET, "UPDATE_SERVER": loopback_address}, encoding=encoding)
    before = app.settings_path.read_bytes()

    assert_ended_cleanly(start_launcher(app), processes)

    after = app.read_settings()
    assert app.settings_path.read_bytes() == before, f"settings file changed:\n{after.text}"
    only_start(app, processes)


@pytest.mark.release_layer
def test_second_launcher_ends_at_once_while_the_first_runs(make_app_folder, start_launcher, processes,
                                                           mutexes):
    # Without a main program the first launcher stays up, its window and mutex held, while the
    # shell's error message waits for an answer.
    first_app = make_app_folder("first", main_program=False)
    second_app = make_app_folder("second")
    first = start_launcher(first_app)
    first.wait_for_message_box()
    assert mutexes.exists(LAUNCHER_MUTEX), "the running launcher holds no mutex " + LAUNCHER_MUTEX

    second = start_launcher(second_app)
    _, windows = second.watch_until_exit()

    assert windows == [], f"the refused launcher showed windows: {windows}"
    assert second_app.main_program_starts() == []
    assert second_app.read_settings() is None, "the refused launcher wrote its settings file"
    assert first.running() and first.message_boxes(), "the refused start disturbed the first launcher"

    first.answer_message_box()
    assert_ended_cleanly(first, processes)
    assert not mutexes.exists(LAUNCHER_MUTEX), "mutex left behind after both launchers ended"

    # With the first one gone, a start goes through again.
    assert_ended_cleanly(start_launcher(second_app), processes)
    only_start(second_app, processes)


# Each round starts several launchers at the same moment: all are created suspended and resumed
# together, so that their single-instance tests run side by side (with a test and a hold that are
# two steps, about one round in four let two of eight run). The test and the hold of the mutex are
# one step, so one launcher runs and the others end at once, however they interleave.
RACE_ROUNDS = 6
LAUNCHERS_PER_ROUND = 8


def test_launchers_started_together_run_once(app, wine, processes, start_together_exe,
                                                 silent_update_server):
    # The update server never answers, so the launcher that runs stays up for its whole exchange:
    # far longer than the two starts lie apart.
    app.write_settings({"CLIENT_VERSION": "1.0.0.1", "UID": "77", "SECRET": NO_SECRET, "UPDATE_SERVER": silent_update_server.address})
    for round_number in range(1, RACE_ROUNDS + 1):
        starter = wine.run(processes, start_together_exe, LAUNCHERS_PER_ROUND, app.wine_path(LAUNCHER), cwd=app.path,
                           label="start-together")
        exit_codes = starter.out_path.read_text(errors="replace").split()
        assert starter.returncode == 0 and len(exit_codes) == LAUNCHERS_PER_ROUND, \
            f"round {round_number}: {exit_codes}; {starter.err_path.read_text(errors='replace')}"
        assert processes.crash_dialogs() == [], "Wine's crash dialog (winedbg) came up"
        processes.wait_for_started_programs_to_end()
        starts = app.main_program_starts()
        assert len(starts) == round_number, \
            f"round {round_number}: the main program was started {len(starts)} times in all: {starts}"


@pytest.mark.release_layer
@pytest.mark.parametrize("held", [LAUNCHER_MUTEX, PRODUCT_MUTEX])
def test_a_held_mutex_refuses_the_start_and_leaves_no_mutex(app, start_launcher, processes, mutexes,
                                                            held):
    holder = mutexes.hold(held)

    run = start_launcher(app)
    _, windows = run.watch_until_exit()

    assert windows == [], f"a refused launcher showed windows: {windows}"
    assert app.main_program_starts() == []
    assert app.read_settings() is None, "a refused launcher wrote its settings file"
    # Testing one name must not leave that name taken: only the holder's mutex exists now.
    for name in (LAUNCHER_MUTEX, PRODUCT_MUTEX):
        if name != held:
            assert not mutexes.exists(name), f"the refused launcher left the mutex {name} behind"

    holder.release()
    assert_ended_cleanly(start_launcher(app), processes)
    only_start(app, processes)


def test_missing_main_program_shows_the_shells_error_then_closes(make_app_folder, start_launcher,
                                                                  processes, screenshot):
    app = make_app_folder(main_program=False)
    run = start_launcher(app)

    run.wait_for_message_box()
    assert run.splash() is not None, "the splash closed before the shell's error was answered"
    screenshot("shell-error")

    run.answer_message_box("Return")
    assert_ended_cleanly(run, processes)


@pytest.mark.parametrize("key", ["Escape", "Return"])
def test_key_closes_the_splash_at_once(app, start_launcher, processes, silent_update_server, key):
    # The update server takes the connection and never answers, so the launcher is mid-exchange,
    # its splash up, when the key comes.
    app.write_settings({"UPDATE_SERVER": silent_update_server.address})
    run = start_launcher(app)
    splash = run.wait_for_splash()
    silent_update_server.wait_for_connection()

    run.press(key, splash)

    assert_ended_cleanly(run, processes, timeout=CLOSE_TIMEOUT)
    # The process ends with its window: the unfinished update never gets to start the main program.
    processes.wait_for_started_programs_to_end()
    assert app.main_program_starts() == []
