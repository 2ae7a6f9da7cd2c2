"""The stages of the project's commands (scripts/test, scripts/build, scripts/demo), run by stages.py.

    run.py test    packages, every preset, then each test layer, and the summary table
    run.py build   packages and every preset (scripts/build)
    run.py demo    the demo's packages and only what it runs, then scripts/demo.py

Logs go to build/logs/<command>/. The test layers are found, not listed: every folder of tests/
holding test_*.py files is a Python suite of its own.
"""
import os
import subprocess
import sys
from pathlib import Path

from stages import Runner, seconds_text

ROOT = Path(__file__).resolve().parents[1]
BUILD = ROOT / "build"
JOBS = os.environ.get("MIVORA_JOBS", "2")
KEYS = BUILD / "testkeys"
WINE32_ENV = ROOT / "scripts" / "win32-env.sh"
WINE32_HOME = Path(os.environ.get("MIVORA_WINE32_HOME", BUILD / "wine32"))
WINE32_LOG = WINE32_HOME / "setup.log"
WINE32_PREFIX = Path(os.environ.get("MIVORA_WINE32_PREFIX", WINE32_HOME / "prefix"))

# The Python suites whose tests run in MIVORA_JOBS processes side by side (pytest-xdist): those that
# mostly wait on other programs (Wine, its emulated 32-bit half, the servers), each process with its
# own screen, Wine prefixes, folders and addresses. The others are quick, or share a machine-wide
# resource their tests take in turn.
SIDE_BY_SIDE = {"e2e"}

# Configures a preset (its own arguments after the name) and builds the targets given after "--".
CONFIGURE_AND_BUILD = r'''
set -e
preset=$1; shift
args=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do args+=("$1"); shift; done
shift || true
targets=()
[ $# -gt 0 ] && targets=(--target "$@")
cmake --preset "$preset" "${args[@]}"
cmake --build --preset "$preset" -j"$MIVORA_JOBS" "${targets[@]}"
'''


def environment(**extra):
    env = dict(os.environ, MIVORA_JOBS=JOBS, MIVORA_ROOT=str(ROOT), **extra)
    return env


def preset(runner, title, name, configure=(), targets=()):
    command = ["bash", "-c", CONFIGURE_AND_BUILD, "build", name, *configure, "--", *targets]
    return runner.run(title, command, env=environment(), cwd=ROOT)


def packages(runner, profile="test"):
    """The Debian packages of a profile of scripts/install-deps: the test command's, or the demo's part."""
    return runner.run(f"install missing Debian packages (scripts/install-deps {profile})",
                      [str(ROOT / "scripts" / "install-deps"), profile], cwd=ROOT)


def test_keys(runner, release_tool):
    """The throwaway signing key that the tests' and the demo's launchers trust."""
    if (KEYS / "public.pem").is_file():
        return None
    command = ["bash", "-c", 'rm -rf "$1" && "$0" keygen "$1"', str(release_tool), str(KEYS)]
    return runner.run("make the test signing key (build/testkeys)", command, cwd=ROOT)


def wine32(runner, title="set up the 32-bit Wine (build/wine32)", function="wine32_setup"):
    """The tree is made once per machine and mounted into the clone (scripts/win32-env.sh), which
    says whether it was reused or made."""
    command = ["sh", "-c", '. "$MIVORA_ROOT/scripts/win32-env.sh" && ' + function]
    return runner.run(title, command, env=environment(MIVORA_CACHE_NOTES="1"), cwd=ROOT, follow=[WINE32_LOG],
                      count="one", slug="wine32")


