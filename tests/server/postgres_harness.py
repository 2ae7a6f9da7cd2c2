"""A PostgreSQL cluster and an HAProxy of the test's own, on loopback ports, for the update server's
PostgreSQL store. The cluster is initialised into a temporary folder owned by an unprivileged user (the
tests run as root, which PostgreSQL refuses to run as), with its Unix socket in that folder.
"""
import contextlib
import os
import pathlib
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time

PG_BIN = pathlib.Path("/usr/lib/postgresql/15/bin")
CLUSTER_USER = "nobody"
ROLE = "mivora"
ROLE_PASSWORD = "mivora-test-password"
HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"
START_TIMEOUT = 60.0


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class PostgresCluster:
    def __init__(self):
        owner = pwd.getpwnam(CLUSTER_USER)
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="mivora-pg-"))
        os.chown(self.root, owner.pw_uid, owner.pw_gid)
        self.data = self.root / "data"
        self.log_path = self.root / "postgres.log"
        self.port = free_port()
        self._databases = 0

    def _as_owner(self, *command):
        result = subprocess.run(["runuser", "-u", CLUSTER_USER, "--", *command], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=START_TIMEOUT, cwd=self.root)
        assert result.returncode == 0, f"{command[0]} failed: {result.stdout}{result.stderr}"
        return result.stdout

    def init(self):
        # Trust on the socket (the test's own administration), passwords over TCP (what the servers use).
        self._as_owner(str(PG_BIN / "initdb"), "-D", str(self.data), "-U", "postgres", "-E", "UTF8",
                       "--auth-local=trust", "--auth-host=scram-sha-256", "--no-sync")
        with open(self.data / "postgresql.conf", "a") as conf:
            conf.write(f"listen_addresses = '127.0.0.1'\nport = {self.port}\n"
                       f"unix_socket_directories = '{self.root}'\nmax_connections = 200\n")
        self.start()
        self.sql(f"CREATE ROLE {ROLE} LOGIN PASSWORD '{ROLE_PASSWORD}'")
        return self

    def start(self):
        self._as_owner(str(PG_BIN / "pg_ctl"), "-D", str(self.data), "-l", str(self.log_path), "-w", "-t", "60",
                       "start")

    def stop(self, mode="fast"):
        self._as_owner(str(PG_BIN / "pg_ctl"), "-D", str(self.data), "-m", mode, "-w", "-t", "60", "stop")

    def destroy(self):
        try:
            self.stop(mode="immediate")
        except AssertionError:
            pass  # already stopped
        shutil.rmtree(self.root, ignore_errors=True)

    def sql(self, statement, database="postgres"):
        """Runs one statement as the superuser over the socket; returns its rows as lists of text."""
        result = subprocess.run(
            ["psql", "-h", str(self.root), "-p", str(self.port), "-U", "postgres", "-d", database, "-X", "-A", "-t",
             "-q", "-v", "ON_ERROR_STOP=1", "-F", "\t", "-c", statement],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=START_TIMEOUT)
        assert result.returncode == 0, f"psql failed: {result.stderr}"
        return [line.split("\t") for line in result.stdout.splitlines() if line]

    def new_database(self):
        """A fresh database owned by the servers' role; its URI."""
        self._databases += 1
        name = f"mivora_{os.getpid()}_{self._databases}"
        self.sql(f"CREATE DATABASE {name} OWNER {ROLE}")
        return self.uri(name)

    def uri(self, database, password=ROLE_PASSWORD, extra=""):
        return f"postgresql://{ROLE}:{password}@127.0.0.1:{self.port}/{database}{extra}"


class StandbyCluster(PostgresCluster):
    """A streaming standby of `primary`, made with pg_basebackup from it."""

    def __init__(self, primary):
        super().__init__()
        self.primary = primary

    def init(self):
        self._as_owner(str(PG_BIN / "pg_basebackup"), "-D", str(self.data), "-h", str(self.primary.root), "-p",
                       str(self.primary.port), "-U", "postgres", "-R", "-X", "stream", "--no-sync")
        with open(self.data / "postgresql.conf", "a") as conf:
            conf.write(f"port = {self.port}\nunix_socket_directories = '{self.root}'\n")
        self.start()
        return self

    def promote(self):
        self._as_owner(str(PG_BIN / "pg_ctl"), "-D", str(self.data), "-w", "-t", "60", "promote")


# A poll for product 0: every server answers it (with the plain acknowledgement when nothing is published
# for it), so an answer starting with 0xA8 shows the server works, not only that it accepts connections.
HEALTH_CHECK_POLL = "a0501c00" + "00" * 27 + "6c"


HAPROXY_SOURCE = "127.0.0.3"
# What a server behind these balancers needs in its config.
HAPROXY_TRUSTED = {"trusted_proxies": [HAPROXY_SOURCE]}


class HAProxy:
    """TCP mode, round robin over the given servers, health-checked with a real poll every 200 ms; PROXY
    protocol v2 to the servers."""

    def __init__(self, workdir, backend_ports):
        self.workdir = pathlib.Path(workdir)
        self.port = free_port()
        self.config_path = self.workdir / "haproxy.cfg"
        # Each connection to a server starts with a PROXY v2 header naming the client (the health check's
        # with the LOCAL command), sent from an address of HAProxy's own that the servers trust for it
        # (HAPROXY_TRUSTED): the tests' clients come from 127.0.0.1.
        servers = "\n".join(
            f"    server updated{i} 127.0.0.1:{port} source {HAPROXY_SOURCE} send-proxy-v2 check-send-proxy "
            "check inter 200ms fall 2 rise 2"
            for i, port in enumerate(backend_ports))
        self.config_path.write_text(f"""global
    maxconn 4096

defaults
    mode tcp
    timeout connect 2s
    timeout client 10s
    timeout server 10s
    retries 2
    option redispatch

frontend updates
    bind 127.0.0.1:{self.port}
    default_backend updated

backend updated
    balance roundrobin
    option tcp-check
    tcp-check send-binary {HEALTH_CHECK_POLL}
    tcp-check expect rbinary ^A8
{servers}
""")
        self.process = None

    def start(self):
        check = subprocess.run([HAPROXY, "-c", "-f", str(self.config_path)], capture_output=True, text=True)
        assert check.returncode == 0, check.stdout + check.stderr
        self.log = open(self.workdir / "haproxy.log", "ab")
        self.process = subprocess.Popen([HAPROXY, "-db", "-f", str(self.config_path)], stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            assert self.process.poll() is None, (self.workdir / "haproxy.log").read_text()
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                time.sleep(0.05)
        raise AssertionError("haproxy did not start listening")

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process is not None:
            self.log.close()


@contextlib.contextmanager
def running_cluster():
    """A PostgreSQL cluster made and started for the block, stopped and removed after it."""
    cluster = PostgresCluster()
    try:
        cluster.init()
        yield cluster
    finally:
        cluster.destroy()


@contextlib.contextmanager
def standby_of(primary):
    """A streaming standby of a running cluster for the block, stopped and removed after it."""
    standby = StandbyCluster(primary)
    try:
        standby.init()
        yield standby
    finally:
        standby.destroy()


@contextlib.contextmanager
def proxies(workdir):
    """A factory of HAProxy instances in front of given server ports, all stopped after the block."""
    started = []

    def make(backend_ports):
        proxy = HAProxy(workdir, backend_ports)
        started.append(proxy)
        return proxy.start()

    try:
        yield make
    finally:
        for proxy in started:
            proxy.stop()
