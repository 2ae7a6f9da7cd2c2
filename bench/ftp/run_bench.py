#!/usr/bin/python3
"""FTP download benchmark: the launcher's FTP path against a minimal WinINet downloader.

Both are Windows programs run under the same Wine (a prefix of the benchmark's own) against one
vsftpd on 127.0.0.1; curl downloads the same files for reference. Two data sets: one 200 MB file,
and a folder of 500 files of 10 KB.

    /usr/bin/python3 bench/ftp/run_bench.py [--repeats N] [--big-mb N] [--small-files N]

Builds bench/ftp (MinGW x86_64) into build/bench-ftp first. Prints a Markdown table of the median
run of each tool: throughput from each process's wall time (Wine start-up included, the same for
both Windows programs) and CPU seconds (the process, plus the wineserver's share for Wine).
Needs Debian's vsftpd, curl, wine64 and mingw-w64.
"""

import argparse
import glob
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tests", "ftp"))
import ftpservers  # noqa: E402

BUILD = os.path.join(REPO, "build", "bench-ftp")
PREFIX = os.path.join(BUILD, "wineprefix")
WINE_ENV = os.path.join(REPO, "scripts", "wine-env.sh")
SMALL_FILE_BYTES = 10 * 1024


def run_quiet(command, **kwargs):
    subprocess.run(command, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, **kwargs)


def build():
    run_quiet(["cmake", "-S", HERE, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=MinSizeRel",
               "--toolchain", os.path.join(REPO, "cmake", "mingw-w64-x86_64.cmake")])
    run_quiet(["cmake", "--build", BUILD, "-j2"])


def wine_environment():
    env = dict(os.environ, MIVORA_WINEPREFIX=PREFIX)
    # The project's Wine settings, taken from the script the tests use.
    out = subprocess.run(["bash", "-c", 'source "$0" && env -0', WINE_ENV], env=env, check=True,
                         stdout=subprocess.PIPE, stdin=subprocess.DEVNULL).stdout
    return dict(item.split("=", 1) for item in out.decode().split("\0") if "=" in item)


def start_wine(env):
    # Output to files: Wine's background services can hold a pipe open long after.
    with open(os.path.join(BUILD, "wine-start.log"), "ab") as log:
        subprocess.run(["bash", "-c", 'source "$0" && wine_start', WINE_ENV], env=env, check=True,
                       stdin=subprocess.DEVNULL, stdout=log, stderr=log)


def stop_wine(env):
    subprocess.run(["bash", "-c", 'source "$0" && wine_stop', WINE_ENV], env=env,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def wineserver_pid():
    """The wineserver of our prefix: it works in /tmp/.wine-UID/server-DEV-INODE of the prefix."""
    st = os.stat(PREFIX)
    suffix = "server-%x-%x" % (st.st_dev, st.st_ino)
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/cwd" % pid).endswith(suffix):
                return int(pid)
        except OSError:
            continue
    return None


def process_cpu_seconds(pid):
    if pid is None:
        return 0.0
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def make_data(root, big_mb, small_files):
    big = os.path.join(root, "big")
    small = os.path.join(root, "small")
    for folder in (root, big, small):
        os.makedirs(folder, exist_ok=True)
        os.chmod(folder, 0o755)  # vsftpd serves world-readable files only
    big_file = os.path.join(big, "Mivora.bin")
    if not os.path.exists(big_file) or os.path.getsize(big_file) != big_mb * 1000 * 1000:
        with open(big_file, "wb") as f:
            for _ in range(big_mb):
                f.write(os.urandom(1000 * 1000))
    os.chmod(big_file, 0o644)
    for name in os.listdir(small):
        os.remove(os.path.join(small, name))
    for i in range(small_files):
        path = os.path.join(small, "f%03d.bin" % (i + 1))
        with open(path, "wb") as f:
            f.write(os.urandom(SMALL_FILE_BYTES))
        os.chmod(path, 0o644)
    return {"big": (big, os.path.getsize(big_file)),
            "small": (small, small_files * SMALL_FILE_BYTES)}


def clear_wine_cache():
    # Wine's WinINet keeps a copy of every download, whatever the flags say.
    for cache in glob.glob(os.path.join(PREFIX, "drive_c", "users", "*", "AppData", "Local",
                                        "Microsoft", "Windows", "INetCache")):
        shutil.rmtree(cache, ignore_errors=True)


def same_files(source, copy):
    names = sorted(os.listdir(source))
    if names != sorted(os.listdir(copy)):
        return False
    for name in names:
        with open(os.path.join(source, name), "rb") as a, open(os.path.join(copy, name), "rb") as b:
            while True:
                x, y = a.read(1 << 20), b.read(1 << 20)
                if x != y:
                    return False
                if not x:
                    break
    return True


def measure(command, env, wine):
    """Runs one download; returns (wall seconds, CPU seconds)."""
    server = wineserver_pid() if wine else None
    server_before = process_cpu_seconds(server)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    with open(os.path.join(BUILD, "run.log"), "ab") as log:
        result = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                timeout=600)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    cpu += process_cpu_seconds(server) - server_before
    if result.returncode != 0:
        raise RuntimeError("%s failed (exit %d); see %s" % (command[0], result.returncode,
                                                            os.path.join(BUILD, "run.log")))
    return wall, cpu


