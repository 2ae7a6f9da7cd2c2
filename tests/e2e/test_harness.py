"""The harness the launcher's tests rely on: if the recorder, the mutex holder, the settings-file
reader or a server fixture were wrong, a launcher test could pass for the wrong reason."""
import ftplib
import re
import socket
import struct
import subprocess

import pytest

from mivora_e2e.app_folder import keep_alive, read_start_records
from mivora_e2e.common import MAIN_PROGRAM, PROCESS_TIMEOUT, UPDATE_SERVER_PORT, wait_until
from mivora_e2e.paths import linux_path, same_windows_path, wine_path
from mivora_e2e.screen import png_bytes, zpixmap_rgb
from mivora_e2e.settings_file import parse_profile_text, profile_bytes
from mivora_e2e.splash_view import bar_length


@pytest.fixture
def recorder(tmp_path, recorder_exe):
    """The recorder under the main program's name, in a folder of its own."""
    folder = tmp_path / "programs"
    folder.mkdir()
    target = folder / MAIN_PROGRAM
    target.write_bytes(recorder_exe.read_bytes())
    return target


ARGUMENT_CASES = [
    pytest.param([], id="none"),
    pytest.param(["16"], id="one"),
    # Also through the 32-bit Wine's runner, which hands the arguments on through two shells.
    pytest.param(["with space", 'quote"inside', "back\\slash", ""], id="quoting", marks=pytest.mark.release_layer),
]


@pytest.mark.parametrize("args", ARGUMENT_CASES)
def test_recorder_records_arguments_directory_and_show_command(wine, processes, recorder, tmp_path, args):
    cwd = tmp_path / "some directory"
    cwd.mkdir()

    done = wine.run(processes, recorder, *args, cwd=cwd)

    assert done.returncode == 0
    [start] = read_start_records(recorder)
    assert start["args"] == args
    assert same_windows_path(start["cwd"], wine_path(cwd))
    assert same_windows_path(start["path"], wine_path(recorder))
    # Started from Linux, nobody passes a show command.
    assert start["show_window_flag"] is False


def test_recorder_appends_one_line_per_start(wine, processes, recorder):
    for argument in ("first", "second"):
        wine.run(processes, recorder, argument)

    starts = read_start_records(recorder)
    assert [s["args"] for s in starts] == [["first"], ["second"]]
    assert starts[0]["time"] <= starts[1]["time"]


# Also under the 32-bit Wine: the process a test starts must be the Windows program itself there too,
# or the tests could neither wait for it, nor end it, nor find its windows.
@pytest.mark.release_layer
def test_recorder_stays_alive_when_asked(wine, processes, recorder):
    keep_alive(recorder, 60000)

    process = wine.popen(processes, recorder)
    wait_until(lambda: read_start_records(recorder), PROCESS_TIMEOUT, "the start record")

    assert process.poll() is None, "the recorder ended although its .stay file asks it to wait"
    assert [pid for pid, _ in processes.wine_processes_from_test_folders()] == [process.pid]


@pytest.mark.release_layer
def test_mutex_holder_holds_until_released(mutexes):
    name = "MivoraTestMutex"
    assert not mutexes.exists(name)

    holder = mutexes.hold(name)
    assert mutexes.exists(name)

    holder.release()
    assert not mutexes.exists(name)


SETTINGS_CASES = [
    # id, file bytes, expected (section, key) -> value
    pytest.param(b"[MIVORA]\r\nCLIENT_VERSION=0.0.0\r\n", {("MIVORA", "CLIENT_VERSION"): "0.0.0"},
                 id="ansi"),
    pytest.param(b"\xff\xfe" + "[MIVORA]\r\nUID=7\r\n".encode("utf-16-le"), {("mivora", "uid"): "7"},
                 id="utf-16-with-bom"),
    pytest.param(b"[Other]\nUID=1\n[mivora]\n uid = 2 \nUID=3\n", {("MIVORA", "UID"): "2", ("other", "uid"): "1"},
                 id="case-spaces-first-key-wins"),
    pytest.param(b"UID=1\n;[MIVORA]\n", {("MIVORA", "UID"): None}, id="key-outside-a-section"),
]


@pytest.mark.parametrize("data, expected", SETTINGS_CASES)
def test_settings_are_read_like_the_profile_functions_do(data, expected):
    settings = parse_profile_text(data)
    for (section, key), value in expected.items():
        assert settings.get(section, key) == value, settings.text


@pytest.mark.parametrize("encoding", ["ascii", "utf-16"])
def test_written_settings_read_back(encoding):
    values = {"CLIENT_VERSION": "1.2.3.4", "UID": "99"}
    settings = parse_profile_text(profile_bytes({"MIVORA": values}, encoding))
    assert {key: settings.get("MIVORA", key) for key in values} == values


def test_wine_paths_translate_both_ways(tmp_path, wine):
    folder = tmp_path / "a b"
    assert wine_path(folder) == "Z:" + str(folder.resolve()).replace("/", "\\")
    assert linux_path(wine_path(folder), wine.prefix) == folder.resolve()
    assert linux_path("C:\\windows", wine.prefix) == wine.prefix / "drive_c" / "windows"


