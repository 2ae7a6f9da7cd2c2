#!/usr/bin/python3
"""What an upgrade costs when Patch\\ already holds most of it: the launcher's download (head files
and the manifest's check first, then only the listed files that do not match, then the full check)
against the full download of the same folder and against a minimal WinINet downloader told exactly
which files are missing.

Three cases, each a package signed for version 7 served by vsftpd on 127.0.0.1:

  changed-one   50 files of 4 MB (200 MB); Patch holds version 6: 49 identical files, one changed
  broken-off    the same package; Patch holds what a download that broke off after 60 % of its
                files left: the head files and the first 30 files
  small-none    500 files of 10 KB and the upgrader; Patch already holds all of it

Tools, each starting from the same Patch (copied in before the run, outside the timing):

  launcher        launcher_download with the key: FetchUpgradePackage, then CleanAndVerifyPatchFolder
  launcher-full   launcher_download with the key and "full": DownloadDirectory, then the same check
  minimal-missing minimal_download given the names to fetch: the head files and the missing files
  reference       the same, then every file of Patch read once through SHA-256 (minimal_download
                  --hash, the launcher's own hashing): what any correct updater must do at least

Every run must leave Patch byte for byte the served folder. Prints the median wall time of each tool
per case and its ratio to minimal-missing, to reference and to launcher-full, measured in the same
run.

    /usr/bin/python3 bench/ftp/run_kept_bench.py [--repeats N]
"""

import argparse
import os
import shutil
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run_bench as rb  # noqa: E402

HEAD_FILES = ["Upgrade.manifest", "Upgrade.manifest.sig"]
TOOLS = ["minimal-missing", "reference", "launcher", "launcher-full"]
MB = 1000 * 1000


def write_random(path, size):
    with open(path, "wb") as f:
        f.write(os.urandom(size))
    os.chmod(path, 0o644)


def sign(folder, version):
    rb.run_quiet([rb.RELEASE_TOOL, "sign", "--key", os.path.join(rb.KEYS, "private.pem"),
                  "--version", str(version), folder])
    for name in os.listdir(folder):
        os.chmod(os.path.join(folder, name), 0o644)


