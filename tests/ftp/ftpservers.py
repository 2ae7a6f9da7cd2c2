"""Start and stop FTP servers on 127.0.0.1 for tests: pyftpdlib and vsftpd.

Both serve one folder to anonymous users, read-only, in passive mode, on a free port:

    sys.path.insert(0, os.path.join(REPO, "tests", "ftp"))
    import ftpservers
    with ftpservers.start_vsftpd("/path/to/folder") as server:
        ... connect to server.host:server.port (anonymous, empty password) ...

    with ftpservers.start_pyftpdlib(folder, users=[("mivora", "secret")]) as server:
        ...

Each server runs as a child process in a session of its own; stop() (or leaving the `with`) ends
the whole process group, and anything still running when the interpreter exits is stopped too.
Needs Debian's python3-pyftpdlib and vsftpd.
"""

import atexit
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYFTPDLIB_SCRIPT = os.path.join(HERE, "ftpserver.py")
SYSTEM_PYTHON = "/usr/bin/python3"  # Debian's, which has pyftpdlib
VSFTPD = "/usr/sbin/vsftpd"
HOST = "127.0.0.1"

_running = set()


class FtpServerError(RuntimeError):
    pass


class FtpServer:
    """One running server. `root` is the served folder; `workdir` holds its config and log."""

    def __init__(self, kind, root, port, process, workdir, log_path, host=HOST):
        self.kind = kind
        self.host = host
        self.root = root
        self.port = port
        self.process = process
        self.workdir = workdir
        self.log_path = log_path
        _running.add(self)

    def url(self, path=""):
        return "ftp://%s:%d/%s" % (self.host, self.port, path.lstrip("/"))

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        if self not in _running:
            return
        _running.discard(self)
        _end_process_group(self.process)
        shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def __repr__(self):
        return "<%s FTP server on %s:%d serving %s>" % (self.kind, self.host, self.port, self.root)


def _end_process_group(process, grace=5.0):
    if process.poll() is None:
        try:
            os.killpg(process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            pass
    # Session children (vsftpd forks one per client) may outlive the parent: end the group.
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    if process.poll() is None:
        process.wait(timeout=grace)


@atexit.register
def _stop_all():
    for server in list(_running):
        server.stop()


def free_port(host=HOST):
    """A TCP port on `host` (127.0.0.1) that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def _wait_for_greeting(port, process, deadline, host=HOST):
    """Waits until the server answers with its 220 greeting; False if it died or never did."""
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        try:
            with socket.create_connection((host, port), timeout=1) as s:
                s.settimeout(2)
                if s.recv(64).startswith(b"220"):
                    s.sendall(b"QUIT\r\n")
                    return True
        except OSError:
            pass
        time.sleep(0.05)
    return False


def _spawn(command, log_path, cwd=None):
    with open(log_path, "ab") as log:
        return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                cwd=cwd, start_new_session=True)


def start_pyftpdlib(root, users=(), faults=False, events=None, timeout=20.0, writers=(), host=HOST):
    """pyftpdlib serving `root`: anonymous read-only, plus each (name, password) of `users`
    (read-only too) and of `writers` (who may upload and delete). `faults` and `events` are
    ftpserver.py's --faults and --events; `host` another loopback address to listen on."""
    root = os.path.abspath(root)
    workdir = tempfile.mkdtemp(prefix="mivora-pyftpdlib-")
    port_file = os.path.join(workdir, "port")
    log_path = os.path.join(workdir, "server.log")
    command = [SYSTEM_PYTHON, PYFTPDLIB_SCRIPT, "serve", "--root", root, "--port-file", port_file, "--host", host]
    for name, password in users:
        command += ["--user", "%s:%s" % (name, password)]
    for name, password in writers:
        command += ["--writer", "%s:%s" % (name, password)]
    if faults:
        command.append("--faults")
    if events:
        command += ["--events", events]
    process = _spawn(command, log_path)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and process.poll() is None:
        if os.path.exists(port_file):
            with open(port_file, encoding="utf-8") as f:
                port = int(f.read())
            server = FtpServer("pyftpdlib", root, port, process, workdir, log_path, host)
            if _wait_for_greeting(port, process, deadline, host):
                return server
            break
        time.sleep(0.05)
    log = open(log_path, encoding="utf-8", errors="replace").read()
    _end_process_group(process)
    shutil.rmtree(workdir, ignore_errors=True)
    raise FtpServerError("pyftpdlib did not start:\n" + log)


VSFTPD_CONFIG = """\
listen=YES
listen_ipv6=NO
listen_address={host}
listen_port={port}
background=NO
anonymous_enable=YES
anon_root={root}
no_anon_password=YES
local_enable=NO
write_enable=NO
anon_upload_enable=NO
anon_mkdir_write_enable=NO
anon_other_write_enable=NO
pasv_enable=YES
pasv_address={host}
pasv_addr_resolve=NO
port_enable=NO
connect_from_port_20=NO
secure_chroot_dir={empty}
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
dirmessage_enable=NO
hide_ids=YES
use_localtime=NO
xferlog_enable=YES
xferlog_std_format=NO
vsftpd_log_file={log}
max_per_ip=0
max_clients=0
anon_max_rate={max_rate}
run_as_launching_user={as_launching_user}
"""


def start_vsftpd(root, timeout=20.0, attempts=3, max_rate=0, host=HOST):
    """Debian's vsftpd serving `root` to anonymous users (empty password), read-only, passive
    mode only, on `host` (127.0.0.1). Files must be world-readable, as vsftpd serves no others.
    max_rate (bytes per second, 0 for none) holds each transfer to a slower link's pace."""
    if not os.path.exists(VSFTPD):
        raise FtpServerError("vsftpd is not installed (apt-get install vsftpd)")
    root = os.path.abspath(root)
    last_log = ""
    for _ in range(attempts):  # the free port may be taken before vsftpd binds it
        workdir = tempfile.mkdtemp(prefix="mivora-vsftpd-")
        os.chmod(workdir, 0o755)
        empty = os.path.join(workdir, "empty")
        os.mkdir(empty, 0o755)
        log_path = os.path.join(workdir, "vsftpd.log")
        config_path = os.path.join(workdir, "vsftpd.conf")
        port = free_port(host)
        with open(config_path, "w", encoding="utf-8") as f:
            f.write(VSFTPD_CONFIG.format(
                host=host, port=port, root=root, empty=empty, log=log_path, max_rate=int(max_rate),
                # Without root vsftpd cannot switch to its unprivileged users.
                as_launching_user="NO" if os.geteuid() == 0 else "YES"))
        process = _spawn([VSFTPD, config_path], log_path, cwd=workdir)
        if _wait_for_greeting(port, process, time.monotonic() + timeout, host):
            return FtpServer("vsftpd", root, port, process, workdir, log_path, host)
        with open(log_path, encoding="utf-8", errors="replace") as f:
            last_log = f.read()
        _end_process_group(process)
        shutil.rmtree(workdir, ignore_errors=True)
    raise FtpServerError("vsftpd did not start:\n" + last_log)
