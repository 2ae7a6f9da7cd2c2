#!/usr/bin/python3
"""What a delta saves on a large file, and what applying it costs: a 200 MB file with a 64 KiB block
replaced and 4 KiB inserted (a rebuilt library looks like this to a differ), its bsdiff delta made by
`mivora-release sign --previous` (Debian's bsdiff), then

  apply     delta_apply_bench: the launcher's apply (delta/ with upgrade/'s file adapters) of that
            delta to the old file, the result hashed as written; its time and the process's peak
            working set and peak pagefile use (GetProcessMemoryInfo). Built with MinGW as the release
            is (MinSizeRel, static), x86_64 under wine64 and, when scripts/win32-env.sh's 32-bit Wine
            is set up, i686 under it (the release's width: 32-bit processes there are emulated by
            qemu-i386 inside a WoW64 prefix, so its time is not the release's, but its memory is). A
            4 KiB apply in the same Wine gives the process's floor, Wine's own share included.
  download  launcher_download (bench/ftp: the launcher's FetchUpgradePackage and final check) with
            Patch holding the old version, against vsftpd serving the new one with its delta index
            ("delta") and the same package without the index ("whole"); wall time and bytes sent.
            Twice: over loopback as fast as it goes (the launcher's own costs), and with vsftpd
            holding each transfer to 10 Mbit/s (a slow link). Delta and whole alternate, so that
            both of a pair see the same load on a shared machine; the ratio delta / whole is given
            per pair and of the medians.

Every output is compared byte for byte with the new file. Prints one line per run and a table.

    /usr/bin/python3 bench/delta/run.py [--repeats 5] [--slow-repeats 5]
"""

import argparse
import hashlib
import os
import shutil
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(REPO, "bench", "ftp"))
import run_bench as rb  # noqa: E402

DATA = os.path.join(REPO, "build", "bench-delta-data")
# A key pair of this benchmark's own, kept with the data it signed (the FTP benchmarks remove theirs).
KEYS = os.path.join(REPO, "build", "bench-delta-keys")
MB = 1000 * 1000
SIZE = 200 * MB
SLOW_LINK = 10 * 1000 * 1000 // 8  # 10 Mbit/s in bytes per second


def build(arch):
    folder = os.path.join(REPO, "build", "bench-delta-" + arch)
    rb.run_quiet(["cmake", "-S", HERE, "-B", folder, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=MinSizeRel",
                  "--toolchain", os.path.join(REPO, "cmake", "mingw-w64-%s.cmake" % arch)] + rb.CACHED_COMPILE)
    rb.run_quiet(["cmake", "--build", folder, "-j2"])
    return os.path.join(folder, "delta_apply_bench.exe")


def make_key():
    """The benchmark's key pair, made once; returns the public key's path."""
    if not os.path.exists(os.path.join(KEYS, "public.pem")):
        shutil.rmtree(DATA, ignore_errors=True)  # signed with a key that is gone
        rb.run_quiet([rb.RELEASE_TOOL, "keygen", KEYS])
    return os.path.join(KEYS, "public.pem")


