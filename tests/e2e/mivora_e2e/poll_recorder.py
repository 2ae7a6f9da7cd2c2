"""A scripted update server on loopback: keeps every request's 32 bytes and answers each with an
acknowledgement, or with what the test's `answer` gives, so a test can read what the launcher's poll
carried (the real server counts the outcome bytes but does not show them) and choose what each poll
is offered."""
import socket
import threading

from .common import UPDATE_SERVER_PORT, WINDOW_TIMEOUT, wait_until
from .servers import free_loopback_address, listen_in_background

REQUEST_SIZE = 32


def _sealed(frame):
    frame[31] = sum(frame[1:31]) & 0xFF
    return bytes(frame)


def ack_reply():
    """The 32-byte 'a' reply: marker, command, length 28, checksum of bytes 1 to 30 in byte 31."""
    frame = bytearray(REQUEST_SIZE)
    frame[0], frame[1], frame[2] = 0xA8, 0x61, 28
    return _sealed(frame)


def update_reply(update_mode, ftp_host, ftp_port, upgrade_version, example_version=1):
    """The 'Q' reply offering `upgrade_version` on the FTP server at ftp_host:ftp_port."""
    frame = bytearray(REQUEST_SIZE)
    frame[0], frame[1], frame[2] = 0xA8, 0x51, 28
    frame[4] = update_mode
    frame[5:9] = bytes(int(part) for part in ftp_host.split("."))
    frame[9:11] = ftp_port.to_bytes(2, "big")
    frame[16:18] = example_version.to_bytes(2, "big")
    frame[18:20] = upgrade_version.to_bytes(2, "big")
    return _sealed(frame)


class PollRecorder:
    """answer(request, index) -> the reply to the index-th poll (0 first), whose 32 bytes are
    `request`; by default every request is acknowledged."""

    def __init__(self, answer=None):
        self.answer = answer
        self.address = free_loopback_address()
        self._requests = []
        self._lock = threading.Lock()
        self.listener, self._thread = listen_in_background(self.address, UPDATE_SERVER_PORT, 4, self._serve)

    def _serve(self, connection):
        with connection:
            connection.settimeout(WINDOW_TIMEOUT)
            data = b""
            try:
                while len(data) < REQUEST_SIZE:
                    chunk = connection.recv(REQUEST_SIZE - len(data))
                    if not chunk:
                        break
                    data += chunk
                if len(data) == REQUEST_SIZE:
                    with self._lock:
                        index = sum(1 for r in self._requests if len(r) == REQUEST_SIZE and r[1] == 0x50)
                    is_poll = data[1] == 0x50
                    connection.sendall(self.answer(data, index) if self.answer and is_poll else ack_reply())
            except OSError:
                pass
        with self._lock:
            self._requests.append(data)

    def requests(self):
        with self._lock:
            return list(self._requests)

    def polls(self):
        """The poll requests received, whole, in order."""
        return [r for r in self.requests() if len(r) == REQUEST_SIZE and r[1] == 0x50]

    def wait_for_poll(self):
        return wait_until(self.polls, WINDOW_TIMEOUT, f"a poll at {self.address}")[-1]

    def close(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        self._thread.join(timeout=5)
