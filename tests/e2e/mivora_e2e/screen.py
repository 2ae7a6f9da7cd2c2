"""The virtual X screen: its windows, keys, clicks and screenshots."""
import ctypes
import os
import pathlib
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


def zpixmap_rgb(data, width, height, bytes_per_line, bits_per_pixel, byte_order, masks):
    """RGB bytes of an X image in Z format on a true-colour screen with 8 bits a channel (what Xvfb
    at depth 24 gives): 24 or 32 bits a pixel, rows of bytes_per_line bytes, byte_order 0 for least
    significant byte first. None for any other kind."""
    if bits_per_pixel not in (24, 32) or tuple(masks) != (0xFF0000, 0xFF00, 0xFF):
        return None
    step = bits_per_pixel // 8
    if len(data) < bytes_per_line * height:
        return None
    pixels = b"".join(data[y * bytes_per_line:y * bytes_per_line + width * step] for y in range(height))
    rgb = bytearray(width * height * 3)
    # Least significant byte first: B, G, R (and an unused byte); the other way round otherwise.
    offsets = (2, 1, 0) if byte_order == 0 else (step - 3, step - 2, step - 1)
    for channel, offset in enumerate(offsets):
        rgb[channel::3] = pixels[offset::step]
    return bytes(rgb)


class _XImage(ctypes.Structure):
    # The leading fields of Xlib's XImage, as far as they are read here.
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int), ("red_mask", ctypes.c_ulong),
                ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong)]


_X_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
# Xlib's own handler ends the process on an X error; a failed request shows as a null result instead.
_ignore_x_errors = _X_ERROR_HANDLER(lambda display, event: 0)
_Z_PIXMAP = 2
_ALL_PLANES = ctypes.c_ulong(-1).value


def _xlib():
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    for name in ("XDisplayWidth", "XDisplayHeight"):
        getattr(x11, name).argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XGetImage.restype = ctypes.POINTER(_XImage)
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                              ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x11.XDestroyImage.argtypes = [ctypes.POINTER(_XImage)]
    x11.XSetErrorHandler(_ignore_x_errors)
    return x11


def grab_screen(display_name):
    """Width, height and RGB bytes of what the screen shows, read from the root window.

    xwd is not used: when windows of other visuals are on the screen (Wine makes some) it composes
    the picture window by window, and now and then it fails, or gives a black screen, as windows
    come and go."""
    x11 = _xlib()
    display = x11.XOpenDisplay(display_name.encode())
    if not display:
        raise AssertionError(f"cannot open X display {display_name}")
    try:
        width, height = x11.XDisplayWidth(display, 0), x11.XDisplayHeight(display, 0)
        image = x11.XGetImage(display, x11.XDefaultRootWindow(display), 0, 0, width, height, _ALL_PLANES,
                              _Z_PIXMAP)
        if not image:
            raise AssertionError(f"XGetImage of the root window of {display_name} failed")
        try:
            info = image.contents
            data = ctypes.string_at(info.data, info.bytes_per_line * info.height)
            rgb = zpixmap_rgb(data, info.width, info.height, info.bytes_per_line, info.bits_per_pixel,
                              info.byte_order, (info.red_mask, info.green_mask, info.blue_mask))
            if rgb is None:
                raise AssertionError(f"screen {display_name} has {info.bits_per_pixel} bits a pixel and masks "
                                     f"{info.red_mask:x}/{info.green_mask:x}/{info.blue_mask:x}: not read here")
            return info.width, info.height, rgb
        finally:
            x11.XDestroyImage(image)
    finally:
        x11.XCloseDisplay(display)


def png_bytes(width, height, rgb):
    """A PNG file of RGB bytes (for people to look at: quick, lightly compressed)."""
    row = width * 3
    raw = b"".join(b"\0" + rgb[y * row:(y + 1) * row] for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))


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
        width, height, rgb = grab_screen(self.display)
        pathlib.Path(png_path).write_bytes(png_bytes(width, height, rgb))
        return Screenshot(pathlib.Path(png_path), width, height, rgb)
