"""Runs the launcher's upgrade road on loopback, then starts the launcher again so that its poll
reports the outcome, and tells what happened and what the server counted (see scripts/demo).

It runs the 32-bit release, as users get it but trusting the test key (build/win32-test), when the
32-bit-capable Wine of scripts/win32-env.sh is set up (scripts/test sets it up), and otherwise the
64-bit twin (build/win64) under Debian's wine64; MIVORA_DEMO_BUILD=win32 or win64 chooses (win32
sets the Wine up first when needed). It says which build it ran."""
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "ftp"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import ftpservers  # noqa: E402
from run import demo_choice  # noqa: E402
from mivora_e2e.processes import wine_processes  # noqa: E402
from mivora_e2e.screen import grab_screen, png_bytes  # noqa: E402

BUILD = ROOT / "build"
OUT = BUILD / "demo"
WINE = "/usr/lib/wine/wine64"
WINE32_RUN = ROOT / "scripts" / "wine32-run"
SLOW_FILE = "Slow-assets.bin"  # byte-sorted before Upgrader.exe: fetched first
SLOW_FILE_SIZE = 128 * 1024
# In upgrade 5, which the installation holds in its Patch folder, and in upgrade 7 with one 4 KiB block
# changed: it comes as a delta against the copy the installation holds.
LIBRARY_FILE = "Library.dll"
LIBRARY_SIZE = 1024 * 1024
processes = []
started = []  # the build whose Wine the demo started, to end it


