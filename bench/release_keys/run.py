"""Start to main program with an upgrade to check: a folder the root signed against one a certified
release key signed, under the same Wine, in the same run.

The 64-bit launcher (build/win64, which trusts build/testkeys as its root) runs under wine64 on a
virtual screen, in a fresh app folder per run whose settings file points at a real update server
(build/host's mivora-updated) announcing upgrade 7 in quiet mode (0: download and check, ask
nothing) on a local FTP server. Three update servers on three ports, each with its FTP server: one
serves the package signed by the root itself (the check as it was before release keys), the other
the same files signed by a release key with its certificate (Upgrade.cert: one more file fetched,
parsed, its root signature checked, then the manifest under the release key). A third serves the
root-signed package with one more listed file of the certificate's size, which separates the cost
of fetching one more small file from that of the check itself. Runs alternate. Per
run: from starting the launcher to the main program's start record. The figure to read is the
ratio of the medians, certified / root-signed. The main program starts after the check in both,
so the difference is the certificate's whole cost, its download included.

A start with nothing to download runs none of this: there the launcher is unchanged.

Usage: /usr/bin/python3 bench/release_keys/run.py [--runs 10]   (after scripts/build)
"""
import argparse
import datetime
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "ftp"))
import ftpservers  # noqa: E402

WINE = "/usr/lib/wine/wine64"
LAUNCHER = ROOT / "build" / "win64" / "app" / "Launcher.exe"
RECORDER = ROOT / "build" / "win64" / "tests" / "programs" / "recorder.exe"
TOOL = ROOT / "build" / "host" / "tools" / "release" / "mivora-release"
SERVER = ROOT / "build" / "host" / "server" / "mivora-updated"
ROOT_KEY = ROOT / "build" / "testkeys" / "private.pem"
TIMEOUT = 120.0
# The upgrade's files: the recorder as the upgrader and 1 MB of data, as a small real upgrade.
DATA_BYTES = 1024 * 1024


def tool(*args):
    subprocess.run([str(TOOL), *map(str, args)], check=True, stdout=subprocess.DEVNULL)


def utc(days):
    moment = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=days)
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_package(folder, name, keys):
    folder.mkdir(parents=True)
    shutil.copy(RECORDER, folder / "Upgrader.exe")
    (folder / "Data.bin").write_bytes(bytes(range(256)) * (DATA_BYTES // 256))
    if name == "root-signed+file":
        # A listed file as large as the certificate: what fetching one more small file costs.
        (folder / "Extra.txt").write_bytes((keys / "release.cert").read_bytes())
    if name == "certified":
        tool("sign", "--key", keys / "private.pem", "--certificate", keys / "release.cert", "--version", 7, folder)
    else:
        tool("sign", "--key", ROOT_KEY, "--version", 7, folder)


def start_update_server(work, name, ftp_port):
    port = free_port()
    state = work / f"server-{name}"
    state.mkdir()
    config = {"listen_address": "127.0.0.1", "listen_port": port, "admin_listen": "",
              "database": str(state / "grants.sqlite3"),
              "releases": [{"product": 16, "upgrade_version": 7, "update_mode": 0,
                            "ftp_address": "127.0.0.1", "ftp_port": ftp_port}]}
    (state / "config.json").write_text(json.dumps(config))
    log = open(state / "server.log", "wb")
    process = subprocess.Popen([str(SERVER), "--config", str(state / "config.json")], stdout=log, stderr=log,
                               stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return process, port
        except OSError:
            time.sleep(0.1)
    process.kill()
    raise SystemExit(f"the update server did not listen: {(state / 'server.log').read_text(errors='replace')}")


def one_run(work, name, number, env, port):
    app = work / f"{name}-{number}"
    app.mkdir()
    shutil.copy(LAUNCHER, app / "Launcher.exe")
    shutil.copy(RECORDER, app / "TenvikMivoraRun.exe")
    (app / "MIVORA.ini").write_text("[MIVORA]\r\nCLIENT_VERSION=1.0.0.1\r\nUPGRADE_VERSION=5\r\nUID=77\r\n"
                                    f"UPDATE_SERVER=127.0.0.1:{port}\r\n")
    record = app / "TenvikMivoraRun.exe.started.json"
    with open(app / "launcher.log", "wb") as log:
        started = time.time()
        process = subprocess.Popen([WINE, str(app / "Launcher.exe")], cwd=app, env=env,
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        process.wait(timeout=TIMEOUT)
    deadline = time.monotonic() + TIMEOUT
    while not (record.exists() and record.read_text().endswith("\n")):
        if time.monotonic() > deadline:
            raise SystemExit(f"{name}: no start of the main program")
        time.sleep(0.05)
    settings = (app / "MIVORA.ini").read_text(errors="replace")
    if "UPGRADE_VERSION=7" not in settings:
        raise SystemExit(f"{name}: the package did not verify: {settings}")
    return json.loads(record.read_text().splitlines()[0])["time"] - started


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()
    for path in (LAUNCHER, RECORDER, TOOL, SERVER, ROOT_KEY):
        if not path.is_file():
            raise SystemExit(f"missing {path}: run scripts/build")

    work = Path(tempfile.mkdtemp(prefix="mivora-release-keys-bench-"))
    keys = work / "release-key"
    tool("keygen", keys)
    tool("certify", "--root", ROOT_KEY, "--release-key", keys / "public.pem", "--serial", 1,
         "--not-before", utc(-1), "--not-after", utc(90), "--out", keys / "release.cert")
    display = f":{190 + os.getpid() % 50}"
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env = dict(os.environ, WINEPREFIX=str(work / "prefix"), WINEDEBUG="-all", DISPLAY=display,
               WINEDLLOVERRIDES="mscoree,mshtml=", LC_ALL="C.UTF-8")
    names = ("root-signed", "root-signed+file", "certified")
    servers, ftps, ports = [], [], {}
    results = {name: [] for name in names}
    try:
        for name in names:
            ftp_root = work / f"ftp-{name}"
            make_package(ftp_root / "Upgrader", name, keys)
            ftps.append(ftpservers.start_pyftpdlib(str(ftp_root)))
            process, ports[name] = start_update_server(work, name, ftps[-1].port)
            servers.append(process)
        time.sleep(1)
        for name in names:  # warm-up, not counted: the first start fills Wine's caches
            one_run(work, name, 0, env, ports[name])
        for number in range(1, args.runs + 1):
            for name in (names if number % 2 else tuple(reversed(names))):  # alternating order
                results[name].append(one_run(work, name, number, env, ports[name]))
                print(f"run {number} {name}: main program after {results[name][-1]:.2f} s", flush=True)
    finally:
        for process in servers:
            process.terminate()
            process.wait(timeout=20)
        for ftp in ftps:
            ftp.stop()
        subprocess.run(["/usr/lib/wine/wineserver64", "-k"], env=env, check=False)
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)

    load = os.getloadavg()
    print(f"\n{args.runs} runs each, alternating; load average at the end {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    print("| package | main program started: median (min-max) |")
    print("|---|---:|")
    medians = {}
    for name in names:
        medians[name] = statistics.median(results[name])
        print(f"| {name} | {medians[name]:.2f} s ({min(results[name]):.2f}-{max(results[name]):.2f}) |")
    print(f"\nRatio of medians, certified / root-signed: {medians['certified'] / medians['root-signed']:.3f}")
    print(f"Ratio of medians, certified / root-signed with one more file of the certificate's size: "
          f"{medians['certified'] / medians['root-signed+file']:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
