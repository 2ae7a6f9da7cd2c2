"""How a launcher run ended, as every whole-program test checks it."""
from .common import PROCESS_TIMEOUT


def assert_ended_cleanly(run, processes, timeout=PROCESS_TIMEOUT):
    """The launcher process ends by itself, and not through Wine's crash handling; its exit code."""
    try:
        code = run.wait_exit(timeout)
    except AssertionError as error:
        raise AssertionError(f"{error}; crash dialogs: {processes.crash_dialogs()}") from None
    assert processes.crash_dialogs() == [], "Wine's crash dialog (winedbg) came up"
    stderr = run.stderr()
    assert "Unhandled" not in stderr, f"the launcher crashed (exit code {code}):\n{stderr}"
    return code


def only_start(app, processes):
    """The one start record of the main program, once every program the test started has ended."""
    processes.wait_for_started_programs_to_end()
    starts = app.main_program_starts()
    assert len(starts) == 1, (f"main program started {len(starts)} times: {starts}\n"
                              f"output of the test's Windows programs:\n{processes.program_output()}")
    return starts[0]