def wine32_unmount():
    """Takes the clone's overlay of the 32-bit Wine's tree down, so that nothing stays mounted in a
    clone after its run; the next use mounts it again."""
    subprocess.run(["sh", "-c", '. "$MIVORA_ROOT/scripts/win32-env.sh" && wine32_unmount'], env=environment(),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def build_all(runner):
    """Every preset, as scripts/build has them; stops at the first that fails."""
    steps = [
        lambda: preset(runner, "build host preset (sanitized; server, release tool, unit tests)", "host"),
        lambda: preset(runner, "build release preset and the server's .deb", "release", targets=["package"]),
        lambda: test_keys(runner, BUILD / "host" / "tools" / "release" / "mivora-release"),
        lambda: preset(runner, "build win64 preset (launcher and Windows tests)", "win64",
                       configure=[f"-DMIVORA_PUBLIC_KEY={KEYS / 'public.pem'}"]),
        lambda: preset(runner, "build win32 preset (release Launcher.exe) and its ZIP", "win32",
                       configure=[f"-DMIVORA_PUBLIC_KEY={os.environ['MIVORA_RELEASE_KEY']}"]
                       if os.environ.get("MIVORA_RELEASE_KEY") else [], targets=["package"]),
        lambda: preset(runner, "build win32-test preset (the release trusting the test key)", "win32-test"),
        # The FTP benchmark's Windows programs, a project of their own, built (never run) so that a
        # change that breaks a benchmark shows in every run.
        lambda: runner.run("build the FTP benchmark's programs (bench/ftp)", [
            "bash", "-c", 'cmake -S bench/ftp -B build/bench-ftp -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel '
            '--toolchain "$MIVORA_ROOT/cmake/mingw-w64-x86_64.cmake" '
            '-DCMAKE_C_COMPILER_LAUNCHER="$MIVORA_ROOT/scripts/compile-cached" '
            '-DCMAKE_CXX_COMPILER_LAUNCHER="$MIVORA_ROOT/scripts/compile-cached" '
            '&& cmake --build build/bench-ftp -j"$MIVORA_JOBS"'],
            env=environment(), cwd=ROOT),
    ]
    for step in steps:
        stage = step()
        if stage is not None and not stage.ok:
            return False
    return True


def python_suites():
    tests = ROOT / "tests"
    return sorted(folder.name for folder in tests.iterdir()
                  if folder.is_dir() and any(folder.glob("test_*.py")))


def test(runner):
    if not packages(runner).ok or not build_all(runner):
        return runner.summary()
    runner.run("static checks (scripts/check)", [str(ROOT / "scripts" / "check")], cwd=ROOT, env=environment(),
               count="checks")
    runner.run("host unit tests (ctest --preset host)", ["ctest", "--preset", "host", "--output-on-failure",
                                                          "-j" + JOBS], cwd=ROOT, count="ctest")
    runner.run("fuzzing (scripts/fuzz)", [str(ROOT / "scripts" / "fuzz")], cwd=ROOT, env=environment(),
               count="fuzz")
    # Wine's desktop process belongs to the display it started with: ended before the whole-program
    # tests, which start Wine again on their own virtual screen. The cases run side by side in one
    # prefix: each makes its own folders and its own servers on ports the system gives.
    runner.run("Windows unit tests under wine64 (ctest --preset win64)", [
        "bash", "-c", 'source scripts/wine-env.sh && wine_start && trap wine_stop EXIT && '
        f'ctest --preset win64 --output-on-failure -j{JOBS}'], cwd=ROOT, env=environment(), count="ctest")
    # Where the 32-bit Wine cannot be made this says what is missing, and the release's tests fail
    # with the same words. Its prefix, a copy of one made once per tree, is made here too.
    wine32(runner, "set up the 32-bit Wine and its prefix (build/wine32)",
           "wine32_setup && wine32_start && wine32_stop")
    for suite in python_suites():
        python_suite(runner, suite)
    wine32_unmount()
    return runner.summary()


def python_suite(runner, suite):
    # The suites set up Wine themselves; the servers they start must not inherit a Wine of ours.
    env = {k: v for k, v in environment(MIVORA_HOST_BUILD=str(BUILD / "host")).items()
           if k not in ("WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "WINEARCH")}
    if suite == "package":
        # The Debian 12 tree the package tests copy and install into, made once per machine
        # (debootstrap): a stage of its own so that its progress shows.
        runner.run("make the Debian 12 tree for the package tests (machine-wide)",
                   ["/usr/bin/python3", str(ROOT / "tests" / "package" / "debian_tree.py")], cwd=ROOT, env=env)
    junit = runner.log_dir / f"pytest-{suite}.xml"
    # loadgroup: the tests a suite groups (xdist_group) go to one worker together.
    side_by_side = ["-n", JOBS, "--dist", "loadgroup"] if suite in SIDE_BY_SIDE else []
    return runner.run(f"Python suite tests/{suite}", [
        "/usr/bin/python3", "-m", "pytest", "-v", "-p", "no:cacheprovider", *side_by_side, f"--junitxml={junit}",
        suite], cwd=ROOT / "tests", env=env, count="pytest", junit=junit, slug=f"pytest-{suite}")


def build(runner):
    if not packages(runner).ok:
        return runner.summary()
    build_all(runner)
    return runner.summary()


def wine32_made():
    return subprocess.run(["sh", "-c", '. "$MIVORA_ROOT/scripts/win32-env.sh" && wine32_made'],
                          env=environment(), stderr=subprocess.DEVNULL).returncode == 0


def demo_choice(wanted, wine32_is_made):
    """The launcher build the demo runs, and why: (name, reason). `wanted` is MIVORA_DEMO_BUILD as the
    person running the demo set it ("" when unset)."""
    if wanted:
        return wanted, "as MIVORA_DEMO_BUILD asks"
    if wine32_is_made:
        return "win32", "the 32-bit-capable Wine is set up"
    return "win64", "the 32-bit-capable Wine is not set up: scripts/test sets it up, or MIVORA_DEMO_BUILD=win32 scripts/demo"


def demo(runner, arguments):
    """Builds only what the demo runs, then runs it: the update server and the release tool as users
    run them (the release preset, optimized), and the launcher it starts with the small program that
    stands in for the main program and the upgrader."""
    wanted = os.environ.get("MIVORA_DEMO_BUILD", "")
    if wanted not in ("", "win32", "win64"):
        runner.say(f"MIVORA_DEMO_BUILD={wanted}: win32 or win64")
        return 2
    chosen, _ = demo_choice(wanted, wanted == "" and wine32_made())
    if not packages(runner, "demo-win32" if chosen == "win32" else "demo").ok:
        return 1
    if chosen == "win32" and not wine32_made() and not wine32(runner).ok:
        return 1
    if not preset(runner, "build the update server and the release tool (release preset, optimized)", "release",
                  targets=["mivora-updated", "mivora-release"]).ok:
        return 1
    keys = test_keys(runner, BUILD / "release" / "tools" / "release" / "mivora-release")
    if keys is not None and not keys.ok:
        return 1
    if chosen == "win64":
        launcher = preset(runner, "build the 64-bit launcher and its stand-in programs (win64 preset)", "win64",
                          configure=[f"-DMIVORA_PUBLIC_KEY={KEYS / 'public.pem'}"], targets=["Launcher", "recorder"])
    else:
        launcher = preset(runner, "build the 32-bit launcher and its stand-in programs (win32-test preset)",
                          "win32-test", targets=["Launcher", "recorder"])
    if not launcher.ok:
        return 1
    # Wine's prefix, made on first use (half a minute and more), before the demo's own steps begin.
    locale = {"LC_ALL": os.environ.get("MIVORA_DEMO_LOCALE", "C.UTF-8")}
    if chosen == "win64":
        prefix = runner.run("prepare the demo's Wine prefix (build/wineprefix-demo)", [
            "bash", "-c", 'source scripts/wine-env.sh && wine_start && wine_stop'], cwd=ROOT,
            env=environment(MIVORA_WINEPREFIX=str(BUILD / "wineprefix-demo"), **locale))
    elif not (WINE32_PREFIX / ".mivora-configured").is_file():
        # The tests' prefix: only made here, never stopped while it may be in use (the demo checks
        # that it is not before it starts).
        prefix = runner.run("prepare the 32-bit Wine's prefix (build/wine32/prefix)", [
            "sh", "-c", '. scripts/win32-env.sh && wine32_start && wine32_stop'], cwd=ROOT,
            env=environment(MIVORA_CACHE_NOTES="1", **locale))
    else:
        prefix = None
    if prefix is not None and not prefix.ok:
        return 1
    runner.say(f"Ready after {seconds_text(sum(s.seconds for s in runner.stages))}; running the demo (scripts/demo.py)")
    # demo.py comes to the same choice (demo_choice) from the same state and says why: MIVORA_DEMO_BUILD
    # stays as the person running the demo left it.
    sys.stdout.flush()
    os.execv("/usr/bin/python3", ["/usr/bin/python3", str(ROOT / "scripts" / "demo.py"), *arguments])
    return 1


def main(argv):
    if len(argv) < 2 or argv[1] not in ("test", "build", "demo"):
        print("usage: run.py test|build|demo [demo arguments]", file=sys.stderr)
        return 2
    command = argv[1]
    runner = Runner(f"scripts/{command}", BUILD / "logs" / command)
    try:
        if command == "test":
            return test(runner)
        if command == "build":
            return build(runner)
        return demo(runner, argv[2:])
    except KeyboardInterrupt:
        runner.say("interrupted")
        return 130


if __name__ == "__main__":
    sys.exit(main(sys.argv))
