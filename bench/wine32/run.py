"""Start to main program: the 32-bit release against its 64-bit twin, under the same Wine.

Both launchers run under the 32-bit-capable Wine of scripts/win32-env.sh (Wine 10 of the Debian 13
tree: the release's 32-bit code emulated by qemu-i386, the twin's 64-bit code native), in one
prefix of the benchmark's own with its wineserver kept up, on a virtual screen, one after the other
in alternating order. The launchers are the release as the tests run it (build/win32-test: the win32
preset trusting the test key) and the 64-bit twin (build/win64).

Each run has an app folder whose settings file holds an identifier and points UPDATE_SERVER at a
loopback address where nothing listens, so the launcher is refused at once and goes straight to the
main program. The main program is the same 64-bit recorder for both, so that only the launcher
differs. Measured per run: from starting the launcher's process to the main program's start record
(its wall-clock "time"), and to the launcher's exit; and the CPU time of the launcher's process.
The figure to read is the ratio of the medians, release / twin, measured in the same run.

Usage: /usr/bin/python3 bench/wine32/run.py [--runs 10]   (after scripts/build, as root; sets the
32-bit Wine up first when needed; makes and removes a prefix of about 1.4 GB under /tmp)
"""
import argparse
import json
import os
import random
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
RUNNER = ROOT / "scripts" / "wine32-run"
LAUNCHERS = {
    "win32": ROOT / "build" / "win32-test" / "app" / "Launcher.exe",
    "win64": ROOT / "build" / "win64" / "app" / "Launcher.exe",
}
RECORDER = ROOT / "build" / "win64" / "tests" / "programs" / "recorder.exe"
TIMEOUT = 120.0


def refused_address():
    """A loopback address whose port 53000 nothing listens on (bound, not listening, while we run)."""
    for _ in range(100):
        address = f"127.{random.randint(1, 254)}.{random.randint(0, 255)}.{random.randint(1, 254)}"
        blocker = socket.socket()
        try:
            blocker.bind((address, 53000))
            return address, blocker
        except OSError:
            blocker.close()
    raise SystemExit("no free loopback address")


def script(function, env):
    subprocess.run(["sh", "-c", f'. "$MIVORA_ROOT/scripts/win32-env.sh" && {function}'],
                   env={**env, "MIVORA_ROOT": str(ROOT)}, check=True)


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def one_run(work, build, number, env, address):
    app = work / f"{build}-{number}"
    app.mkdir()
    shutil.copy(LAUNCHERS[build], app / "Launcher.exe")
    shutil.copy(RECORDER, app / "TenvikMivoraRun.exe")
    (app / "MIVORA.ini").write_text(f"[MIVORA]\r\nCLIENT_VERSION=1.0.0.1\r\nUID=77\r\nUPDATE_SERVER={address}\r\n")
    record = app / "TenvikMivoraRun.exe.started.json"
    cpu_before = children_cpu()
    with open(app / "launcher.log", "wb") as log:
        started = time.time()
        process = subprocess.Popen([str(RUNNER), str(app / "Launcher.exe")], cwd=app, env=env,
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        code = process.wait(timeout=TIMEOUT)
        ended = time.time()
    cpu = children_cpu() - cpu_before
    deadline = time.monotonic() + TIMEOUT
    while not (record.exists() and record.read_text().endswith("\n")):
        if time.monotonic() > deadline:
            raise SystemExit(f"{build}: no start of the main program (launcher exit code {code}); "
                             f"{(app / 'launcher.log').read_text(errors='replace')[-2000:]}")
        time.sleep(0.05)
    main_program = json.loads(record.read_text().splitlines()[0])["time"] - started
    return main_program, ended - started, cpu


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()
    for path in [*LAUNCHERS.values(), RECORDER]:
        if not path.is_file():
            raise SystemExit(f"missing {path}: run scripts/build")

    work = Path(tempfile.mkdtemp(prefix="mivora-wine32-bench-"))
    display = f":{170 + os.getpid() % 50}"
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env = dict(os.environ, MIVORA_WINE32_PREFIX=str(work / "prefix"), DISPLAY=display, LC_ALL="en_US.UTF-8",
               WINEDEBUG="-all")
    address, blocker = refused_address()
    results = {build: [] for build in LAUNCHERS}
    try:
        time.sleep(1)
        script("wine32_setup", env)
        script("wine32_start", env)
        for build in LAUNCHERS:  # warm-up, not counted: the first start fills Wine's caches
            one_run(work, build, 0, env, address)
        for number in range(1, args.runs + 1):
            order = list(LAUNCHERS) if number % 2 else list(reversed(LAUNCHERS))
            for build in order:
                results[build].append(one_run(work, build, number, env, address))
                print(f"run {number} {build}: main program after {results[build][-1][0]:.2f} s", flush=True)
    finally:
        blocker.close()
        script("wine32_stop", env)
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)

    load = os.getloadavg()
    print(f"\n{args.runs} runs each, alternating; load average at the end {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    print("| launcher | main program started (median, min-max) | launcher ended (median) | launcher CPU (median) |")
    print("|---|---:|---:|---:|")
    medians = {}
    for build, rows in results.items():
        starts, ends, cpus = zip(*rows)
        medians[build] = statistics.median(starts)
        print(f"| {build} | {medians[build]:.2f} s ({min(starts):.2f}-{max(starts):.2f}) | "
              f"{statistics.median(ends):.2f} s | {statistics.median(cpus):.2f} s |")
    print(f"\nRatio of medians, start to main program, win32 / win64: {medians['win32'] / medians['win64']:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
