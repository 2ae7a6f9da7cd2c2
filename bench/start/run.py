#!/usr/bin/python3
"""The start a user feels: from starting Launcher.exe to the main program's start when nothing is new
(a known identifier; a local mivora-updated answers the poll "nothing new"), against a trivial Win32
GUI program (start_reference_win.cpp) that shows a window and starts the same main program.

Twice: the 64-bit twin (build/win64) against the reference built for x86_64, under wine64 (the
project's Wine 8); and the 32-bit release (build/win32) against the reference built for i686, under
the 32-bit release's Wine (scripts/win32-env.sh: Wine 10 whose 32-bit processes qemu-i386 emulates
on this machine). The main program is the tests' 64-bit recorder in every run, so that only the
starter differs. Launcher and reference alternate run by run (pairs interleaved, the order swapped
every pair), after one warm-up start of each that is not counted; the launcher's warm-up registers
its identifier, so every counted start only polls.

Measured per run: wall time from starting the process to the main program's start record (its
wall-clock "time"), and the CPU time of the starter's own process (its waited Wine process; the
wineserver's share is not in it). Prints the medians of both and the ratios launcher / reference.

Usage: /usr/bin/python3 bench/start/run.py [--runs 10]   (after scripts/build, as root; sets the
32-bit Wine up first when needed; makes its prefixes under /tmp and removes them)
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
HERE = Path(__file__).resolve().parent
HOST_BUILD = Path(os.environ.get("MIVORA_HOST_BUILD") or ROOT / "build" / "host")
SERVER = HOST_BUILD / "server" / "mivora-updated"
RECORDER = ROOT / "build" / "win64" / "tests" / "programs" / "recorder.exe"
WINE64 = "/usr/lib/wine/wine64"
WINE_ENV = ROOT / "scripts" / "wine-env.sh"
WINE32_ENV = ROOT / "scripts" / "win32-env.sh"
TIMEOUT = 120.0
CACHED_COMPILE = ["-D%s=%s" % (variable, ROOT / "scripts" / "compile-cached")
                  for variable in ("CMAKE_C_COMPILER_LAUNCHER", "CMAKE_CXX_COMPILER_LAUNCHER")]

# One Wine each: the launcher of that width and the reference built for it.
WINES = {
    "wine64": {"launcher": ROOT / "build" / "win64" / "app" / "Launcher.exe", "arch": "x86_64"},
    "wine32": {"launcher": ROOT / "build" / "win32" / "app" / "Launcher.exe", "arch": "i686"},
}


def quiet(command, **kwargs):
    subprocess.run(command, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, **kwargs)


def build_reference(arch):
    folder = ROOT / "build" / ("bench-start-" + arch)
    quiet(["cmake", "-S", str(HERE), "-B", str(folder), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=MinSizeRel",
           "--toolchain", str(ROOT / "cmake" / ("mingw-w64-%s.cmake" % arch))] + CACHED_COMPILE)
    quiet(["cmake", "--build", str(folder), "-j2"])
    return folder / "start_reference.exe"


def free_loopback_address():
    """A loopback address whose port 53000 is free, for mivora-updated."""
    for _ in range(100):
        address = f"127.{random.randint(1, 254)}.{random.randint(0, 255)}.{random.randint(1, 254)}"
        probe = socket.socket()
        try:
            probe.bind((address, 53000))
            return address
        except OSError:
            continue
        finally:
            probe.close()
    raise SystemExit("no free loopback address")


def start_server(work, address):
    """mivora-updated with no releases, so that every poll is answered "nothing new"."""
    config = work / "mivora-updated.json"
    config.write_text(json.dumps({"listen_address": address, "listen_port": 53000, "admin_listen": "",
                                  "database": str(work / "grants.sqlite3"), "releases": []}))
    log_path = work / "server.log"
    with open(log_path, "ab") as log:
        server = subprocess.Popen([str(SERVER), "--config", str(config)], stdin=subprocess.DEVNULL,
                                  stdout=log, stderr=log)
    deadline = time.monotonic() + TIMEOUT
    while "listening on " + address not in log_path.read_text(errors="replace"):
        if server.poll() is not None or time.monotonic() > deadline:
            server.kill()
            raise SystemExit("mivora-updated did not start:\n" + log_path.read_text(errors="replace"))
        time.sleep(0.05)
    return server, log_path


def wine_env(kind, work, display):
    base = dict(os.environ, DISPLAY=display, LC_ALL="en_US.UTF-8", LANG="en_US.UTF-8")
    if kind == "wine64":
        base["MIVORA_WINEPREFIX"] = str(work / "prefix64")
        out = subprocess.run(["bash", "-c", 'source "$0" && env -0', str(WINE_ENV)], env=base, check=True,
                             stdout=subprocess.PIPE, stdin=subprocess.DEVNULL).stdout
        return dict(item.split("=", 1) for item in out.decode().split("\0") if "=" in item)
    return dict(base, MIVORA_WINE32_PREFIX=str(work / "prefix32"), MIVORA_ROOT=str(ROOT), WINEDEBUG="-all")


def wine_script(kind, function, env, work):
    script = WINE_ENV if kind == "wine64" else WINE32_ENV
    with open(work / "wine.log", "ab") as log:
        subprocess.run(["sh" if kind == "wine32" else "bash", "-c", f'. "$0" && {function}', str(script)],
                       env=env, check=function != "wine_stop" and function != "wine32_stop",
                       stdin=subprocess.DEVNULL, stdout=log, stderr=log)


def runner(kind):
    return [WINE64] if kind == "wine64" else [str(ROOT / "scripts" / "wine32-run")]


def make_app(work, kind, starter, exe, address):
    app = work / f"{kind}-{starter}"
    app.mkdir()
    shutil.copy(exe, app / ("Launcher.exe" if starter == "launcher" else "start_reference.exe"))
    shutil.copy(RECORDER, app / "TenvikMivoraRun.exe")
    if starter == "launcher":
        (app / "MIVORA.ini").write_text(f"[MIVORA]\r\nCLIENT_VERSION=1.0.0.1\r\nUPDATE_SERVER={address}\r\n")
    return app


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def one_run(kind, starter, app, env):
    """(seconds to the main program's start, CPU seconds of the starter's process)."""
    exe = app / ("Launcher.exe" if starter == "launcher" else "start_reference.exe")
    record = app / "TenvikMivoraRun.exe.started.json"
    before = record.read_text().count("\n") if record.exists() else 0
    cpu_before = children_cpu()
    with open(app / "run.log", "ab") as log:
        started = time.time()
        process = subprocess.Popen(runner(kind) + [str(exe)], cwd=app, env=env, stdin=subprocess.DEVNULL,
                                   stdout=log, stderr=log)
        code = process.wait(timeout=TIMEOUT)
    cpu = children_cpu() - cpu_before
    deadline = time.monotonic() + TIMEOUT
    while not (record.exists() and record.read_text().count("\n") > before):
        if time.monotonic() > deadline:
            raise SystemExit(f"{kind} {starter}: no start of the main program (exit code {code})")
        time.sleep(0.02)
    line = record.read_text().split("\n")[before]
    return json.loads(line)["time"] - started, cpu


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--wine", choices=sorted(WINES), action="append",
                        help="only this Wine (may be given twice); both by default")
    args = parser.parse_args()
    kinds = args.wine or list(WINES)
    for path in [SERVER, RECORDER] + [WINES[kind]["launcher"] for kind in kinds]:
        if not path.is_file():
            raise SystemExit(f"missing {path}: run scripts/build")
    references = {kind: build_reference(WINES[kind]["arch"]) for kind in kinds}

    work = Path(tempfile.mkdtemp(prefix="mivora-start-bench-"))
    display = f":{120 + os.getpid() % 50}"
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    address = free_loopback_address()
    server, server_log = start_server(work, address)
    results = {}
    try:
        time.sleep(1)
        for kind in kinds:
            env = wine_env(kind, work, display)
            wine_script(kind, "wine_start" if kind == "wine64" else "wine32_start", env, work)
            try:
                apps = {"launcher": make_app(work, kind, "launcher", WINES[kind]["launcher"], address),
                        "reference": make_app(work, kind, "reference", references[kind], address)}
                for starter, app in apps.items():  # warm-up; the launcher registers here
                    one_run(kind, starter, app, env)
                if "UID=" not in (apps["launcher"] / "MIVORA.ini").read_text(errors="replace"):
                    raise SystemExit(f"{kind}: the launcher got no identifier:\n" + server_log.read_text())
                for number in range(args.runs):
                    order = ["launcher", "reference"] if number % 2 == 0 else ["reference", "launcher"]
                    for starter in order:
                        row = one_run(kind, starter, apps[starter], env)
                        results.setdefault((kind, starter), []).append(row)
                        print(f"{kind} run {number + 1} {starter}: main program after {row[0]:.3f} s, "
                              f"CPU {row[1]:.3f} s", flush=True)
            finally:
                wine_script(kind, "wine_stop" if kind == "wine64" else "wine32_stop", env, work)
        polls = server_log.read_text(errors="replace").count(" poll ")
    finally:
        server.terminate()
        server.wait(timeout=TIMEOUT)
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)

    load = os.getloadavg()
    print(f"\n{args.runs} pairs per Wine, interleaved; {polls} polls answered; "
          f"load average at the end {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    print("| Wine | starter | to the main program: median (min-max) | CPU: median |")
    print("|---|---|---:|---:|")
    for (kind, starter), rows in results.items():
        walls, cpus = zip(*rows)
        print(f"| {kind} | {starter} | {statistics.median(walls):.3f} s ({min(walls):.3f}-{max(walls):.3f}) | "
              f"{statistics.median(cpus):.3f} s |")
    print()
    for kind in kinds:
        walls = {s: statistics.median(r[0] for r in results[(kind, s)]) for s in ("launcher", "reference")}
        cpus = {s: statistics.median(r[1] for r in results[(kind, s)]) for s in ("launcher", "reference")}
        print(f"{kind}: launcher / reference, wall {walls['launcher'] / walls['reference']:.2f}, "
              f"CPU {cpus['launcher'] / cpus['reference']:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
