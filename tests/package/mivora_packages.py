"""Where the two packages are once scripts/build made them, and what they should be called."""
import pathlib
import re
import subprocess

REPO = pathlib.Path(__file__).resolve().parents[2]


def project_version():
    text = (REPO / "CMakeLists.txt").read_text()
    return re.search(r"project\(Mivora VERSION ([0-9.]+)", text).group(1)


def server_deb(build=REPO / "build" / "release"):
    arch = subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True, text=True).stdout.strip()
    path = pathlib.Path(build) / f"mivora-updated_{project_version()}_{arch}.deb"
    assert path.is_file(), (f"missing {path}: cmake --preset release && "
                            "cmake --build --preset release --target package (scripts/build does it)")
    return path


def launcher_zip(build=REPO / "build" / "win32"):
    path = pathlib.Path(build) / f"mivora-launcher-{project_version()}-win32.zip"
    assert path.is_file(), f"missing {path}: cmake --build --preset win32 --target package (scripts/build does it)"
    return path


def json_with_comments(text):
    """The server's config format: JSON with whole-line // comments (enough for the example file)."""
    import json
    return json.loads("\n".join(line for line in text.splitlines() if not line.lstrip().startswith("//")))
