"""The virtual X screen: its windows, keys, clicks and screenshots."""
import os
import pathlib
import re
import struct
import subprocess
import time
import zlib

from .common import SCREEN_SIZE, require_file


class Window:
    def __init__(self, window_id, x, y, width, height, name):
        self.id = window_id
        self.x, self.y, self.width, self.height = x, y, width, height
        self.name = name

    @property
    def size(self):
        return (self.width, self.height)

    def __repr__(self):
        return f"Window({self.id}, {self.name!r}, {self.width}x{self.height}+{self.x}+{self.y})"


class Screenshot:
    """A picture of the whole screen: a PNG for people, pixels for tests."""

    def __init__(self, png_path, width, height, rgb):
        self.path = png_path
        self.width, self.height = width, height
        self._rgb = rgb

    def pixel(self, x, y):
        if not (0 <= x < self.width and 0 <= y < self.height):
            raise IndexError(f"({x}, {y}) is off the {self.width}x{self.height} screen")
        i = (y * self.width + x) * 3
        return tuple(self._rgb[i:i + 3])

    def region(self, x, y, width, height):
        """Rows of pixels of a rectangle."""
        return [[self.pixel(x + dx, y + dy) for dx in range(width)] for dy in range(height)]

    def colours_in(self, window, step=4):
        """The colours seen on a grid over a window's rectangle: one colour means nothing is drawn
        there yet (a window is mapped before it first paints)."""
        return {self.pixel(x, y) for x in range(window.x, window.x + window.width, step)
                for y in range(window.y, window.y + window.height, step)}


def _parse_xwd(data):
    """Width, height and RGB bytes of an xwd dump of a true-colour screen with 8 bits a channel (what
    Xvfb at depth 24 gives), or None for any other kind, which then goes through ImageMagick."""
    fields = struct.unpack(">25I", data[:100])
    header_size, pixmap_format, width, height, byte_order = fields[0], fields[2], fields[4], fields[5], fields[7]
    bits_per_pixel, bytes_per_line, masks, colours = fields[11], fields[12], fields[14:17], fields[19]
    if pixmap_format != 2 or bits_per_pixel not in (24, 32) or masks != (0xFF0000, 0xFF00, 0xFF):
        return None
    # 32 bits a pixel with only the root window on the screen; 24 once windows of other visuals
    # are there (xwd then composes the picture itself).
    step = bits_per_pixel // 8
    start = header_size + colours * 12
    if len(data) < start + bytes_per_line * height:
        return None
    pixels = b"".join(data[start + y * bytes_per_line:start + y * bytes_per_line + width * step]
                      for y in range(height))
    rgb = bytearray(width * height * 3)
    # Least significant byte first: B, G, R (and an unused byte); the other way round otherwise.
    offsets = (2, 1, 0) if byte_order == 0 else (step - 3, step - 2, step - 1)
    for channel, offset in enumerate(offsets):
        rgb[channel::3] = pixels[offset::step]
    return width, height, bytes(rgb)


def _png(width, height, rgb):
    """A PNG file of RGB bytes (for people to look at: quick, lightly compressed)."""
    row = width * 3
    raw = b"".join(b"\0" + rgb[y * row:(y + 1) * row] for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))


def _parse_ppm(data):
    """Width, height and RGB bytes of a binary (P6, 8-bit) PPM."""
    fields = []
    position = 0
    while len(fields) < 4:
        match = re.compile(rb"\s*(#[^\n]*\n\s*)*(\S+)").match(data, position)
        fields.append(match.group(2))
        position = match.end()
    magic, width, height, maximum = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    if magic != b"P6" or maximum != 255:
        raise ValueError(f"unexpected picture format {magic!r} / {maximum}")
    pixels = data[position + 1:position + 1 + width * height * 3]
    return width, height, pixels


