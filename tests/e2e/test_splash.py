"""The splash as it appears on the screen, read pixel by pixel from screenshots: its place, its
shape, the status line, the bar and the percentage, in English and in Korean.

One English and one Korean run are shared by the tests of this file. In each, an update server that
never answers holds the launcher at "Verifying version." and 10 %; once it gives up, the launcher
goes to "Start the program." and 100 %, and the shell's error about the missing main program holds
it there. Their screenshots are kept in tests/e2e/artifacts/ (splash-win32-* for the 32-bit release,
whose runs these tests check too; the key-colour test takes the 64-bit twin's keyed test build).
"""
import time
from dataclasses import dataclass

import pytest

from mivora_e2e.app_folder import AppFolder
from mivora_e2e.common import SCREEN_SIZE, SPLASH_SIZE, WINDOW_TIMEOUT, wait_until
from mivora_e2e.launcher import launch
from mivora_e2e.outcomes import assert_ended_cleanly
from mivora_e2e.processes import ProcessTracker
from mivora_e2e.screen import Window
from mivora_e2e.servers import SilentServer, free_loopback_address
from mivora_e2e.splash_view import (BAR_BOX, BAR_WIDTH, PERCENT_BOX, STATUS_BOX, SplashView, bar_length,
                                    widened)

LANGUAGES = ("en", "ko")
# The light panel under the artwork, above the bar: nothing but the status line is dark there.
PANEL_ABOVE_BAR = (0, 172, SPLASH_SIZE[0], BAR_BOX[1])
# The animation thread draws a frame every 50 ms: a change of state is on the screen after two.
REDRAWN_AFTER = 0.2


@dataclass
class SplashRun:
    window: Window
    verifying: SplashView  # status 0, 10 %
    starting: SplashView  # status 2, 100 %


def _hold_with_the_shells_error(run):
    """Waits for the shell's error box of a launcher without a main program, which keeps the splash
    up at "Start the program." and 100 % until it is answered, and moves it off the splash: without
    a window manager it stays where Wine put it, over the splash."""
    box = run.wait_for_message_box()
    assert run.screen.move(box, 0, 0), f"could not move {box}"
    time.sleep(REDRAWN_AFTER)


def _wait_until_drawn(run, take_screenshot, window, before_full_bar=False):
    """The first screenshot that shows the splash's status line and bar (a window is on the screen
    before it first paints), with a bar not yet full if asked."""
    last = []

    def drawn():
        view = SplashView(take_screenshot(), window)
        last[:] = [view]
        length = view.bar_length()
        if before_full_bar and length == BAR_WIDTH:
            return None
        return view if view.text_pixels(STATUS_BOX) and length else None
    try:
        return wait_until(drawn, WINDOW_TIMEOUT, "the splash's status line and bar to be drawn")
    except AssertionError as error:
        view = last[0]
        raise AssertionError(f"{error}: in {view.screenshot.path}, {len(view.text_pixels(STATUS_BOX))} dark "
                             f"pixels in the status box, bar rows {view.bar_lengths()}; launcher running: "
                             f"{run.running()}, its windows: {run.windows()}") from None


def _watch_one_run(wine, processes, app, server, language, artifacts, name):
    run = launch(wine, processes, app, language=language)
    processes.on_teardown(run.kill)
    screen = wine.screen
    window = run.wait_for_splash()
    server.wait_for_connection()

    verifying = _wait_until_drawn(
        run, lambda: screen.screenshot(artifacts / f"{name}-verifying.png"), window,
        before_full_bar=True)
    assert server.connection_count() == 1 and not run.message_boxes(), \
        "the launcher went on while its update server kept it waiting"

    _hold_with_the_shells_error(run)
    starting = SplashView(screen.screenshot(artifacts / f"{name}-starting.png"), window)
    assert run.splash() is not None, "the splash closed while the shell's error box was up"

    run.answer_message_box()
    assert_ended_cleanly(run, processes)
    return SplashRun(window, verifying, starting)


@pytest.fixture(scope="module")
def splash_runs(launcher_build, wine, launcher_exe, recorder_exe, tmp_path_factory, artifacts_dir):
    """{language: SplashRun} for an English and a Korean run."""
    runs = {}
    for language in LANGUAGES:
        folder = tmp_path_factory.mktemp(f"splash-{language}")
        processes = ProcessTracker(wine.prefix, wine.screen.display, folder / "logs", folders=[folder])
        server = SilentServer(free_loopback_address())
        try:
            app = AppFolder(folder / "app", launcher_exe, recorder_exe, main_program=False)
            app.write_settings({"UPDATE_SERVER": server.address})
            name = f"splash-{language}" if launcher_build.name == "win64" else f"splash-{launcher_build.name}-{language}"
            runs[language] = _watch_one_run(wine, processes, app, server, language, artifacts_dir, name)
        finally:
            server.close()
            processes.end_all()
    return runs