def say(text):
    print(text, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Win64:
    """The 64-bit twin under Debian's wine64, in a prefix of its own: Wine's desktop process belongs
    to the display and the language its server started with, and the demo must not meet a test run's
    launchers (named mutexes are per prefix)."""
    name = "win64"
    launcher = BUILD / "win64" / "app" / "Launcher.exe"
    recorder = BUILD / "win64" / "tests" / "programs" / "recorder.exe"
    prefix = BUILD / "wineprefix-demo"
    described = "the 64-bit twin build/win64/app/Launcher.exe, under Debian's wine64"

    def check_free(self):
        """The demo's own prefix: whatever runs in it is ended when the demo starts."""

    def environment(self, display):
        return dict(os.environ, DISPLAY=display, MIVORA_WINEPREFIX=str(self.prefix),
                    LC_ALL=os.environ.get("MIVORA_DEMO_LOCALE", "C.UTF-8"))

    def start(self, display):
        started.append(self)
        env = self.environment(display)
        subprocess.run(["bash", "-c", f"source '{ROOT}/scripts/wine-env.sh'; wine_stop"], env=env, check=False)
        out = subprocess.run(["bash", "-c", f"source '{ROOT}/scripts/wine-env.sh'; wine_start; env"],
                             env=env, check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            key, _, value = line.partition("=")
            if key.startswith("WINE"):
                env[key] = value
        return env

    def command(self, program):
        return [WINE, str(program)]

    def stop(self):
        subprocess.run(["/usr/lib/wine/wineserver64", "-k"], env={**os.environ, "WINEPREFIX": str(self.prefix)},
                       stderr=subprocess.DEVNULL)


class Win32:
    """The 32-bit release trusting the test key, under the 32-bit-capable Wine, in the prefix a test
    run in one process uses (about 1.4 GB, so not another one; the test command's workers have their
    own): the demo runs only while no test run uses it, and ends the prefix's Wine afterwards, as a
    test run does."""
    name = "win32"
    launcher = BUILD / "win32-test" / "app" / "Launcher.exe"
    recorder = BUILD / "win32-test" / "tests" / "programs" / "recorder.exe"
    prefix = Path(os.environ.get("MIVORA_WINE32_PREFIX", BUILD / "wine32" / "prefix"))
    described = ("the 32-bit release build/win32-test/app/Launcher.exe (the win32 preset trusting the test key), "
                 "under Wine 10 with its 32-bit code emulated by qemu-i386")

    def script(self, function, env, **kwargs):
        return subprocess.run(["sh", "-c", f'. "$MIVORA_ROOT/scripts/win32-env.sh" && {function}'],
                              env={**env, "MIVORA_ROOT": str(ROOT), "MIVORA_WINE32_PREFIX": str(self.prefix)},
                              **kwargs)

    def made(self):
        """The Wine is made (starting it registers qemu-i386 again after a reboot)."""
        return self.script("wine32_made", dict(os.environ)).returncode == 0

    def environment(self, display):
        return dict(os.environ, DISPLAY=display, MIVORA_WINE32_PREFIX=str(self.prefix), WINEDEBUG="-all",
                    LC_ALL=os.environ.get("MIVORA_DEMO_LOCALE", "C.UTF-8"))

    def check_free(self):
        busy = wine_processes(self.prefix)
        if busy:
            raise SystemExit(f"The 32-bit Wine's prefix {self.prefix} is in use (a test run?): {busy[:3]}; "
                             "run the demo once it has ended, or MIVORA_DEMO_BUILD=win64 scripts/demo")

    def start(self, display):
        self.check_free()
        started.append(self)
        env = self.environment(display)
        if self.script("wine32_start", env).returncode != 0:
            raise SystemExit("The 32-bit-capable Wine could not be started (see above)")
        return env

    def command(self, program):
        return [str(WINE32_RUN), str(program)]

    def stop(self):
        self.script("wine32_stop", dict(os.environ))


def choose_build():
    wanted = os.environ.get("MIVORA_DEMO_BUILD", "")
    if wanted not in ("", "win32", "win64"):
        raise SystemExit(f"MIVORA_DEMO_BUILD={wanted}: win32 or win64")
    made = Win32().made()
    name, why = demo_choice(wanted, made)
    if name == "win64":
        return Win64(), why
    # Sets the Wine up when asked for and not made yet, or says what is missing.
    if not made and Win32().script("wine32_setup", dict(os.environ)).returncode != 0:
        raise SystemExit("The 32-bit-capable Wine cannot be set up here (see above)")
    return Win32(), why


def start_screen():
    if os.environ.get("MIVORA_DEMO_DISPLAY") == "1" and os.environ.get("DISPLAY"):
        return os.environ["DISPLAY"]
    for n in range(90, 130):
        if not os.path.exists(f"/tmp/.X{n}-lock") and not os.path.exists(f"/tmp/.X11-unix/X{n}"):
            p = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            processes.append(p)
            for _ in range(50):
                if os.path.exists(f"/tmp/.X11-unix/X{n}"):
                    return f":{n}"
                time.sleep(0.1)
    raise SystemExit("could not start Xvfb")


def screenshot(display, name):
    path = OUT / name
    width, height, rgb = grab_screen(display)
    path.write_bytes(png_bytes(width, height, rgb))
    return path


def windows(display, name=None):
    args = ["xdotool", "search", "--onlyvisible"] + (["--name", name] if name else ["--class", "launcher.exe"])
    out = subprocess.run(args, env={**os.environ, "DISPLAY": display}, capture_output=True, text=True).stdout
    return out.split()


def records(path):
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines() if line.strip()]


def run_launcher(build, env, app, display, log, shots):
    """Starts Launcher.exe in the app folder, answers its upgrade question Yes and waits a bounded time
    for it to end. Takes the two screenshots when a list is given (the first start)."""
    run = subprocess.Popen(build.command(app / "Launcher.exe"), cwd=str(app), env=env, stdout=log, stderr=log)
    processes.append(run)
    deadline = time.monotonic() + 120
    answered = False
    while run.poll() is None and time.monotonic() < deadline:
        time.sleep(0.25)
        box = [w for w in windows(display, "^Launcher$")] if not answered else []
        # The splash alone, while the slow file downloads: taken once no question is up yet.
        if shots is not None and len(shots) == 0 and windows(display) and not box:
            time.sleep(0.5)
            if not windows(display, "^Launcher$"):
                shots.append(screenshot(display, "1-splash-downloading.png"))
        if not answered:
            if box:
                time.sleep(1.0)
                if shots is not None:
                    shots.append(screenshot(display, "2-upgrade-question.png"))
                if os.environ.get("MIVORA_DEMO_ANSWER") != "none":
                    subprocess.run(["xdotool", "windowfocus", box[0]], env={**os.environ, "DISPLAY": display})
                    subprocess.run(["xdotool", "key", "Return"], env={**os.environ, "DISPLAY": display})
                say("The upgrade question came up; answered Yes (Enter).")
                answered = True
    if run.poll() is None:
        run.kill()
        say("The launcher did not end within 120 s.")
    else:
        say(f"The launcher ended (exit code {run.returncode}).")


def settings_lines(app):
    ini = (app / "MIVORA.ini").read_bytes()
    text = ini.decode("utf-16") if ini[:2] in (b"\xff\xfe", b"\xfe\xff") else ini.decode("latin-1")
    return [line for line in text.splitlines() if line.strip()]


def counted_outcomes(admin_port):
    """The outcome series of the server's /metrics once the figures' writer has taken the reports
    (within figures_interval_s of the poll); empty when none appears within 15 s."""
    deadline = time.monotonic() + 15
    while True:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{admin_port}/metrics", timeout=5) as reply:
                text = reply.read().decode("utf-8", errors="replace")
            lines = [line for line in text.splitlines() if line.startswith("mivora_upgrade_outcomes_total{")]
            if lines:
                return lines
        except OSError:
            pass
        if time.monotonic() > deadline:
            return []
        time.sleep(0.25)


def main():
    shutil.rmtree(OUT, ignore_errors=True)
    OUT.mkdir(parents=True)
    work = Path(tempfile.mkdtemp(prefix="mivora-demo-"))
    build, why = choose_build()
    build.check_free()
    say(f"Launcher: {build.described} ({why})")
    recorder, launcher = build.recorder, build.launcher
    # The server and the release tool as users run them: the release preset's, optimized, without
    # the sanitizers of the test build (which, for one, abort where the server recovers from running
    # out of descriptors).
    release_tool = BUILD / "release" / "tools" / "release" / "mivora-release"
    server = BUILD / "release" / "server" / "mivora-updated"
    key = BUILD / "testkeys" / "private.pem"

    # The maker's side: upgrade 5, released earlier, and upgrade 7, signed with deltas against it.
    library = bytes(random.Random(5).getrandbits(8) for _ in range(LIBRARY_SIZE))
    previous = work / "released-5"
    previous.mkdir()
    shutil.copy(recorder, previous / "Upgrader.exe")
    (previous / "ReadMe.txt").write_text("Mivora upgrade 5\n")
    (previous / LIBRARY_FILE).write_bytes(library)
    subprocess.run([str(release_tool), "sign", "--key", str(key), "--version", "5", str(previous)], check=True,
                   stdout=subprocess.DEVNULL)
    upgrade = work / "ftp" / "Upgrader"
    upgrade.mkdir(parents=True)
    shutil.copy(recorder, upgrade / "Upgrader.exe")
    (upgrade / "ReadMe.txt").write_text("Mivora upgrade 7\n")
    middle = LIBRARY_SIZE // 2
    (upgrade / LIBRARY_FILE).write_bytes(library[:middle] + bytes(4096) + library[middle + 4096:])
    # Sent slowly by the FTP server (its slow-* fault, 32 KiB/s): about 4 s of download during which
    # the splash shows alone, for the first screenshot.
    (upgrade / SLOW_FILE).write_bytes(bytes(range(256)) * (SLOW_FILE_SIZE // 256))
    subprocess.run([str(release_tool), "sign", "--key", str(key), "--version", "7", "--previous", str(previous),
                    str(upgrade)], check=True)
    say(f"Signed upgrade folder (version 7, with deltas against version 5): {upgrade}")

    ftp = ftpservers.start_pyftpdlib(str(work / "ftp"), faults=True)
    say(f"FTP server: pyftpdlib on 127.0.0.1:{ftp.port}, anonymous, serving /Upgrader ({SLOW_FILE} slowly)")

    port = free_port()
    admin_port = free_port()
    config = work / "mivora-updated.json"
    # The figures every second, so that the reported outcome shows in /metrics while the demo waits.
    config.write_text(json.dumps({
        "listen_address": "127.0.0.1", "listen_port": port, "database": str(work / "grants.sqlite3"),
        "admin_listen": f"127.0.0.1:{admin_port}", "figures_interval_s": 1,
        "releases": [{"product": 16, "upgrade_version": 7, "example_version": 1, "update_mode": 16,
                      "ftp_address": "127.0.0.1", "ftp_port": ftp.port}]}))
    server_log = open(work / "mivora-updated.log", "w")
    updated = subprocess.Popen([str(server), "--config", str(config)], stdout=server_log, stderr=server_log)
    processes.append(updated)
    # The launcher asks once and waits a bounded time: the server must listen before it starts.
    deadline = time.monotonic() + 30
    while "listening on 127.0.0.1:" not in (work / "mivora-updated.log").read_text(errors="replace"):
        if updated.poll() is not None or time.monotonic() > deadline:
            raise SystemExit(f"mivora-updated did not start listening; its log: {work / 'mivora-updated.log'}")
        time.sleep(0.1)
    say(f"Update server: mivora-updated on 127.0.0.1:{port}, publishing upgrade 7 with update mode 0x10")

    # The user's side: an installed launcher at upgrade 5, pointed at the local server.
    app = work / "app"
    app.mkdir()
    shutil.copy(launcher, app / "Launcher.exe")
    shutil.copy(recorder, app / "TenvikMivoraRun.exe")
    (app / "MIVORA.ini").write_text(
        f"[MIVORA]\r\nCLIENT_VERSION=1.0.0.1\r\nUPGRADE_VERSION=5\r\nUPDATE_SERVER=127.0.0.1:{port}\r\n")
    # Its Patch folder holds upgrade 5 as that download left it.
    shutil.copytree(previous, app / "Patch")
    say(f"App folder: {app} (MIVORA.ini says UPGRADE_VERSION=5, no UID yet; Patch holds upgrade 5)")

    display = start_screen()
    env = build.start(display)
    say(f"Starting Launcher.exe ({build.name}) on display {display} ...")
    log = open(work / "launcher.log", "w")
    shots = []
    run_launcher(build, env, app, display, log, shots)
    time.sleep(1.0)
    first_settings = settings_lines(app)

    # The stand-in upgrader keeps its record beside itself, in the patch folder, where the next start's
    # check of the package would refuse it as a file the manifest does not list.
    upgrader_record = app / "Patch" / "Upgrader.exe.started.json"
    first_upgrader = records(upgrader_record)
    upgrader_record.unlink(missing_ok=True)

    # The next day, as it were: the user starts the launcher again. Its poll carries the report of the
    # first start's attempt. UPGRADE_VERSION is 7 by now and the server still announces 7 with update
    # mode 0x10, so the package already here is checked again and the question comes up again; it gets
    # the same answer.
    say(f"Starting Launcher.exe ({build.name}) again, as the user would the next day ...")
    run_launcher(build, env, app, display, log, None)
    time.sleep(1.0)

    say("\nWhat happened:")
    launcher_log = app / "Launcher.log"
    if launcher_log.exists():
        for line in launcher_log.read_text(encoding="utf-8").splitlines():
            say(f"  Launcher.log: {line}")
    else:
        say("  Launcher.log: none was written")
    for line in (work / "mivora-updated.log").read_text().splitlines():
        if "register" in line or "poll" in line:
            say(f"  update server: {line}")
    patch = app / "Patch"
    if patch.exists():
        say(f"  Patch folder: {', '.join(sorted(p.name for p in patch.iterdir()))}")
    for rec in first_upgrader + records(upgrader_record):
        say(f"  upgrader started with parameters {rec['args']} and show command {rec['show_window']} (SW_HIDE is 0)")
    for rec in records(app / "TenvikMivoraRun.exe.started.json"):
        say(f"  main program started with parameters {rec['args']} and show command {rec['show_window']}")
    say("  MIVORA.ini after the first start:")
    for line in first_settings:
        say(f"    {line}")
    say("  MIVORA.ini now:")
    for line in settings_lines(app):
        say(f"    {line}")
    counted = counted_outcomes(admin_port)
    for line in counted:
        say(f"  counted by the update server (/metrics): {line}")
    if not counted:
        say("  counted by the update server: no outcome in /metrics within 15 s")
    for shot in shots:
        say(f"  screenshot: {shot}")
    ftp.stop()
    say(f"  ran: {build.described}")
    if os.environ.get('MIVORA_DEMO_KEEP') != '1':
        shutil.rmtree(work, ignore_errors=True)
    else:
        say(f'  work folder kept: {work}')


if __name__ == "__main__":
    try:
        main()
    finally:
        for p in reversed(processes):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
        for build in started:
            build.stop()