def test_update_server_listens_on_its_own_loopback_address(update_server, loopback_address):
    server = update_server(releases=[{"product": 16, "upgrade_version": 3, "ftp_address": "127.0.0.1"}])

    with socket.create_connection((loopback_address, UPDATE_SERVER_PORT), timeout=PROCESS_TIMEOUT):
        pass
    assert server.reload({"releases": [{"product": 16, "upgrade_version": 4, "ftp_address": "127.0.0.1"}]}) \
        == "reloaded"
    assert server.reload({"releases": [{"product": 300, "upgrade_version": 4, "ftp_address": "127.0.0.1"}]}) \
        == "reload refused"

    assert server.stop() == 0, server.log()


def test_ftp_server_serves_its_root(ftp_server):
    server = ftp_server(users=[("mivora", "secret")])
    (server.root / "Upgrader").mkdir()
    (server.root / "Upgrader" / "Upgrader.exe").write_bytes(b"MZ")

    with ftplib.FTP() as client:
        client.connect("127.0.0.1", server.port, timeout=PROCESS_TIMEOUT)
        client.login("mivora", "secret")
        assert client.nlst("/Upgrader") == ["Upgrader.exe"]

    wait_until(lambda: "login mivora" in server.events(), PROCESS_TIMEOUT, "the server's login event")


def parse_ppm(data):
    """Width, height and RGB bytes of a binary PPM (P6, 8 bits a channel), as ImageMagick writes one."""
    fields = []
    position = 0
    while len(fields) < 4:
        match = re.compile(rb"\s*(#[^\n]*\n\s*)*(\S+)").match(data, position)
        fields.append(match.group(2))
        position = match.end()
    assert fields[0] == b"P6" and fields[3] == b"255", fields
    width, height = int(fields[1]), int(fields[2])
    return width, height, data[position + 1:position + 1 + width * height * 3]


def imagemagick_reads(data, kind):
    ppm = subprocess.run(["convert", f"{kind}:-", "-depth", "8", "ppm:-"], input=data, capture_output=True,
                         timeout=60, check=True)
    return parse_ppm(ppm.stdout)


def zpixmap(pixels, bits_per_pixel, byte_order, pad):
    """Rows of (r, g, b) pixels as an X image in Z format lays them out, each row padded."""
    step = bits_per_pixel // 8
    data = b""
    for row in pixels:
        for r, g, b in row:
            data += ((r << 16) | (g << 8) | b).to_bytes(step, "little" if byte_order == 0 else "big")
        data += b"\0" * pad
    return data


def xwd_file(pixels, bits_per_pixel, byte_order, data):
    """An xwd file holding a Z-format image: a second reader of the same bytes, ImageMagick's."""
    height, width = len(pixels), len(pixels[0])
    name, colours = b"test\0", 2
    header = struct.pack(">25I", 100 + len(name), 7, 2, 24, width, height, 0, byte_order, 32, byte_order,
                         32, bits_per_pixel, len(data) // height, 4, 0xFF0000, 0xFF00, 0xFF, 8, 256, colours,
                         width, height, 0, 0, 0)
    return header + name + b"\0" * (12 * colours) + data


@pytest.mark.parametrize("bits_per_pixel", [24, 32])
@pytest.mark.parametrize("byte_order", [0, 1], ids=["lsb-first", "msb-first"])
def test_screen_images_are_read_as_imagemagick_reads_them(bits_per_pixel, byte_order):
    pixels = [[(255, 0, 0), (0, 255, 0), (0, 0, 255)], [(50, 50, 50), (247, 248, 251), (1, 2, 3)]]
    data = zpixmap(pixels, bits_per_pixel, byte_order, pad=4)
    bytes_per_line = len(data) // 2

    rgb = zpixmap_rgb(data, 3, 2, bytes_per_line, bits_per_pixel, byte_order, (0xFF0000, 0xFF00, 0xFF))

    assert rgb == bytes(channel for row in pixels for pixel in row for channel in pixel)
    assert imagemagick_reads(xwd_file(pixels, bits_per_pixel, byte_order, data), "xwd") == (3, 2, rgb)


def test_png_of_a_screenshot_holds_its_pixels():
    rgb = bytes(range(256)) * 36  # 64 x 48 pixels of 3 bytes
    assert imagemagick_reads(png_bytes(64, 48, rgb), "png") == (64, 48, rgb)


def test_bar_length_is_the_launchers_arithmetic():
    # The lengths the unit tests of the launcher's BarWidth expect, and 10 % and 20 %, which the
    # whole-program tests look for.
    progress = (0, 1, 10, 20, 33, 50, 99, 100)
    assert [bar_length(p) for p in progress] == [0, 3, 39, 78, 129, 196, 388, 392]


def test_the_ftp_server_names_what_was_listed_and_sent(ftp_server):
    # What the whole-program tests learn of the launcher's FTP traffic.
    server = ftp_server()
    folder = server.root / "Upgrader"
    folder.mkdir()
    (folder / "Data.bin").write_bytes(b"x")

    with ftplib.FTP() as client:
        client.connect(server.host, server.port, timeout=PROCESS_TIMEOUT)
        client.login()
        client.retrlines("LIST /Upgrader", lambda line: None)
        client.retrbinary("RETR /Upgrader/Data.bin", lambda data: None)
        client.nlst("/Upgrader")

    assert server.listed() == ["/Upgrader", "/Upgrader"]
    wait_until(lambda: server.retrieved() == ["Data.bin"], PROCESS_TIMEOUT, "the server's RETR log line")
