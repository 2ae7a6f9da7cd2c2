"""Linux paths and the names Wine gives them."""
import pathlib


def wine_path(path):
    """The Windows name Wine gives a Linux path: drive Z: is the Linux root."""
    return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")


def linux_path(windows_path, prefix):
    """The Linux path of a Windows path on drive Z: (the root) or C: (inside the prefix)."""
    drive, rest = windows_path[:2].upper(), windows_path[2:].replace("\\", "/")
    if drive == "Z:":
        return pathlib.Path(rest or "/")
    if drive == "C:":
        return pathlib.Path(prefix) / "drive_c" / rest.lstrip("/")
    raise ValueError(f"no Linux path for {windows_path!r}")


def same_windows_path(a, b):
    """Windows paths compare without regard to case or a trailing backslash."""
    def norm(p):
        return p.rstrip("\\").lower()
    return norm(a) == norm(b)
