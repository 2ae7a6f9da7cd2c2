#!/usr/bin/python3
"""A pyftpdlib FTP server on 127.0.0.1 for the launcher's tests.

    ftpserver.py serve --root DIR [--port N] [--port-file F] [--user NAME:PASSWORD]... [--faults]
        Serves DIR in the foreground: anonymous read-only, plus each --user (read-only too) and each
        --writer NAME:PASSWORD, who may also upload, rename and delete (a maker's upload account).
    ftpserver.py start --state DIR [same options, --root defaults to STATE/root]
        Starts `serve` in the background for a CTest fixture and returns once it listens. The state
        folder receives: root/ (the served folder), port, pid, events, server.log.
    ftpserver.py stop --state DIR
        Ends the server that `start` left running.

--events FILE appends "login NAME" and "disconnect NAME" lines, so a test can see sessions end, and a
"list PATH" line for every folder listing asked for (LIST, NLST or MLSD).

--faults makes the server misbehave on purpose for files and folders named so (letter case ignored,
so that a test can also choose where a file falls in a byte-sorted list: "Slow-x" before "Upgrader.exe"):
    dots-*           folder: its listing also has "." and ".." entries, like `ls -a`
    listed-larger-*  file: listed LISTED_EXTRA bytes larger than it is
    drop-*           file: after half of it, data and control connections are reset
    slow-*           file: sent at SLOW_BYTES_PER_SECOND
    raw-names-*      folder: a file "hex~<hex digits>" in it is listed under the name those bytes
                     spell (UTF-8), which a Windows test cannot create itself ("CON", "a<b")

--stall MODE makes the whole server misbehave in one way, as servers that keep a client waiting do:
    connect          nothing answers: the port listens, but its queue is full, so a connect is
                     never completed (a port that drops SYNs would need root; a full queue on
                     loopback has the same effect: the kernel drops the SYN and the client retries)
    user-silence     the banner, then no reply to USER
    user-lines       after USER, a "331-" continuation line every STALL_LINE_SECONDS, never the end
    manifest-half    the head files (Upgrade.*) sent half, then nothing, the connection left open
    package-stall    a package file (any other): its first STALL_FIRST_BYTES, then nothing
    package-trickle  a package file: one byte every STALL_LINE_SECONDS
    no-226           every file sent, the final "226" never sent
    floor            every file sent at FLOOR_BYTES_PER_SECOND, a rate just above the launcher's floor,
                     for the first FLOOR_SECONDS of the server's life, then at full speed: long
                     enough for the launcher's rate window to have judged it, without sending a
                     whole upgrader at that rate
    cut-60           the first package file fetched from its start: after 60 % of it, both
                     connections are reset; everything else (a REST continuing it) is sent whole
Every REST a client sends is written to --events as "rest OFFSET".

The server also stops by itself after --max-seconds, so a killed test run leaves nothing behind.
"""

import argparse
import os
import signal
import socket
import struct
import subprocess
import sys
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler, FileProducer, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer

LISTED_EXTRA = 1000
SLOW_BYTES_PER_SECOND = 32 * 1024
SLOW_PIECE = 4096
STALL_MODES = ("connect", "user-silence", "user-lines", "manifest-half", "package-stall", "package-trickle",
               "no-226", "floor", "cut-60")
STALL_LINE_SECONDS = 20
STALL_FIRST_BYTES = 1000
FLOOR_BYTES_PER_SECOND = 1536
FLOOR_SECONDS = 75
HEAD_FILE_PREFIX = "upgrade."
READ_ONLY_PERMS = "elr"
WRITER_PERMS = "elradfmw"


def _fault_name(path, prefix):
    return os.path.basename(path.rstrip("/")).lower().startswith(prefix)


RAW_NAME_PREFIX = "hex~"


def _raw_listed_name(name):
    if not name.startswith(RAW_NAME_PREFIX):
        return name
    return bytes.fromhex(name[len(RAW_NAME_PREFIX):]).decode("utf-8", "surrogateescape")


