#!/usr/bin/env python3
"""Writes the seed inputs under fuzz/corpus/<target>/ from the cases of the unit tests.

Each seed is written in the input layout its target describes at the top of fuzz_<target>.cpp. Files
this script does not name are left alone: crash inputs found later are committed beside these.
"""
import bz2
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def write(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# --- manifest (wire/manifest_test.cpp) -------------------------------------------------------
HASH_A = "a" * 64
HASH_B = "0123456789abcdef" * 4


def file_line(name, size="10", digest=HASH_A):
    return f"file {size} {digest} {name}\n"


def with_files(lines, version="7"):
    return f"mivora-upgrade-manifest 1\nversion {version}\n{lines}"


UPGRADER = file_line("Upgrader.exe")
manifests = {
    "valid": with_files(file_line("Data_file.bin", "0") + file_line("Upgrader.exe", "123456", HASH_B)
                        + file_line("readme.txt")),
    "extremes-low": with_files(file_line("Upgrader.exe", "0"), "0"),
    "extremes-high": with_files(file_line("Upgrader.exe", "4294967295"), "65535"),
    "upgrader-capitals": with_files(file_line("UPGRADER.EXE")),
    "odd-names": with_files(file_line("Upgrader.exe") + file_line("a.b..c~!#$%&'()+,;=@[]^_`{}.dat", "0")),
    "header-only": "mivora-upgrade-manifest 1\n",
    "crlf": "mivora-upgrade-manifest 1\r\nversion 7\r\n" + UPGRADER,
    "no-final-lf": with_files("file 10 " + HASH_A + " Upgrader.exe"),
    "trailing-empty-line": with_files(UPGRADER) + "\n",
    "version-leading-zero": with_files(UPGRADER, "07"),
    "version-above-16-bits": with_files(UPGRADER, "65536"),
    "size-2-64": with_files(file_line("Upgrader.exe", "18446744073709551616")),
    "size-4-gib": with_files(file_line("Upgrader.exe", "4294967296")),
    "hash-capitals": with_files(file_line("Upgrader.exe", "10", "A" * 64)),
    "name-dot-dot": with_files(file_line("..") + UPGRADER),
    "name-backslash": with_files(file_line("..\\Launcher.exe") + UPGRADER),
    "name-stream": with_files(UPGRADER + file_line("a.txt:Zone.Identifier")),
    "name-del": with_files(UPGRADER + file_line("a\x7f")),
    "name-blank": with_files(file_line("Data file.bin") + UPGRADER),
    "name-trailing-dot": with_files(file_line("Upgrader.exe.")),
    "device-name": with_files(file_line("LPT1.dll") + UPGRADER),
    "manifest-listed": with_files(UPGRADER + file_line("upgrade.manifest")),
    "duplicate": with_files(UPGRADER + UPGRADER),
    "unsorted": with_files(UPGRADER + file_line("A.dll")),
    "case-twins": with_files(file_line("A.dll") + UPGRADER + file_line("a.dll")),
    "no-upgrader": with_files(file_line("Setup.exe")),
}
for name, text in manifests.items():
    write("manifest", name, text)

# --- packet (wire/packet_test.cpp) -------------------------------------------------------------
# The first 32 bytes are the frame; the zeros after it are the launcher's state and the field values.


def frame(lead, last=None):
    p = bytearray(32)
    p[: len(lead)] = bytes(lead)
    if last is not None:
        p[31] = last
    return p


def sealed(p):
    p = bytearray(p)
    p[31] = sum(p[1:31]) % 256
    return p


def reply(command, fields=()):
    p = frame([0xA8, command, 0x1C])
    for at, value in fields:
        p[at] = value
    return sealed(p)


TAIL = bytes(64)
negative = reply(0x61)
negative[2] = 0x80
negative = sealed(negative)
length29 = reply(0x61)
length29[2] = 29
length29 = sealed(length29)
packets = {
    "register-worked": frame([0xA0, 0x40, 0x1C, 0x10, 0x01, 0x00, 0x00, 0x03, 0x0A, 0x12, 0x34, 0x56, 0x78], 0x8E),
    "poll-worked": frame([0xA0, 0x50, 0x1C, 0x10], 0x7C),
    "ack-worked": frame([0xA8, 0x61, 0x1C], 0x7D),
    "length-5": frame([0xA8, 0x61, 0x05, 0, 0, 0, 0, 0, 0x66]),
    "length-0": frame([0xA8, 0x61, 0x00, 0x61]),
    "length-29": length29,
    "length-negative": negative,
    "sum-wraps-to-0": frame([0xA8, 0x61, 0x1C, 0x83]),
    "uid-worked": frame([0xA8, 0x41, 0x1C, 0x01, 0x00, 0x00, 0x30, 0x39], 0xC7),
    "uid-not-granted": reply(0x41, [(7, 9)]),
    "update-worked": sealed(frame([0xA8, 0x51, 0x1C, 0x00, 0x10, 0xC0, 0xA8, 0x00, 0x01, 0x00, 0x15, 0, 0, 0, 0, 0,
                                   0x00, 0x02, 0x00, 0x05])),
    "update-mode-0": reply(0x51, [(19, 8)]),
    "unknown-command": reply(0x42),
}
for name, p in packets.items():
    write("packet", name, bytes(p) + TAIL)

# --- request (server/core/request_handling_test.cpp) ------------------------------------------------


def release(product, upgrade, example, mode, address, port):
    return bytes([product]) + struct.pack(">HHB4BH", upgrade, example, mode, *address, port)


def register(product, version=(1, 0, 0, 1), os_code=6, serial=0x12345678):
    return sealed(frame([0xA0, 0x40, 0x1C, product, *version, os_code, *struct.pack(">I", serial)]))


def poll(product, version=(1, 0, 0, 1), uid=(0, 0, 0, 9), example=1, upgrade=2, outcome=(0, 0)):
    return sealed(frame([0xA0, 0x50, 0x1C, product, *version, *uid, *struct.pack(">HHBH", example, upgrade, *outcome)]))


def request(p, flags=0, installed=0):
    return bytes([flags]) + bytes(p) + struct.pack(">I", installed)


def changed(p, at, value, reseal):
    p = bytearray(p)
    p[at] = value
    return sealed(p) if reseal else p


PUBLISHED = bytes([1]) + release(16, 0x0203, 0x0105, 0x10, (192, 0, 2, 7), 2121)
# The store's numbering, then the fleet key: none (0), or epoch 1 with every byte 0x42.
NO_KEY = bytes([0])
AFTER_76 = bytes([0]) + struct.pack(">I", 76) + NO_KEY
KEYED_AFTER_76 = bytes([0]) + struct.pack(">I", 76) + bytes([1, 0x42])
requests = {
    "each-kind": PUBLISHED + AFTER_76 + b"".join([
        request(register(16)), request(register(99)), request(poll(16)), request(poll(99)),
        request(changed(poll(16), 0, 0xA8, True)), request(changed(register(16), 2, 27, True)),
        request(changed(register(16), 31, register(16)[31] ^ 1, False)), request(changed(poll(16), 20, 1, False)),
        request(changed(poll(16), 1, 0x51, True)), request(bytes(32)),
    ]),
    "used-up": PUBLISHED + bytes([0]) + struct.pack(">I", 0xFFFFFFFE) + NO_KEY + request(register(16)) * 3,
    "start-at-0": bytes([0, 1]) + struct.pack(">I", 0) + NO_KEY + request(register(16)) * 2,
    "mode-0-up-to-date": bytes([2]) + release(16, 7, 1, 0, (10, 0, 0, 1), 21) + release(17, 0, 0, 0, (0, 0, 0, 0), 1)
    + AFTER_76 + request(poll(16), 0, 7) + request(poll(16), 0, 6) + request(poll(17), 0, 0),
}
# A release at 30 % with tester 9 and a fallback to upgrade 3; polls from the tester, from
# installations in and outside the rollout, and without an identifier.
ROLLED_OUT = (bytes([0x81]) + release(16, 5, 1, 0x10, (192, 0, 2, 7), 21) + bytes([30]) + struct.pack(">I", 9)
              + bytes([1]) + struct.pack(">HHB4BH", 3, 1, 0, 192, 0, 2, 9, 21))
requests["rollout"] = ROLLED_OUT + AFTER_76 + b"".join(
    request(poll(16, uid=tuple(struct.pack(">I", uid)))) for uid in (9, 1, 2, 3, 4, 5, 6, 7, 8, 0))
# Outcome reports: each known code about the release, one about the fallback, one about a version never
# offered, an unknown code, and one from an unpublished product.
requests["outcomes"] = ROLLED_OUT + AFTER_76 + b"".join(
    request(poll(16, uid=(0, 0, 0, uid % 10), outcome=outcome)) for uid, outcome in enumerate(
        [(code, 5) for code in range(1, 10)] + [(7, 3), (5, 4), (200, 5), (1, 5)])) + request(
    poll(17, outcome=(2, 1)))
# With a fleet key: registers handed their secret, polls marked (flag 4), marked with one bit off (flags
# 4 and 8), unmarked, and from identifier 0.
requests["marked"] = ROLLED_OUT + KEYED_AFTER_76 + b"".join([
    request(register(16)), request(poll(16, uid=(0, 0, 0, 9), outcome=(7, 5)), 4 | 1),
    request(poll(16, uid=(0, 0, 0, 9), outcome=(7, 5)), 4 | 8 | 1), request(poll(16, uid=(0, 0, 0, 9), outcome=(7, 5))),
    request(poll(16, uid=(0, 0, 0, 0), outcome=(7, 5)), 4 | 1),
])
for name, data in requests.items():
    write("request", name, data)

# --- server config (server/cmd/server_config_test.cpp and the example config) --------------------
configs = {
    "every-setting": """{
    // listen on loopback only
    "listen_address": "127.0.0.1",
    "listen_port": 53001,
    "database": "/tmp/grants.sqlite3",
    "request_deadline_ms": 1500,
    "releases": [
      {"product": 16, "upgrade_version": 515, "example_version": 7, "update_mode": 16,
       "ftp_address": "192.0.2.10", "ftp_port": 2121},
      {"product": 17, "upgrade_version": 1, "ftp_address": "10.0.0.1"}
    ]
  }""",
    "empty-object": "{}",
    "empty": "",
    "broken-list": "{\"releases\": [}",
    "list": "[]",
    "misspelt-key": '{"listen_prot": 1}',
    "port-70000": '{"listen_port": 70000}',
    "port-negative": '{"listen_port": -1}',
    "port-string": '{"listen_port": "53000"}',
    "address-empty": '{"listen_address": ""}',
    "deadline-0": '{"request_deadline_ms": 0}',
    "releases-object": '{"releases": {}}',
    "release-number": '{"releases": [7]}',
    "product-missing": '{"releases": [{"upgrade_version": 1, "ftp_address": "10.0.0.1"}]}',
    "product-256": '{"releases": [{"product": 256, "upgrade_version": 1, "ftp_address": "10.0.0.1"}]}',
    "version-fraction": '{"releases": [{"product": 16, "upgrade_version": 1.5, "ftp_address": "10.0.0.1"}]}',
    "host-name": '{"releases": [{"product": 16, "upgrade_version": 1, "ftp_address": "ftp.example.com"}]}',
    "ftp-port-0": '{"releases": [{"product": 16, "upgrade_version": 1, "ftp_address": "10.0.0.1", "ftp_port": 0}]}',
    "product-twice": '{"releases": [{"product": 16, "upgrade_version": 1, "ftp_address": "10.0.0.1"},'
                     ' {"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1"}]}',
    "key-twice": '{"releases": [{"product": 16, "upgrade_version": 2, "ftp_address": "10.0.0.1",'
                 ' "rollout_percent": 5, "rollout_percent": 100}]}',
    "releases-twice": '{"releases": [{"product": 16, "upgrade_version": 1, "ftp_address": "10.0.0.1"}],'
                      ' "releases": []}',
}
for name, text in configs.items():
    write("server_config", name, text)
with open(os.path.join(os.path.dirname(ROOT), "..", "server", "mivora-updated.example.json"), "rb") as f:
    write("server_config", "example", f.read())

# --- admin request heads (server/core/admin_request_test.cpp) ----------------------------------
heads = {
    "get-metrics": "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n",
    "query": "GET /?a=<b> HTTP/1.0\r\n\r\n",
    "bare-newlines": "GET / HTTP/1.1\n\n",
    "post": "POST / HTTP/1.1\r\n\r\n",
    "unfinished": "GET / HTTP/1.1\r\nHost: x\r\n",
    "no-version": "GET /\r\n\r\n",
    "http2-preface": "PRI * HTTP/2.0\r\n\r\n",
    "absolute-target": "GET http://x/ HTTP/1.1\r\n\r\n",
    "control-byte": "GET /\x01 HTTP/1.1\r\n\r\n",
    "two-blank-lines": "GET /a HTTP/1.1\n\nGET /b HTTP/1.1\r\n\r\n",
    "too-long": "GET /" + "a" * 8192,
}
for name, text in heads.items():
    write("admin_request", name, text)

# --- PROXY v2 headers before a request (server/core/proxy_header_test.cpp) -----------------------
SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"
REQUEST = bytes([0xA0, 0x50, 28, 16]) + bytes(28)


def proxy_header(version_command, family, rest):
    return SIGNATURE + bytes([version_command, family]) + len(rest).to_bytes(2, "big") + rest


IPV4 = bytes([10, 1, 2, 3, 192, 0, 2, 1, 0x9C, 0x40, 0xCF, 0x08])
IPV6 = bytes([0x20, 0x01, 0x0d, 0xb8] + [0] * 11 + [7] + [0x20, 0x01, 0x0d, 0xb8] + [0] * 11 + [1]) + b"\x01\xbb\xcf\x08"
proxies = {
    "ipv4": proxy_header(0x21, 0x11, IPV4) + REQUEST,
    "ipv4-tlv": proxy_header(0x21, 0x11, IPV4 + b"\x04\x00\x02\xab\xcd") + REQUEST,
    "ipv6": proxy_header(0x21, 0x21, IPV6) + REQUEST,
    "local": proxy_header(0x20, 0x00, b"") + REQUEST,
    "unix": proxy_header(0x21, 0x31, bytes(216)),
    "cut": proxy_header(0x21, 0x11, IPV4)[:20],
    "request-only": REQUEST,
}
for name, data in proxies.items():
    write("proxy_header", name, data)

# --- settings (update/settings_text_test.cpp) -------------------------------------------------
settings = ["1.2.3.4", "1.2", "1.2.3.4.5", "300.1.1.1", "0.0.0", "1..3", "a.b.7.x", " 9 . 8",
            "100.200.255.254", "12", "3.5", "-1", "  +7x", "x7", "1234567890", "99999999999", "-2147483647",
            "-2147483648", "\t\n\x0b\x0c\r 42"]
for i, text in enumerate(settings):
    write("settings", f"table-{i:02d}", text)
# A blank outside ASCII as one escaped UTF-16 unit (U+3000), then a number.
write("settings", "wide-blank", b"\xff\x30\x00" + b"-17")

# --- certificate (wire/certificate_test.cpp) ------------------------------------------------
KEY_HEX = "30820122300d06092a864886f70d01010105000382010f00"


def certificate_body(product="MIVORA", serial="2", not_before="2026-01-01T00:00:00Z",
                     not_after="2026-04-01T00:00:00Z", key=KEY_HEX):
    return (f"mivora-release-certificate 1\nproduct {product}\nserial {serial}\nnot-before {not_before}\n"
            f"not-after {not_after}\nkey {key}\n")


def root_signature(hex_digits):
    return f"root-signature {hex_digits}\n"


SIG_A = "a" * 768
SIG_B = "0" * 766 + "0b"
certificates = {
    "valid": certificate_body() + root_signature(SIG_B) + root_signature(SIG_A),
    "one-signature": certificate_body() + root_signature(SIG_A),
    "no-signature": certificate_body(),
    "unsorted": certificate_body() + root_signature(SIG_A) + root_signature(SIG_B),
    "twice": certificate_body() + root_signature(SIG_A) + root_signature(SIG_A),
    "leap-day": certificate_body(not_before="2024-02-29T23:59:59Z", not_after="9999-12-31T23:59:59Z")
                + root_signature(SIG_A),
    "backwards": certificate_body(not_before="2026-04-01T00:00:00Z", not_after="2026-01-01T00:00:00Z")
                 + root_signature(SIG_A),
    "serial-leading-zero": certificate_body(serial="02") + root_signature(SIG_A),
    "largest-serial": certificate_body(serial="4294967295") + root_signature(SIG_A),
    "format-2": certificate_body().replace("certificate 1", "certificate 2") + root_signature(SIG_A),
}
for name, text in certificates.items():
    write("certificate", name, text)


# --- listed names (ftp/transfer_plan_test.cpp, wire/manifest_test.cpp) ------------------------
names = ["Upgrader.exe", "Data file.bin", "..data", "\xdcn\xefcode.txt", ".", "..", "..\\evil.exe", "../evil.exe",
         "sub/file", "C:evil.exe", "file.txt:stream", "tab\there", "\\\\server\\share", "...a", "con1.txt",
         "~$a[1]{2}+=,;'!#%&@^`", "x" * 255]
for i, name in enumerate(names):
    write("listed_name", f"name-{i:02d}", name)
# Listed sizes from the copy-plan table, as the first eight bytes.
for size in [0, 99, 100, 199, 200, 10050, (1 << 32) + 1000, 0xFFFFFFFF]:
    write("listed_name", f"size-{size}", struct.pack(">Q", size))

# --- region scan (app/region_scan_test.cpp) ---------------------------------------------------
# Pixel bytes: 0 key, 1 key at green 16, 2 opaque at green 17, 3 and 4 one off in blue or red,
# 5 black.


def image(width, height, pad, pixels, bits=False):
    return bytes([width, height, pad, 1 if bits else 0]) + bytes(pixels)


K, O = 0, 5
regions = {
    "green-edge": image(3, 2, 0, [O, 1, O] + [O, 2, O]),
    "near-key": image(5, 1, 0, [3, 4, 2, 1, 0]),
    "runs": image(5, 1, 0, [K, O, O, K, O]),
    # Memory holds the bottom row first.
    "rows-bottom-up": image(3, 3, 0, [O, O, K] + [K, K, K] + [K, O, O]),
    "all-key": image(4, 3, 0, [K] * 12),
    "stride-5": image(1, 2, 1, [K, O]),
    "hundred-and-one-runs": image(201, 1, 0, [O if x % 2 == 0 else K for x in range(201)]),
    # 255 wide, 32 rows of alternating key and opaque pixels: about 4000 runs, three blocks.
    "three-blocks": image(255, 32, 0, [0x55] * (255 * 32 // 8 + 1), bits=True),
    "empty": image(0, 0, 0, []),
    "no-columns": image(0, 7, 3, []),
}
for name, data in regions.items():
    write("region_scan", name, data)

# --- delta index (wire/delta_index_test.cpp) ---------------------------------------------------
HASH_C = "c" * 64


def delta_line(target, base_hash, name, base_size="100", delta_size="10", delta_hash=HASH_C):
    return f"delta {target} {base_size} {base_hash} {delta_size} {delta_hash} {name}\n"


def with_deltas(lines, version="7"):
    return f"mivora-upgrade-deltas 1\nversion {version}\n{lines}"


LINE_A = delta_line("Game.dll", HASH_B, "Game.dll.0123456789abcdef.bsdiff")
LINE_B = delta_line("Game.dll", HASH_C, "Game.dll.cccccccccccccccc.bsdiff")
LINE_C = delta_line("Upgrader.exe", HASH_A, "Upgrader.exe.aaaaaaaaaaaaaaaa.bsdiff", "0", "4294967295")
delta_indexes = {
    "valid": with_deltas(LINE_A + LINE_B + LINE_C),
    "no-deltas": with_deltas("", "65535"),
    "header-only": "mivora-upgrade-deltas 1\n",
    "manifest-header": "mivora-upgrade-manifest 1\nversion 7\n",
    "no-final-lf": with_deltas(LINE_A)[:-1],
    "crlf": "mivora-upgrade-deltas 1\r\nversion 7\r\n",
    "five-fields": with_deltas(f"delta Game.dll 100 {HASH_B} 10 {HASH_C}\n"),
    "blank-in-name": with_deltas(delta_line("Game.dll", HASH_B, "a b")),
    "size-4-gib": with_deltas(delta_line("Game.dll", HASH_B, "d", "4294967296")),
    "hash-capitals": with_deltas(delta_line("Game.dll", "A" * 64, "d")),
    "device-name": with_deltas(delta_line("Game.dll", HASH_B, "LPT1.bsdiff")),
    "kept-name": with_deltas(delta_line("Game.dll", HASH_B, "upgrade.deltas.sig")),
    "out-of-order": with_deltas(LINE_B + LINE_A),
    "same-base-twice": with_deltas(LINE_A + delta_line("Game.dll", HASH_B, "other")),
    "name-twice": with_deltas(LINE_A + delta_line("Game.dll", HASH_C, "game.DLL.0123456789ABCDEF.bsdiff")),
}
for name, text in delta_indexes.items():
    write("delta_index", name, text)

# --- delta apply (delta/delta_apply_test.cpp): two bytes of base length, the base, the patch ------


def patch_number(value):
    magnitude = abs(value) | ((1 << 63) if value < 0 else 0)
    return struct.pack("<Q", magnitude)


def bsdiff_patch(triples, diff, extra, new_size):
    control = b"".join(patch_number(x) + patch_number(y) + patch_number(z) for x, y, z in triples)
    blocks = [bz2.compress(control, 9), bz2.compress(diff, 9), bz2.compress(extra, 9)]
    return (b"BSDIFF40" + patch_number(len(blocks[0])) + patch_number(len(blocks[1])) + patch_number(new_size)
            + b"".join(blocks))


def apply_input(base, patch):
    return struct.pack(">H", len(base)) + base + patch


BASE = bytes(range(64))
TEN = bytes([1] * 10)
applies = {
    "add-and-extra": apply_input(BASE, bsdiff_patch([(10, 10, 0)], TEN, TEN, 20)),
    "seek-back": apply_input(BASE, bsdiff_patch([(8, 0, -8), (8, 4, 30)], bytes(16), b"tail", 20)),
    "empty-base": apply_input(b"", bsdiff_patch([(0, 5, 0)], b"", b"hello", 5)),
    "empty-result": apply_input(BASE, bsdiff_patch([], b"", b"", 0)),
    "read-past-base": apply_input(BASE, bsdiff_patch([(10, 0, 60), (10, 0, 0)], bytes(20), b"", 20)),
    "extra-past-size": apply_input(BASE, bsdiff_patch([(10, 11, 0)], TEN, bytes(11), 20)),
    "more-triples": apply_input(BASE, bsdiff_patch([(10, 10, 0), (0, 0, 0)], TEN, TEN, 20)),
    "bad-magic": apply_input(BASE, b"BSDIFF41" + bytes(24)),
    "truncated": apply_input(BASE, bsdiff_patch([(10, 10, 0)], TEN, TEN, 20)[:-10]),
}
for name, data in applies.items():
    write("delta_apply", name, data)


# --- authenticode (wire/authenticode_test.cpp) -----------------------------------------------
# A small PE32 image whose certificate table holds a SignedData of the shape a signer writes, with
# an RSA key and a signature that are only bytes: the walk's every level is there to mutate.
def der(tag, content):
    size = len(content)
    if size < 0x80:
        head = bytes([size])
    else:
        octets = size.to_bytes((size.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(octets)]) + octets
    return bytes([tag]) + head + content


def oid(hex_octets):
    return der(0x06, bytes.fromhex(hex_octets))


SHA256 = der(0x30, oid("608648016503040201") + b"\x05\x00")
RSA = der(0x30, oid("2a864886f70d010101") + b"\x05\x00")
NAME = der(0x30, der(0x31, der(0x30, oid("550403") + der(0x0C, b"Mivora seed"))))
SERIAL = der(0x02, b"\x01\x23")
SPKI = der(0x30, RSA + der(0x03, b"\x00" + der(0x30, der(0x02, b"\x00" + bytes([0xC5] * 64)) + der(0x02, b"\x01\x00\x01"))))


def signed_data(image_digest, spki=SPKI, attributes_digest=None):
    indirect = der(0x30, oid("2b060104018237020104") + der(0x30, oid("2b06010401823702010f")))
    indirect += der(0x30, SHA256 + der(0x04, image_digest))
    indirect_sequence = der(0x30, indirect)
    attributes = der(0x30, oid("2a864886f70d010903") + der(0x31, oid("2b060104018237020104")))
    attributes += der(0x30, oid("2a864886f70d010904") + der(0x31, der(0x04, attributes_digest or bytes(32))))
    tbs = der(0x30, der(0xA0, der(0x02, b"\x02")) + SERIAL + SHA256 + NAME + der(0x30, b"") + NAME + spki)
    certificate = der(0x30, tbs + RSA + der(0x03, b"\x00" + bytes(64)))
    signer = der(0x30, der(0x02, b"\x01") + der(0x30, NAME + SERIAL) + SHA256 + der(0xA0, attributes) + RSA
                 + der(0x04, bytes([0x5A] * 64)))
    content = der(0x30, oid("2b060104018237020104") + der(0xA0, indirect_sequence))
    body = der(0x02, b"\x01") + der(0x31, SHA256) + content + der(0xA0, certificate) + der(0x31, signer)
    return der(0x30, oid("2a864886f70d010702") + der(0xA0, der(0x30, body)))


def pe_image(pe32_plus=False, table=None, trailing=b""):
    optional_size = 240 if pe32_plus else 224
    head = bytearray(0x200)
    head[0:2] = b"MZ"
    struct.pack_into("<I", head, 0x3C, 0x80)
    head[0x80:0x84] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", head, 0x84, 0x8664 if pe32_plus else 0x14C, 1, 0, 0, 0, optional_size, 0x102)
    optional = 0x98
    struct.pack_into("<H", head, optional, 0x20B if pe32_plus else 0x10B)
    count_at = optional + (108 if pe32_plus else 92)
    struct.pack_into("<I", head, count_at, 16)
    image = bytes(head) + b"\x90" * 0x200
    if table is not None:
        entry = bytes(table)
        win_certificate = struct.pack("<IHH", 8 + len(entry), 0x200, 2) + entry
        win_certificate += bytes(-len(win_certificate) % 8)
        image = bytearray(image)
        struct.pack_into("<II", image, count_at + 4 + 4 * 8, len(image), len(win_certificate))
        image = bytes(image) + win_certificate
    return image + trailing


write("authenticode", "unsigned-pe32", pe_image())
write("authenticode", "unsigned-pe32-plus", pe_image(pe32_plus=True))
write("authenticode", "signed-pe32", pe_image(table=signed_data(bytes(range(32)))))
write("authenticode", "signed-pe32-plus", pe_image(pe32_plus=True, table=signed_data(bytes(range(32)))))
write("authenticode", "ec-key", pe_image(table=signed_data(bytes(32), spki=der(0x30, der(0x30, oid("2a8648ce3d0201")) + der(0x03, b"\x00\x04")))))
write("authenticode", "trailing", pe_image(table=signed_data(bytes(32)), trailing=b"tail"))
write("authenticode", "dos-program", b"MZ" + bytes(0x40))
write("authenticode", "data", "version 7\n")
