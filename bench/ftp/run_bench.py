#!/usr/bin/python3
"""FTP download benchmark: the launcher's FTP path against a minimal WinINet downloader.

Both are Windows programs run under the same Wine (a prefix of the benchmark's own) against one
vsftpd on 127.0.0.1; curl downloads the same files for reference. Two data sets: one 200 MB file,
and a folder of 500 files of 10 KB; each also holds a small Upgrader.exe and is signed with
mivora-release under a key made for the run, so that the launcher's side ends with the package check
the launcher makes (RemoveUnverifiedFiles, VerifyPatchFolder). The launcher also runs without the
check ("launcher, no check"), to show what the check costs.

    /usr/bin/python3 bench/ftp/run_bench.py [--repeats N] [--big-mb N] [--small-files N]

Builds bench/ftp (MinGW x86_64) into build/bench-ftp first. Prints a Markdown table of the median
run of each tool: throughput from each process's wall time (Wine start-up included, the same for
both Windows programs) and CPU seconds (the process, plus the wineserver's share for Wine).
Needs Debian's vsftpd, curl, wine64 and mingw-w64, and mivora-release from the host build
($MIVORA_HOST_BUILD, default build/host; built there when missing).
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
HOST_BUILD = os.environ.get("MIVORA_HOST_BUILD") or os.path.join(REPO, "build", "host")
RELEASE_TOOL = os.path.join(HOST_BUILD, "tools", "release", "mivora-release")
KEYS = os.path.join(BUILD, "keys")
SMALL_FILE_BYTES = 10 * 1024
UPGRADER_BYTES = 64 * 1024
PACKAGE_VERSION = 7
TOOLS = ["minimal", "launcher", "launcher-nocheck", "curl"]
TOOL_LABELS = {"launcher-nocheck": "launcher, no check"}


# Compiled through the presets' launcher, which shares the machine-wide compile cache.
CACHED_COMPILE = ["-D%s=%s" % (variable, os.path.join(REPO, "scripts", "compile-cached"))
                  for variable in ("CMAKE_C_COMPILER_LAUNCHER", "CMAKE_CXX_COMPILER_LAUNCHER")]


def run_quiet(command, **kwargs):
    subprocess.run(command, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, **kwargs)


def build():
    run_quiet(["cmake", "-S", HERE, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=MinSizeRel",
               "--toolchain", os.path.join(REPO, "cmake", "mingw-w64-x86_64.cmake")] + CACHED_COMPILE)
    run_quiet(["cmake", "--build", BUILD, "-j2"])
    if not os.access(RELEASE_TOOL, os.X_OK):
        if not os.path.exists(os.path.join(HOST_BUILD, "CMakeCache.txt")):
            run_quiet(["cmake", "--preset", "host"], cwd=REPO)
        run_quiet(["cmake", "--build", HOST_BUILD, "-j2", "--target", "mivora-release"])


def make_key():
    """A key pair for this run only; returns the public key's path."""
    shutil.rmtree(KEYS, ignore_errors=True)
    run_quiet([RELEASE_TOOL, "keygen", KEYS])
    return os.path.join(KEYS, "public.pem")


def sign(folder):
    run_quiet([RELEASE_TOOL, "sign", "--key", os.path.join(KEYS, "private.pem"),
               "--version", str(PACKAGE_VERSION), folder])
    for name in os.listdir(folder):
        os.chmod(os.path.join(folder, name), 0o644)  # vsftpd serves world-readable files only


def folder_bytes(folder):
    return sum(os.path.getsize(os.path.join(folder, name)) for name in os.listdir(folder))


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
    # A package the launcher would accept: an upgrader among the files, signed for the version.
    for folder in (big, small):
        with open(os.path.join(folder, "Upgrader.exe"), "wb") as f:
            f.write(b"MZ" + os.urandom(UPGRADER_BYTES - 2))
        sign(folder)
    return {"big": (big, folder_bytes(big)), "small": (small, folder_bytes(small))}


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
    """Runs one download; returns (wall seconds, CPU seconds, what the program printed)."""
    server = wineserver_pid() if wine else None
    server_before = process_cpu_seconds(server)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    output_path = os.path.join(BUILD, "output.txt")
    with open(os.path.join(BUILD, "run.log"), "ab") as log, open(output_path, "wb") as output:
        result = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=output, stderr=log,
                                timeout=600)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    cpu += process_cpu_seconds(server) - server_before
    with open(output_path, "rb") as output:
        printed = output.read().decode(errors="replace")
    with open(os.path.join(BUILD, "run.log"), "a") as log:
        log.write(printed)
    if result.returncode != 0:
        raise RuntimeError("%s failed (exit %d); see %s" % (" ".join(command), result.returncode,
                                                            os.path.join(BUILD, "run.log")))
    return wall, cpu, printed


def check_seconds(printed):
    """The time launcher_download reports for RemoveUnverifiedFiles + VerifyPatchFolder."""
    fields = dict(item.split("=", 1) for item in printed.split() if "=" in item)
    return float(fields.get("remove", 0)) + float(fields.get("verify", 0))


def tool_commands(tool, server, remote, local, public_key):
    exe = {"launcher": "launcher_download.exe", "launcher-nocheck": "launcher_download.exe",
           "minimal": "minimal_download.exe"}.get(tool)
    if exe:
        command = ["/usr/lib/wine/wine64",
                   os.path.join(BUILD, exe), str(server.port), remote, windows_path(local)]
        if tool == "launcher":
            command += [windows_path(public_key), str(PACKAGE_VERSION)]
        return command, True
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
    public_key = make_key()
    sets = make_data(data_root, args.big_mb, args.small_files)
    out_root = os.path.join(BUILD, "out")
    tools = TOOLS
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
                    command, wine = tool_commands(tool, server, remote, local, public_key)
                    wall, cpu, printed = measure(command, env, wine)
                    if not same_files(folder, local):
                        raise RuntimeError("%s copied %s wrongly" % (tool, set_name))
                    checking = check_seconds(printed) if tool == "launcher" else 0.0
                    results.setdefault((set_name, tool), []).append((wall, cpu, total_bytes,
                                                                     checking))
                    print("%-5s %-16s run %d: %6.2f s wall, %6.2f s CPU%s" % (
                        set_name, tool, rep + 1, wall, cpu,
                        ", check %.2f s" % checking if tool == "launcher" else ""), flush=True)
    shutil.rmtree(out_root, ignore_errors=True)
    shutil.rmtree(KEYS, ignore_errors=True)
    clear_wine_cache()
    return results, sets


def print_table(results, sets):
    print()
    print("| set | tool | MB/s (median) | CPU s (median) | throughput vs minimal | CPU vs minimal |")
    print("|---|---|---:|---:|---:|---:|")
    for set_name in sets:
        medians = {}
        for tool in TOOLS:
            runs = results[(set_name, tool)]
            wall = statistics.median(r[0] for r in runs)
            cpu = statistics.median(r[1] for r in runs)
            medians[tool] = (runs[0][2] / wall / 1e6, cpu)
        base_rate, base_cpu = medians["minimal"]
        for tool, (rate, cpu) in medians.items():
            print("| %s | %s | %.2f | %.2f | %.2f x | %.2f x |" % (
                set_name, TOOL_LABELS.get(tool, tool), rate, cpu, rate / base_rate, cpu / base_cpu))
    print()
    for set_name in sets:
        checking = statistics.median(r[3] for r in results[(set_name, "launcher")])
        print("%s: the package check took %.2f s (median wall time, inside the launcher's run)" % (
            set_name, checking))


if __name__ == "__main__":
    main()