def fresh_folder(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    os.chmod(path, 0o755)
    return path


def make_cases(root):
    """{case: (served folder, folder to copy into Patch first, names that are missing)}."""
    os.makedirs(root, exist_ok=True)
    os.chmod(root, 0o755)
    served = fresh_folder(os.path.join(root, "package"))
    names = ["f%02d.bin" % i for i in range(1, 50)] + ["Upgrader.exe"]
    for name in names:
        write_random(os.path.join(served, name), 4 * MB)
    sign(served, rb.PACKAGE_VERSION)

    previous = fresh_folder(os.path.join(root, "previous"))
    for name in names:
        shutil.copy(os.path.join(served, name), os.path.join(previous, name))
    write_random(os.path.join(previous, "f25.bin"), 4 * MB)
    sign(previous, rb.PACKAGE_VERSION - 1)

    broken = fresh_folder(os.path.join(root, "broken"))
    present = sorted(names)[:30]
    for name in HEAD_FILES + present:
        shutil.copy(os.path.join(served, name), os.path.join(broken, name))

    small = fresh_folder(os.path.join(root, "small"))
    for i in range(500):
        write_random(os.path.join(small, "f%03d.bin" % (i + 1)), 10 * 1024)
    with open(os.path.join(small, "Upgrader.exe"), "wb") as f:
        f.write(b"MZ" + os.urandom(rb.UPGRADER_BYTES - 2))
    sign(small, rb.PACKAGE_VERSION)

    return {
        "changed-one": (served, previous, ["f25.bin"]),
        "broken-off": (served, broken, sorted(set(names) - set(present))),
        "small-none": (small, small, []),
    }


def command(tool, server, remote, local, public_key, missing):
    wine = "/usr/lib/wine/wine64"
    if tool in ("minimal-missing", "reference"):
        hashing = ["--hash"] if tool == "reference" else []
        return [wine, os.path.join(rb.BUILD, "minimal_download.exe"), str(server.port), remote,
                rb.windows_path(local)] + hashing + HEAD_FILES + missing
    full = ["full"] if tool == "launcher-full" else []
    return [wine, os.path.join(rb.BUILD, "launcher_download.exe"), str(server.port), remote,
            rb.windows_path(local), rb.windows_path(public_key), str(rb.PACKAGE_VERSION)] + full


def fields(printed):
    return dict(item.split("=", 1) for item in printed.split() if "=" in item)


def run_all(args, env):
    data_root = os.path.join(rb.BUILD, "kept-data")
    public_key = rb.make_key()
    cases = make_cases(data_root)
    out_root = os.path.join(rb.BUILD, "kept-out")
    results = {}
    with rb.ftpservers.start_vsftpd(data_root) as server:
        for case, (served, before, missing) in cases.items():
            if args.case and case not in args.case:
                continue
            remote = "/" + os.path.basename(served)
            for rep in range(args.repeats):
                order = TOOLS[rep % len(TOOLS):] + TOOLS[:rep % len(TOOLS)]
                for tool in order:
                    if args.tool and tool not in args.tool:
                        continue
                    local = os.path.join(fresh_folder(os.path.join(out_root, tool)), "Patch")
                    shutil.copytree(before, local)
                    rb.clear_wine_cache()
                    wall, cpu, printed = rb.measure(command(tool, server, remote, local, public_key, missing),
                                                    env, True)
                    if not rb.same_files(served, local):
                        raise RuntimeError("%s left Patch unlike the package in %s" % (tool, case))
                    got = fields(printed)
                    results.setdefault((case, tool), []).append((wall, cpu, got))
                    extra = ""
                    if tool.startswith("launcher"):
                        extra = ", download %.2f s (compare %.2f s), check %.2f s, fetched %s kept %s" % (
                            float(got["download"]), float(got.get("heads_and_compare", 0)), float(got["verify"]),
                            got["fetched"], got["kept"])
                    print("%-12s %-16s run %d: %6.2f s wall, %6.2f s CPU%s" % (
                        case, tool, rep + 1, wall, cpu, extra), flush=True)
    shutil.rmtree(out_root, ignore_errors=True)
    shutil.rmtree(rb.KEYS, ignore_errors=True)
    rb.clear_wine_cache()
    return results, cases


def print_table(results, cases):
    print()
    print("| case | tool | wall s (median) | CPU s (median) | vs minimal-missing | vs reference | vs launcher-full |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for case in cases:
        medians = {tool: (statistics.median(r[0] for r in results[(case, tool)]),
                          statistics.median(r[1] for r in results[(case, tool)])) for tool in TOOLS}
        for tool in TOOLS:
            wall, cpu = medians[tool]
            print("| %s | %s | %.2f | %.2f | %.2f x | %.2f x | %.2f x |" % (
                case, tool, wall, cpu, wall / medians["minimal-missing"][0], wall / medians["reference"][0],
                wall / medians["launcher-full"][0]))
    print()
    for case in cases:
        runs = results[(case, "launcher")]
        full = results[(case, "launcher-full")]
        print("%s: launcher download phase %.2f s, of which %.2f s login, head files and comparing what Patch "
              "holds; final check %.2f s; full download phase %.2f s" % (
                  case, statistics.median(float(r[2]["download"]) for r in runs),
                  statistics.median(float(r[2].get("heads_and_compare", 0)) for r in runs),
                  statistics.median(float(r[2]["verify"]) for r in runs),
                  statistics.median(float(r[2]["download"]) for r in full)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--case", action="append", choices=["changed-one", "broken-off", "small-none"],
                        help="run only this case (repeatable); all three by default")
    parser.add_argument("--tool", action="append", choices=TOOLS,
                        help="run only this tool (repeatable); all by default (the table needs all)")
    args = parser.parse_args()
    os.makedirs(rb.BUILD, exist_ok=True)
    if not args.no_build:
        rb.build()
    env = rb.wine_environment()
    rb.start_wine(env)
    try:
        results, cases = run_all(args, env)
        cases = [case for case in cases if not args.case or case in args.case]
    finally:
        rb.stop_wine(env)
    if not args.tool:
        print_table(results, cases)


if __name__ == "__main__":
    main()
