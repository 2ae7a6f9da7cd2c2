"""What scripts/demo asks of a machine: the Debian packages of its profile of scripts/install-deps
(a part of the test command's), that they bring every program and file the demo builds with and
runs, and what it says about the launcher build it chose."""
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SCRIPTS = ROOT / "scripts"
sys.path.insert(0, str(SCRIPTS))
from run import demo_choice  # noqa: E402

# What the demo's stages and scripts/demo.py run or read, by profile: the release preset's compiler
# and the headers of what the server and the release tool link, the win64 preset's cross compiler and
# the files its configure asks for, Wine and its fonts, the screen, the FTP server, and what fetches
# bzip2's source; for the 32-bit release, its compiler and what makes its Wine's tree.
DEMO_USES = {
    "demo": [
        "/usr/bin/cmake", "/usr/bin/ninja", "/usr/bin/g++", "/usr/bin/pkg-config",
        "/usr/include/asio.hpp", "/usr/include/nlohmann/json.hpp", "/usr/include/sqlite3.h",
        "/usr/include/openssl/evp.h", "/usr/include/postgresql/libpq-fe.h", "/usr/include/bzlib.h",
        "/usr/bin/x86_64-w64-mingw32-g++-posix", "/usr/bin/x86_64-w64-mingw32-windres",
        "/usr/src/googletest/CMakeLists.txt", "/usr/bin/openssl", "/usr/bin/bsdiff",
        "/usr/lib/wine/wine64", "/usr/lib/wine/wineserver64", "/usr/lib/wine/wine64-preloader",
        "/usr/share/fonts/truetype/nanum/NanumGothic.ttf",
        "/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/lib/x86_64-linux-gnu/libX11.so.6",
        "/usr/bin/python3", "/usr/lib/python3/dist-packages/pyftpdlib/servers.py",
        "/usr/bin/dpkg-source", "/usr/share/keyrings/debian-archive-keyring.gpg",
    ],
    "demo-win32": ["/usr/bin/i686-w64-mingw32-g++-win32", "/usr/bin/i686-w64-mingw32-windres", "/usr/sbin/debootstrap"],
}


def profile(name):
    result = subprocess.run([str(SCRIPTS / "install-deps"), "--list", name], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout.split()


def test_each_profile_holds_the_one_before_it():
    demo, demo_win32, test = profile("demo"), profile("demo-win32"), profile("test")
    assert demo and len(set(demo)) == len(demo), demo
    assert set(demo) < set(demo_win32) < set(test), (set(demo) - set(demo_win32), set(demo_win32) - set(test))
    # What only the test command runs stays out of the demo's.
    assert not {"chromium", "postgresql", "haproxy", "nginx-light", "clang", "clang-tidy", "lintian", "vsftpd"} \
        & set(demo_win32)


def test_an_unknown_profile_is_refused():
    result = subprocess.run([str(SCRIPTS / "install-deps"), "--list", "everything"], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 2
    assert result.stdout == ""
    assert "usage" in result.stderr


def installed_dependencies():
    """{package: the packages it depends on (Depends, Pre-Depends)} of the installed packages, a
    virtual package standing for every installed package that provides it."""
    fields = subprocess.run(["dpkg-query", "-W", "-f", "${Package}\t${Status}\t${Provides}\t${Depends}, ${Pre-Depends}\n"],
                            capture_output=True, text=True, check=True, timeout=60).stdout
    rows = [line.split("\t") for line in fields.splitlines()]
    rows = [(name, provides, depends) for name, status, provides, depends in rows if status.endswith(" installed")]

    def names(relation_list):
        return [re.sub(r"[\s(:].*", "", alternative.strip())
                for relation in relation_list.split(",") for alternative in relation.split("|") if alternative.strip()]

    providers = {}
    for name, provides, _ in rows:
        for virtual in [name] + names(provides):
            providers.setdefault(virtual, set()).add(name)
    return {name: {real for wanted in names(depends) for real in providers.get(wanted, ())}
            for name, _, depends in rows}


def closure(packages, dependencies):
    found, todo = set(), list(packages)
    while todo:
        package = todo.pop()
        if package not in found:
            found.add(package)
            todo.extend(dependencies.get(package, ()))
    return found


def owners(paths):
    """{path: the installed packages that hold it}."""
    result = subprocess.run(["dpkg-query", "-S", *paths], capture_output=True, text=True, timeout=60)
    found = {}
    for line in result.stdout.splitlines():
        # "package[:arch][, other...]: path"; a diversion's lines name no package to count.
        if line.startswith("diversion "):
            continue
        packages, path = line.rsplit(": ", 1)
        found.setdefault(path, set()).update(name.strip().split(":")[0] for name in packages.split(","))
    unknown = [path for path in paths if path not in found]
    assert not unknown, f"no installed package holds {unknown}: {result.stderr.strip()}"
    return found


@pytest.mark.parametrize("name", DEMO_USES)
def test_the_demo_profile_brings_what_the_demo_uses(name):
    # Its packages and what they depend on, not what they merely recommend: the demo's profile
    # installs no recommendations.
    brought = closure(profile(name), installed_dependencies())
    uses = [path for level in DEMO_USES for path in DEMO_USES[level]
            if list(DEMO_USES).index(level) <= list(DEMO_USES).index(name)]
    missing = {path: sorted(packages) for path, packages in owners(uses).items() if not packages & brought}
    assert not missing, f"scripts/install-deps {name} does not bring these: {missing}"


@pytest.mark.parametrize("wanted, wine32_made, build, why", [
    ("", False, "win64", "the 32-bit-capable Wine is not set up"),
    ("", True, "win32", "the 32-bit-capable Wine is set up"),
    ("win64", True, "win64", "as MIVORA_DEMO_BUILD asks"),
    ("win32", False, "win32", "as MIVORA_DEMO_BUILD asks"),
])
def test_the_demo_says_why_it_runs_its_build(wanted, wine32_made, build, why):
    chosen, reason = demo_choice(wanted, wine32_made)
    assert chosen == build
    assert reason.startswith(why), reason
    # Nobody asked: the reason must not say somebody did.
    assert ("MIVORA_DEMO_BUILD asks" in reason) == bool(wanted), reason