class FaultyFS(AbstractedFS):
    """Lists some entries differently from what is on disk."""

    def listdir(self, path):
        names = super().listdir(path)
        if _fault_name(path, "dots-"):
            names = [".", ".."] + list(names)
        if _fault_name(path, "raw-names-"):
            names = [_raw_listed_name(name) for name in names]
        return names

    def _on_disk(self, path):
        """The file behind a name that a raw-names-* folder lists."""
        folder, name = os.path.split(path)
        if _fault_name(folder, "raw-names-") and not name.startswith(RAW_NAME_PREFIX):
            encoded = os.path.join(folder, RAW_NAME_PREFIX + name.encode("utf-8", "surrogateescape").hex())
            if os.path.lexists(encoded):
                return encoded
        return path

    def _grow(self, path, st):
        if not _fault_name(path, "listed-larger-"):
            return st
        fields = list(st)
        fields[6] = st.st_size + LISTED_EXTRA  # st_size
        return os.stat_result(fields)

    def stat(self, path):
        return self._grow(path, super().stat(self._on_disk(path)))

    def lstat(self, path):
        return self._grow(path, super().lstat(self._on_disk(path)))


class DroppingProducer(FileProducer):
    """Sends the first half of a file, then resets both connections of the session."""

    def __init__(self, file, type, handler, size, share=0.5):
        super().__init__(file, type)
        self.handler = handler
        self.remaining_before_drop = int(size * share)

    def more(self):
        if self.remaining_before_drop > 0:
            data = self.file.read(min(self.buffer_size, self.remaining_before_drop))
            self.remaining_before_drop -= len(data)
            if data:
                return data
        # A zero linger time turns close() into a reset: the client sees a broken connection,
        # not an orderly end of file.
        linger = struct.pack("ii", 1, 0)
        for channel in (self.handler.data_channel, self.handler):
            if channel is not None and channel.socket is not None:
                try:
                    channel.socket.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
                except OSError:
                    pass
        self.handler.close()
        return b""


class Pacer:
    """Lets `first` bytes of a file go, then `piece` bytes every `interval` seconds (interval None:
    none more, the data connection left open and silent)."""

    def __init__(self, first, piece=0, interval=None, until=None):
        self.allowance, self.piece, self.interval, self.until = first, piece, interval, until

    def take(self, wanted):
        granted = min(wanted, self.allowance)
        self.allowance -= granted
        return granted

    def pause_if_spent(self, dtp):
        # As ThrottledDTPHandler sleeps: the channel leaves the loop, so nothing more is written
        # (and the producer not asked) until it comes back, if ever.
        if self.allowance > 0:
            return
        if self.until is not None and time.monotonic() >= self.until:
            self.allowance = 1 << 62
            return
        dtp.del_channel()
        if self.interval is not None:
            def resume():
                self.allowance = self.piece
                dtp.add_channel(events=dtp.ioloop.WRITE)
            dtp.ioloop.call_later(self.interval, resume, _errback=dtp.handle_error)


class PacedProducer(FileProducer):
    def __init__(self, file, type, pacer):
        super().__init__(file, type)
        self.pacer = pacer

    def more(self):
        return self.file.read(self.pacer.take(self.buffer_size))


class SlowProducer(FileProducer):
    buffer_size = SLOW_PIECE


class FaultyDTPHandler(ThrottledDTPHandler):
    """Throttles only the transfers of slow-* files."""

    @property
    def write_limit(self):
        file_obj = getattr(self, "file_obj", None)
        name = getattr(file_obj, "name", "") or ""
        return SLOW_BYTES_PER_SECOND if _fault_name(str(name), "slow-") else 0

    def send(self, data):
        sent = super().send(data)
        pacer = getattr(self.cmd_channel, "pacer", None)
        if pacer is not None:
            pacer.pause_if_spent(self)
        return sent