@pytest.mark.release_layer
def test_splash_is_centred_on_the_screen(splash_runs, screen):
    # Without a window manager or taskbar the work area is the whole screen.
    assert screen.geometry() == SCREEN_SIZE
    centred = ((SCREEN_SIZE[0] - SPLASH_SIZE[0]) // 2, (SCREEN_SIZE[1] - SPLASH_SIZE[1]) // 2)
    for language, run in splash_runs.items():
        assert ((run.window.x, run.window.y), run.window.size) == (centred, SPLASH_SIZE), language


@pytest.mark.release_layer
@pytest.mark.parametrize("language", LANGUAGES)
def test_status_line_is_drawn_in_its_box_and_follows_the_status(splash_runs, language):
    run = splash_runs[language]
    for view in (run.verifying, run.starting):
        inside = view.text_pixels(STATUS_BOX)
        around = view.text_pixels(widened(STATUS_BOX, 10, limit=PANEL_ABOVE_BAR))
        assert len(inside) > 50, f"hardly any text in the status box: {len(inside)} dark pixels"
        assert around == inside, f"dark pixels outside the status box: {sorted(around - inside)[:10]}"
    assert run.verifying.box(STATUS_BOX) != run.starting.box(STATUS_BOX), "the status line did not change"


@pytest.mark.release_layer
@pytest.mark.parametrize("language", LANGUAGES)
def test_bar_fills_with_the_progress(splash_runs, language):
    run = splash_runs[language]
    assert run.verifying.bar_lengths() == [bar_length(10)] * 4  # 39 of 392 pixels
    assert run.starting.bar_lengths() == [BAR_WIDTH] * 4


def _text_width(view, box):
    columns = {x for x, _ in view.text_pixels(box)}
    return max(columns) - min(columns) + 1 if columns else 0


@pytest.mark.release_layer
@pytest.mark.parametrize("language", LANGUAGES)
def test_percentage_follows_the_progress(splash_runs, language):
    run = splash_runs[language]
    assert run.verifying.text_pixels(PERCENT_BOX) and run.starting.text_pixels(PERCENT_BOX), "no percentage"
    assert run.verifying.box(PERCENT_BOX) != run.starting.box(PERCENT_BOX)
    # "100%" has one figure more than "10%".
    assert _text_width(run.starting, PERCENT_BOX) > _text_width(run.verifying, PERCENT_BOX)


@pytest.mark.release_layer
def test_english_and_korean_status_lines_differ(splash_runs):
    english, korean = splash_runs["en"], splash_runs["ko"]
    assert english.verifying.box(STATUS_BOX) != korean.verifying.box(STATUS_BOX)
    assert english.starting.box(STATUS_BOX) != korean.starting.box(STATUS_BOX)
    # The percentage is the same in both languages: what differs is the language, not the drawing.
    assert english.verifying.box(PERCENT_BOX) == korean.verifying.box(PERCENT_BOX)


def _corner_pixels(radius):
    """(key pixels, splash pixels) along the diagonal of the top-left corner: a pixel is key when its
    centre lies outside the circle of the corner's radius."""
    def key(i):
        return 2 * (i + 0.5 - radius) ** 2 > radius ** 2
    last_key = max(i for i in range(radius) if key(i))
    return [0, last_key], [last_key + 1, radius]


def test_key_colour_cuts_the_window_to_the_splash_shape(make_app_folder, keyed_launcher_exe, start_launcher,
                                                        processes, loopback_address, screenshot):
    # The keyed test splash: corners rounded with a radius of 24 and a notch at columns 200-239, rows
    # 0-39, all in key colour, which the window's region leaves out. Nothing listens at the update
    # server's address, and the missing main program's error holds the splash up.
    app = make_app_folder(launcher=keyed_launcher_exe, main_program=False)
    app.write_settings({"UPDATE_SERVER": loopback_address})
    behind = screenshot("behind")
    run = start_launcher(app)
    window = run.wait_for_splash()
    _hold_with_the_shells_error(run)
    view = _wait_until_drawn(run, lambda: screenshot("keyed"), window)
    run.answer_message_box()
    assert_ended_cleanly(run, processes)

    width, height = SPLASH_SIZE
    keyed, inside = _corner_pixels(24)
    cut, kept = [], []
    for i in keyed:
        cut += [(i, i), (width - 1 - i, i), (i, height - 1 - i), (width - 1 - i, height - 1 - i)]
    for i in inside:
        kept += [(i, i), (width - 1 - i, i), (i, height - 1 - i), (width - 1 - i, height - 1 - i)]
    cut += [(200, 0), (239, 0), (219, 20), (200, 39), (239, 39)]
    kept += [(199, 0), (240, 0), (199, 39), (240, 39), (219, 40)]

    def shows_behind(point):
        x, y = point
        return view.pixel(x, y) == behind.pixel(window.x + x, window.y + y)
    assert [p for p in cut if not shows_behind(p)] == [], "key-coloured pixels drawn instead of left out"
    assert [p for p in kept if shows_behind(p)] == [], "splash pixels left out"


# Starts of the launcher in a row for the test below: on a loaded machine a fault that blanked the
# splash showed in about one start in fifteen.
STARTS_IN_A_ROW = 20


def test_splash_is_drawn_at_every_start(make_app_folder, start_launcher, processes, screenshot):
    # The splash is drawn from a thread of its own while the window is being shown. A window DC
    # taken once before the show could keep the hidden window's visible region, and the splash then
    # stayed black for the whole run; only some starts hit that moment, so this takes many. Each
    # run ends by itself (a killed launcher's mutex may outlive it for a moment and refuse the next
    # start): its update server lets go once the splash is seen, and the missing main program's
    # error is answered.
    app = make_app_folder(main_program=False)
    for start in range(STARTS_IN_A_ROW):
        server = SilentServer(free_loopback_address())
        try:
            app.write_settings({"UPDATE_SERVER": server.address})
            run = start_launcher(app)
            window = run.wait_for_splash()
            view = _wait_until_drawn(run, lambda: screenshot(f"start-{start}"), window, before_full_bar=True)
            assert view.bar_length() == bar_length(10), f"start {start}"
        finally:
            server.close()
        run.answer_message_box()
        assert_ended_cleanly(run, processes)