def tool_commands(tool, server, remote, local, wine_env):
    exe = {"launcher": "launcher_download.exe", "minimal": "minimal_download.exe"}.get(tool)
    if exe:
        return ["/usr/lib/wine/wine64",
                os.path.join(BUILD, exe), str(server.port), remote, windows_path(local)], True
    # curl reuses one connection for the whole folder through its URL globbing.
    names = sorted(os.listdir(os.path.join(server.root, remote.strip("/"))))
    urls = []
    for name in names:
        urls += ["-o", os.path.join(local, name), server.url(remote.strip("/") + "/" + name)]
    return ["curl", "-s", "-S", "--ftp-pasv", "--create-dirs"] + urls, False


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--big-mb", type=int, default=200)
    parser.add_argument("--small-files", type=int, default=500)
    parser.add_argument("--no-build", action="store_true")
    args = parser.parse_args()

    os.makedirs(BUILD, exist_ok=True)
    if not args.no_build:
        build()
    env = wine_environment()
    start_wine(env)
    try:
        results, sets = run_all(args, env)
    finally:
        stop_wine(env)  # the benchmark's prefix only; its wineserver was started persistent
    print_table(results, sets)


def run_all(args, env):
    data_root = os.path.join(BUILD, "data")
    sets = make_data(data_root, args.big_mb, args.small_files)
    out_root = os.path.join(BUILD, "out")
    tools = ["minimal", "launcher", "curl"]
    results = {}
    with ftpservers.start_vsftpd(data_root) as server:
        for set_name, (folder, total_bytes) in sets.items():
            remote = "/" + set_name
            for rep in range(args.repeats):
                order = tools[rep % len(tools):] + tools[:rep % len(tools)]  # no tool always first
                for tool in order:
                    local = os.path.join(out_root, tool)
                    shutil.rmtree(local, ignore_errors=True)
                    os.makedirs(local)
                    local = os.path.join(local, "Patch")
                    clear_wine_cache()
                    command, wine = tool_commands(tool, server, remote, local, env)
                    wall, cpu = measure(command, env, wine)
                    if not same_files(folder, local):
                        raise RuntimeError("%s copied %s wrongly" % (tool, set_name))
                    results.setdefault((set_name, tool), []).append((wall, cpu, total_bytes))
                    print("%-5s %-8s run %d: %6.2f s wall, %6.2f s CPU" % (set_name, tool, rep + 1,
                                                                          wall, cpu), flush=True)
    shutil.rmtree(out_root, ignore_errors=True)
    clear_wine_cache()
    return results, sets


def print_table(results, sets):
    print()
    print("| set | tool | MB/s (median) | CPU s (median) | throughput vs minimal | CPU vs minimal |")
    print("|---|---|---:|---:|---:|---:|")
    for set_name in sets:
        medians = {}
        for tool in ("minimal", "launcher", "curl"):
            runs = results[(set_name, tool)]
            wall = statistics.median(r[0] for r in runs)
            cpu = statistics.median(r[1] for r in runs)
            medians[tool] = (runs[0][2] / wall / 1e6, cpu)
        base_rate, base_cpu = medians["minimal"]
        for tool, (rate, cpu) in medians.items():
            print("| %s | %s | %.2f | %.2f | %.2f x | %.2f x |" % (
                set_name, tool, rate, cpu, rate / base_rate, cpu / base_cpu))


if __name__ == "__main__":
    main()