class VirtualScreen:
    """An Xvfb display of its own (or an existing one), with xdotool and xwd around it."""

    def __init__(self, display=None, size=SCREEN_SIZE):
        self.size = size
        self.display = display
        self.process = None

    def start(self, log_path):
        if self.display is not None:
            return self
        require_file("/usr/bin/Xvfb", "Xvfb", "apt-get install -y xvfb")
        # Xvfb picks a free display number itself and writes it to the pipe: no guessing, no race
        # with other test runs on the machine.
        reader, writer = os.pipe()
        with open(log_path, "ab") as log:
            self.process = subprocess.Popen(
                ["Xvfb", "-displayfd", str(writer), "-screen", "0", f"{self.size[0]}x{self.size[1]}x24",
                 "-nolisten", "tcp"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, pass_fds=(writer,))
        os.close(writer)
        try:
            number = b""
            deadline = time.monotonic() + 30
            while not number.endswith(b"\n") and time.monotonic() < deadline:
                chunk = os.read(reader, 16)
                if not chunk:
                    break
                number += chunk
        finally:
            os.close(reader)
        if not number.strip().isdigit():
            self.stop()
            raise AssertionError(f"Xvfb did not start; see {log_path}")
        self.display = ":" + number.strip().decode()
        return self

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def xdotool(self, *args):
        env = dict(os.environ, DISPLAY=self.display)
        return subprocess.run(["xdotool", *args], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=30)

    def geometry(self):
        """Width and height of the screen as the X server reports them."""
        result = self.xdotool("getdisplaygeometry")
        width, height = result.stdout.decode().split()
        return int(width), int(height)

    def window(self, window_id):
        """The window's place, size and title, or None once it is gone."""
        geometry = self.xdotool("getwindowgeometry", "--shell", str(window_id))
        if geometry.returncode != 0:
            return None
        values = dict(line.split("=", 1) for line in geometry.stdout.decode().split() if "=" in line)
        name = self.xdotool("getwindowname", str(window_id))
        return Window(window_id, int(values["X"]), int(values["Y"]), int(values["WIDTH"]),
                      int(values["HEIGHT"]), name.stdout.decode(errors="replace").rstrip("\n"))

    def visible_windows(self, pid=None, name=None):
        """Mapped top-level windows, optionally only those of one process or whose title matches a
        regular expression. Wine sets _NET_WM_PID to the process id of the wine64 process."""
        args = ["search", "--onlyvisible", "--all"]
        if pid is not None:
            args += ["--pid", str(pid)]
        if name is not None or pid is None:
            args += ["--name", name or "."]
        found = self.xdotool(*args)
        windows = []
        for line in found.stdout.decode().split():
            window = self.window(int(line))
            if window is not None and window.width > 1 and window.height > 1:
                windows.append(window)
        return windows

    def focus(self, window):
        """Gives the window the keyboard: there is no window manager to do it. False if it is gone."""
        return self.xdotool("windowfocus", str(window.id)).returncode == 0

    def move(self, window, x, y):
        """Moves a window (without a window manager nothing else does); False if it is gone."""
        return self.xdotool("windowmove", "--sync", str(window.id), str(x), str(y)).returncode == 0

    def key(self, key, window=None):
        """Presses and releases a key (xdotool names: Escape, Return, y, n) in the window that has the
        keyboard, after giving it to `window` when one is named."""
        if window is not None:
            self.focus(window)
        result = self.xdotool("key", key)
        if result.returncode != 0:
            raise AssertionError(f"xdotool key {key} failed: {result.stderr.decode(errors='replace')}")

    def screenshot(self, png_path):
        """The whole screen, saved as png_path and returned as pixels."""
        env = dict(os.environ, DISPLAY=self.display)
        # xwd walks the window tree and fails when a window goes away meanwhile (a message box
        # closing, a launcher ending): take the picture again.
        for _ in range(3):
            xwd = subprocess.run(["xwd", "-root", "-display", self.display, "-silent"], env=env,
                                 stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
            if xwd.returncode == 0:
                break
        else:
            raise AssertionError(f"xwd failed ({xwd.returncode}): {xwd.stderr.decode(errors='replace')}")
        # Read here rather than by two runs of ImageMagick: a screenshot must be quick, since some
        # states of the splash last about two seconds.
        picture = _parse_xwd(xwd.stdout)
        if picture is None:
            ppm = subprocess.run(["convert", "xwd:-", "-depth", "8", "ppm:-"], input=xwd.stdout,
                                 capture_output=True, timeout=60, check=True)
            picture = _parse_ppm(ppm.stdout)
        width, height, rgb = picture
        pathlib.Path(png_path).write_bytes(_png(width, height, rgb))
        return Screenshot(pathlib.Path(png_path), width, height, rgb)