def make_pair():
    """previous/ (version 6) and served/ (version 7, with the delta) in DATA, both signed."""
    previous = os.path.join(DATA, "previous")
    served = os.path.join(DATA, "served", "Upgrader")
    whole = os.path.join(DATA, "whole", "Upgrader")
    if os.path.exists(os.path.join(served, "Upgrade.deltas")):
        return previous, served, whole
    shutil.rmtree(DATA, ignore_errors=True)
    for folder in (previous, served, whole):
        os.makedirs(folder)
    old = os.urandom(SIZE)
    middle = SIZE // 2
    new = old[:middle] + os.urandom(65536) + old[middle + 65536:middle + SIZE // 4] + os.urandom(4096) + \
        old[middle + SIZE // 4:]
    upgrader = b"MZ" + os.urandom(rb.UPGRADER_BYTES - 2)
    for folder, data in ((previous, old), (served, new)):
        with open(os.path.join(folder, "Data.bin"), "wb") as f:
            f.write(data)
        with open(os.path.join(folder, "Upgrader.exe"), "wb") as f:
            f.write(upgrader)
    key = os.path.join(KEYS, "private.pem")
    rb.run_quiet([rb.RELEASE_TOOL, "sign", "--key", key, "--version", "6", previous])
    rb.run_quiet([rb.RELEASE_TOOL, "sign", "--key", key, "--version", "7", "--previous", previous, served])
    for name in os.listdir(served):
        if name not in ("Upgrade.deltas", "Upgrade.deltas.sig") and not name.endswith(".bsdiff"):
            shutil.copy(os.path.join(served, name), os.path.join(whole, name))
    for root, folders, files in os.walk(DATA):
        for name in folders:
            os.chmod(os.path.join(root, name), 0o755)
        for name in files:
            os.chmod(os.path.join(root, name), 0o644)
    return previous, served, whole


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def fields(printed):
    return dict(item.split("=", 1) for item in printed.split() if "=" in item)


def run_apply(wine_command, exe, base, patch, new, env, label, results):
    out = os.path.join(DATA, "applied.bin")
    command = wine_command + [exe, rb.windows_path(base), rb.windows_path(patch), rb.windows_path(out),
                              str(os.path.getsize(new))]
    wall, cpu, printed = rb.measure(command, env, True)
    got = fields(printed)
    if got.get("result") != "ok" or sha256(out) != sha256(new):
        raise RuntimeError("%s: the apply did not make the new file: %s" % (label, printed))
    os.unlink(out)
    results.setdefault(label, []).append((float(got["seconds"]), int(got["peak_working_set"]),
                                          int(got["peak_pagefile"])))
    print("%-14s apply %.2f s, peak working set %.1f MB, peak pagefile %.1f MB" % (
        label, float(got["seconds"]), int(got["peak_working_set"]) / MB, int(got["peak_pagefile"]) / MB), flush=True)


def make_small_pair():
    """A 4 KiB file and its bsdiff delta to one byte more: the apply's floor."""
    folder = os.path.join(DATA, "small")
    paths = [os.path.join(folder, name) for name in ("old.bin", "new.bin", "old-new.bsdiff")]
    if not os.path.exists(paths[2]):
        os.makedirs(folder, exist_ok=True)
        old = os.urandom(4096)
        for path, data in zip(paths, (old, old + b"x")):
            with open(path, "wb") as f:
                f.write(data)
        rb.run_quiet(["bsdiff"] + paths)
    return paths


def wine32_ready():
    """True when scripts/win32-env.sh has made its tree (the tests' 32-bit layer makes it)."""
    return os.path.isdir(os.path.join(REPO, "build", "wine32", "tree"))


def run_download(kind, previous, served_root, env, public_key, results, rate=0):
    label = kind if not rate else "%s, %d Mbit/s" % (kind, rate * 8 // MB)
    local = os.path.join(DATA, "Patch-" + kind)
    shutil.rmtree(local, ignore_errors=True)
    shutil.copytree(previous, local)
    with rb.ftpservers.start_vsftpd(served_root, max_rate=rate) as server:
        rb.clear_wine_cache()
        command = ["/usr/lib/wine/wine64", os.path.join(rb.BUILD, "launcher_download.exe"), str(server.port),
                   "/Upgrader", rb.windows_path(local), rb.windows_path(public_key), "7"]
        wall, cpu, printed = rb.measure(command, env, True)
    if sha256(os.path.join(local, "Data.bin")) != sha256(os.path.join(served_root, "Upgrader", "Data.bin")):
        raise RuntimeError("%s: Patch does not hold the new version" % kind)
    shutil.rmtree(local, ignore_errors=True)
    results.setdefault(label, []).append((wall, cpu))
    print("%-14s download %.2f s wall, %.2f s CPU: %s" % (label, wall, cpu, printed.strip()), flush=True)
    return wall


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--slow-repeats", type=int, default=5,
                        help="pairs over the 10 Mbit/s link (each whole download takes 160 s)")
    args = parser.parse_args()
    os.makedirs(rb.BUILD, exist_ok=True)
    rb.build()
    public_key = make_key()
    exe64 = build("x86_64")
    previous, served, whole = make_pair()
    [delta] = [name for name in os.listdir(served) if name.endswith(".bsdiff")]
    delta_bytes = os.path.getsize(os.path.join(served, delta))
    print("pair: %d -> %d bytes; delta %s: %d bytes" % (SIZE, SIZE + 4096, delta, delta_bytes), flush=True)
    env = rb.wine_environment()
    rb.start_wine(env)
    big = (os.path.join(previous, "Data.bin"), os.path.join(served, delta), os.path.join(served, "Data.bin"))
    old_small, new_small, patch_small = make_small_pair()
    small = (old_small, patch_small, new_small)
    applies = [(["/usr/lib/wine/wine64"], exe64, "x86_64", os.environ.copy())]
    if wine32_ready():
        # The data may lie behind a link outside the tree; the 32-bit Wine sees only what is mounted.
        env32 = dict(os.environ, MIVORA_WINE32_BINDS=os.path.realpath(DATA))
        applies.append(([os.path.join(REPO, "scripts", "wine32-run")], build("i686"), "i686", env32))
    else:
        print("no 32-bit Wine (scripts/win32-env.sh): the i686 apply is left out", flush=True)
    results = {}
    ratios = {"loopback": [], "10 Mbit/s": []}
    try:
        for wine, exe, arch, apply_env in applies:
            run_apply(wine, exe, *small, apply_env, "apply %s, 4 KiB" % arch, results)
        for _ in range(args.repeats):
            for wine, exe, arch, apply_env in applies:
                run_apply(wine, exe, *big, apply_env, "apply %s, 200 MB" % arch, results)
            by_delta = run_download("delta", previous, os.path.dirname(served), env, public_key, results)
            by_whole = run_download("whole", previous, os.path.dirname(whole), env, public_key, results)
            ratios["loopback"].append(by_delta / by_whole)
        for _ in range(args.slow_repeats):
            by_delta = run_download("delta", previous, os.path.dirname(served), env, public_key, results, SLOW_LINK)
            by_whole = run_download("whole", previous, os.path.dirname(whole), env, public_key, results, SLOW_LINK)
            ratios["10 Mbit/s"].append(by_delta / by_whole)
    finally:
        rb.stop_wine(env)
    print()
    print("| what | median s | peak working set MB | peak pagefile MB |")
    print("|---|---:|---:|---:|")
    for label, runs in results.items():
        if label.startswith("apply"):
            print("| %s | %.2f | %.1f | %.1f |" % (label, statistics.median(r[0] for r in runs),
                                                  max(r[1] for r in runs) / MB, max(r[2] for r in runs) / MB))
        else:
            print("| download, %s | %.2f | | |" % (label, statistics.median(r[0] for r in runs)))
    print()
    for link, pairs in ratios.items():
        if not pairs:
            continue
        suffix = "" if link == "loopback" else ", " + link
        of_medians = (statistics.median(r[0] for r in results["delta" + suffix]) /
                      statistics.median(r[0] for r in results["whole" + suffix]))
        print("delta / whole over %s: %.3f of the medians; per pair %s (median %.3f)" % (
            link, of_medians, " ".join("%.3f" % r for r in pairs), statistics.median(pairs)))
    print("bytes fetched for Data.bin: delta %d, whole %d (%.1f %%)" % (delta_bytes, SIZE + 4096,
                                                                      100.0 * delta_bytes / (SIZE + 4096)))


if __name__ == "__main__":
    main()