class TestFTPHandler(FTPHandler):
    events_path = None
    faults = False
    stall = None
    stall_began = 0.0
    cut_done = False
    pacer = None
    _line_timer = None

    def _event(self, text):
        if self.events_path:
            with open(self.events_path, "a", encoding="utf-8") as events:
                events.write(text + "\n")

    logged_in_as = None

    def on_login(self, username):
        self.logged_in_as = username
        self._event("login " + username)

    def _listing(self, path):
        self._event("list " + self.fs.fs2ftp(path))

    def ftp_LIST(self, path):
        self._listing(path)
        return super().ftp_LIST(path)

    def ftp_NLST(self, path):
        self._listing(path)
        return super().ftp_NLST(path)

    def ftp_MLSD(self, path):
        self._listing(path)
        return super().ftp_MLSD(path)

    def respond(self, resp, logfun=None):
        if self.stall == "no-226" and resp.startswith("226"):
            return None
        return super().respond(resp, logfun) if logfun else super().respond(resp)

    def ftp_USER(self, line):
        if self.stall == "user-silence":
            return None
        if self.stall == "user-lines":
            def one_more_line():
                self.push("331-Still checking the user name.\r\n")
            one_more_line()
            self._line_timer = self.ioloop.call_every(STALL_LINE_SECONDS, one_more_line)
            return None
        return super().ftp_USER(line)

    def ftp_REST(self, line):
        self._event("rest " + line)
        return super().ftp_REST(line)

    def _stalled_producer(self, file):
        """The producer a --stall mode sends `file` with, or None to send it as usual."""
        head = os.path.basename(file).lower().startswith(HEAD_FILE_PREFIX)
        pacer = None
        if self.stall == "manifest-half" and head:
            pacer = Pacer(os.path.getsize(file) // 2)
        elif self.stall == "package-stall" and not head:
            pacer = Pacer(STALL_FIRST_BYTES)
        elif self.stall == "package-trickle" and not head:
            pacer = Pacer(1, 1, STALL_LINE_SECONDS)
        elif self.stall == "floor":
            pacer = Pacer(FLOOR_BYTES_PER_SECOND, FLOOR_BYTES_PER_SECOND, 1, self.stall_began + FLOOR_SECONDS)
        elif self.stall == "cut-60" and not head and not self._restart_position and not self.cut_done:
            type(self).cut_done = True
            size = os.path.getsize(file)
            return lambda fd: DroppingProducer(fd, self._current_type, self, size, 0.6)
        if pacer is None:
            return None
        self.pacer = pacer
        return lambda fd: PacedProducer(fd, self._current_type, pacer)

    def on_disconnect(self):
        if self._line_timer is not None:
            self._line_timer.cancel()
        # Runs however the session ends (QUIT, reset, closed socket), unlike on_logout; QUIT has
        # already forgotten the user name by then, hence logged_in_as. "-": never logged in.
        self._event("disconnect " + (self.logged_in_as or "-"))

    def ftp_RETR(self, file):
        self.pacer = None
        stalled = self._stalled_producer(file) if self.stall else None
        if stalled is not None:
            return self._send_with(stalled, file)
        if not self.faults or self._restart_position:
            return super().ftp_RETR(file)
        if _fault_name(file, "drop-"):
            producer_factory = lambda fd: DroppingProducer(  # noqa: E731
                fd, self._current_type, self, os.path.getsize(file))
        elif _fault_name(file, "slow-"):
            producer_factory = lambda fd: SlowProducer(fd, self._current_type)  # noqa: E731
        else:
            return super().ftp_RETR(file)
        return self._send_with(producer_factory, file)

    def _send_with(self, producer_factory, file):
        try:
            fd = self.run_as_current_user(self.fs.open, file, "rb")
        except OSError as err:
            self.respond("550 %s." % err.strerror)
            return None
        if self._restart_position:
            fd.seek(self._restart_position)
            self._restart_position = 0
        self.push_dtp_data(producer_factory(fd), isproducer=True, file=fd, cmd="RETR")
        return file


def make_server(root, port, users, events_path, faults, writers=(), stall=None, host="127.0.0.1"):
    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(root, perm=READ_ONLY_PERMS)
    for name, password in users:
        authorizer.add_user(name, password, root, perm=READ_ONLY_PERMS)
    for name, password in writers:
        authorizer.add_user(name, password, root, perm=WRITER_PERMS)

    handler = type("Handler", (TestFTPHandler,), {})
    handler.authorizer = authorizer
    handler.events_path = events_path
    handler.faults = faults
    handler.stall = stall
    handler.stall_began = time.monotonic()
    handler.auth_failed_timeout = 0.1  # a wrong password is a test case, not an attack
    handler.permit_foreign_addresses = False
    if faults or stall:
        handler.abstracted_fs = FaultyFS
        handler.dtp_handler = FaultyDTPHandler
        handler.use_sendfile = False
    server = FTPServer((host, port), handler)
    server.max_cons = 64
    return server


def _parse_user(text):
    name, sep, password = text.partition(":")
    if not sep or not name:
        raise argparse.ArgumentTypeError("expected NAME:PASSWORD, got %r" % text)
    return name, password


def _write_atomically(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def _exit_on_signal(signum, frame):
    raise SystemExit(0)


def serve_full_queue(args):
    """A port whose listen queue is full, so that no further connect completes."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(0)
    port = listener.getsockname()[1]
    # Never accepted: connects complete until the queue is full, and the next one hangs.
    fillers = []
    while True:
        filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        filler.settimeout(0.5)
        try:
            filler.connect(("127.0.0.1", port))
        except (socket.timeout, OSError):
            filler.close()
            break
        fillers.append(filler)
    if args.port_file:
        _write_atomically(args.port_file, "%d\n" % port)
    signal.signal(signal.SIGTERM, _exit_on_signal)
    try:
        time.sleep(args.max_seconds)
    except (SystemExit, KeyboardInterrupt):
        pass
    for filler in fillers:
        filler.close()
    listener.close()
    return 0


def serve(args):
    os.makedirs(args.root, exist_ok=True)
    if args.stall == "connect":
        return serve_full_queue(args)
    server = make_server(args.root, args.port, args.user, args.events, args.faults, args.writer, args.stall,
                         getattr(args, "host", "127.0.0.1"))
    signal.signal(signal.SIGTERM, _exit_on_signal)
    server.ioloop.call_later(args.max_seconds, server.close_all)
    if args.port_file:
        _write_atomically(args.port_file, "%d\n" % server.address[1])
    # Returns on SIGTERM/SIGINT or once close_all has run, with every session closed.
    server.serve_forever(handle_exit=True)
    return 0


def _state_paths(state):
    return {name: os.path.join(state, name)
            for name in ("root", "port", "pid", "events", "server.log")}


def start(args):
    paths = _state_paths(args.state)
    os.makedirs(args.state, exist_ok=True)
    stop(args)  # a server left over from an interrupted run
    for name in ("port", "events"):
        if os.path.exists(paths[name]):
            os.remove(paths[name])
    root = args.root or paths["root"]
    os.makedirs(root, exist_ok=True)
    command = [sys.executable, os.path.abspath(__file__), "serve", "--root", root,
               "--port", str(args.port), "--port-file", paths["port"], "--events", paths["events"],
               "--max-seconds", str(args.max_seconds)]
    for name, password in args.user:
        command += ["--user", "%s:%s" % (name, password)]
    for name, password in args.writer:
        command += ["--writer", "%s:%s" % (name, password)]
    if args.faults:
        command.append("--faults")
    if args.stall:
        command += ["--stall", args.stall]
    # Output goes to a file: CTest waits for the pipes of a fixture test to close.
    with open(paths["server.log"], "ab") as log:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                   start_new_session=True)
    _write_atomically(paths["pid"], "%d\n" % process.pid)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if os.path.exists(paths["port"]):
            with open(paths["port"], encoding="utf-8") as f:
                print("FTP server on 127.0.0.1:%s serving %s" % (f.read().strip(), root))
            return 0
        if process.poll() is not None:
            break
        time.sleep(0.05)
    print("FTP server did not start; see " + paths["server.log"], file=sys.stderr)
    stop(args)
    return 1


def _alive(pid):
    """True while the process exists and is not a zombie waiting to be reaped."""
    try:
        with open("/proc/%d/stat" % pid, encoding="utf-8") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def _is_our_server(pid):
    # A pid file left from an earlier boot may name an unrelated process by now.
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return os.path.basename(__file__).encode() in f.read()
    except OSError:
        return False


def stop(args):
    pid_path = _state_paths(args.state)["pid"]
    try:
        with open(pid_path, encoding="utf-8") as f:
            pid = int(f.read().strip())
    except (OSError, ValueError):
        return 0
    if _is_our_server(pid):
        try:
            os.killpg(pid, signal.SIGTERM)
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and _alive(pid):
                time.sleep(0.05)
            if _alive(pid):
                os.killpg(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    os.remove(pid_path)
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    for name in ("serve", "start"):
        p = commands.add_parser(name)
        p.add_argument("--root", required=(name == "serve"))
        p.add_argument("--port", type=int, default=0)
        p.add_argument("--user", type=_parse_user, action="append", default=[])
        p.add_argument("--writer", type=_parse_user, action="append", default=[])
        p.add_argument("--faults", action="store_true")
        p.add_argument("--stall", choices=STALL_MODES)
        p.add_argument("--max-seconds", type=float, default=1800)
        if name == "serve":
            # Another loopback address, for tests that need several servers told apart by address.
            p.add_argument("--host", default="127.0.0.1")
            p.add_argument("--port-file")
            p.add_argument("--events")
        else:
            p.add_argument("--state", required=True)
    p = commands.add_parser("stop")
    p.add_argument("--state", required=True)
    args = parser.parse_args(argv)
    return {"serve": serve, "start": start, "stop": stop}[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
