"""CPU cost of the splash animation while the launcher waits.

The launcher is started under Wine on a virtual screen in a folder without its main program, with an
update server that refuses connections: it reaches the main program launch at once, and the shell's
"file not found" box then holds it open while the splash keeps drawing 20 frames a second. Over a
measuring window we read the CPU time of the launcher process, of the X server that receives its
frames, and of Wine's server. The reference, measured in the same run, is a Wine process that shows
only a message box (an idle Wine GUI program): the splash's own cost is the difference.

Usage: /usr/bin/python3 bench/splash/run.py [--seconds 10] [--launcher EXE]...
(the launcher of build/win64 unless --launcher names one or more, each measured in the same run)

A first, unreported run of the reference comes before the measurements: a new prefix's Wine server
is busy for some seconds after its first program starts, which would be counted against whichever
program came first.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
WINE = "/usr/lib/wine/wine64"
TICKS = os.sysconf("SC_CLK_TCK")
# How long the first program of a new prefix runs before anything is measured.
WARM_UP_SECONDS = 10


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def pids_of(pattern):
    out = subprocess.run(["pgrep", "-f", pattern], capture_output=True, text=True).stdout
    return [int(p) for p in out.split() if int(p) != os.getpid()]  # --launcher may name it too


def wineservers_of(prefix):
    """The wineserver of our own prefix (other prefixes may have theirs running)."""
    found = []
    for pid in pids_of("wineserver64"):
        try:
            environ = open(f"/proc/{pid}/environ", "rb").read().split(b"\0")
        except OSError:
            continue
        if f"WINEPREFIX={prefix}".encode() in environ:
            found.append(pid)
    return found


def measure(pids, seconds):
    before = {p: cpu_seconds(p) for p in pids}
    time.sleep(seconds)
    return {p: cpu_seconds(p) - before[p] for p in pids}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--launcher", type=Path, action="append",
                        help="a Launcher.exe to measure (repeatable; default: build/win64's)")
    args = parser.parse_args()
    launchers = args.launcher or [ROOT / "build/win64/app/Launcher.exe"]

    work = Path(tempfile.mkdtemp(prefix="mivora-splash-bench-"))
    prefix = work / "prefix"
    display = ":" + str(150 + os.getpid() % 50)
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env = dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG="-all", DISPLAY=display,
               WINEDLLOVERRIDES="mscoree,mshtml=", LC_ALL="C.UTF-8")
    procs = []
    try:
        time.sleep(1)
        subprocess.run(["bash", "-c", f"source '{ROOT}/scripts/wine-env.sh'; wine_start"], env=env, check=True)

        # Reference: an idle Wine GUI program (a message box waiting for an answer).
        box = work / "box.exe"
        src = work / "box.c"
        src.write_text('#include <windows.h>\nint WINAPI WinMain(HINSTANCE a,HINSTANCE b,LPSTR c,int d)'
                       '{MessageBoxW(0,L"idle",L"reference",MB_OK);return 0;}\n')
        subprocess.run(["x86_64-w64-mingw32-gcc-posix", "-mwindows", "-o", str(box), str(src)], check=True)

        # Port 9 on loopback: refused at once, so the launcher goes straight to the main program launch.
        runs = [("warm-up", box), ("reference (idle message box)", box)]
        for number, launcher in enumerate(launchers):
            app = work / f"app{number}"
            app.mkdir()
            shutil.copy(launcher, app / "Launcher.exe")
            (app / "MIVORA.ini").write_text("[MIVORA]\r\nUPDATE_SERVER=127.0.0.1:9\r\nUID=5\r\n")
            runs.append((f"splash: {launcher}" if args.launcher else "launcher splash", app / "Launcher.exe"))

        results = {}
        for name, exe in runs:
            log = open(work / f"{exe.name}.log", "w")
            p = subprocess.Popen([WINE, str(exe)], env=env, stdout=log, stderr=log)
            procs.append(p)
            time.sleep(3)  # let it settle: the launcher is now waiting on the shell's box
            if name == "warm-up":
                time.sleep(WARM_UP_SECONDS)
            else:
                pids = pids_of(exe.name)
                server = wineservers_of(prefix)
                used = measure(pids + [xvfb.pid] + server, args.seconds)
                results[name] = (sum(used[p] for p in pids), used[xvfb.pid], sum(used[p] for p in server))
            p.kill()
            for pid in pids_of(exe.name):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(1)

        print(f"CPU over {args.seconds:.0f} s, as % of one core (process / X server / wineserver / total):")
        for name, (proc, x, server) in results.items():
            total = proc + x + server
            print(f"  {name:30s} {100 * proc / args.seconds:5.2f} / {100 * x / args.seconds:5.2f} / "
                  f"{100 * server / args.seconds:5.2f} / {100 * total / args.seconds:5.2f}")
        ref = sum(results.pop("reference (idle message box)"))
        for name, used in results.items():
            splash = sum(used)
            print(f"{name}: cost above the idle reference {100 * (splash - ref) / args.seconds:.2f} % of one core "
                  f"(target < 2 %); ratio to the reference's total: {splash / ref if ref else float('inf'):.1f}")
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
        subprocess.run(["/usr/lib/wine/wineserver64", "-k"], env=env)
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
