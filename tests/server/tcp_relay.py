"""A TCP relay of the tests' own between the update servers and PostgreSQL, on loopback, that can be told
to stop forwarding without closing anything (a black hole: a partition, a host that died), to delay what
it forwards, and to reset every connection it holds. No root and no firewall needed.

While black-holed, nothing is read from either side and new connections are accepted but not connected
onwards, so the far side sees what a partition shows it: silence, not a refusal.
"""
import socket
import struct
import threading
import time

from postgres_harness import free_port

POLL = 0.05


class Relay:
    def __init__(self, target_port):
        self.target_port = target_port
        self.port = free_port()
        self._listener = socket.create_server(("127.0.0.1", self.port))
        self._listener.settimeout(POLL)
        self._forwarding = threading.Event()
        self._forwarding.set()
        self._delay = 0.0
        self._closing = threading.Event()
        self._lock = threading.Lock()
        self._sockets = set()
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    def black_hole(self):
        self._forwarding.clear()

    def heal(self):
        self._forwarding.set()

    def delay(self, seconds):
        self._delay = seconds

    def reset(self):
        """Ends every connection held now with a reset; the relay goes on accepting."""
        with self._lock:
            held, self._sockets = self._sockets, set()
        for held_socket in held:
            _abort(held_socket)

    def close(self):
        self._closing.set()
        self._forwarding.set()
        self.reset()
        for thread in self._threads:
            thread.join(timeout=10)
        self._listener.close()
        assert not any(thread.is_alive() for thread in self._threads), "relay threads did not end"

    def _hold(self, *sockets):
        with self._lock:
            self._sockets.update(sockets)

    def _accept(self):
        while not self._closing.is_set():
            try:
                client, _ = self._listener.accept()
            except socket.timeout:
                continue
            thread = threading.Thread(target=self._serve, args=(client,), daemon=True)
            self._threads.append(thread)
            thread.start()

    def _serve(self, client):
        self._hold(client)
        while not self._forwarding.wait(POLL):
            if self._closing.is_set():
                break
        try:
            upstream = socket.create_connection(("127.0.0.1", self.target_port), timeout=10)
        except OSError:
            _abort(client)
            return
        self._hold(upstream)
        back = threading.Thread(target=self._pump, args=(upstream, client), daemon=True)
        self._threads.append(back)
        back.start()
        self._pump(client, upstream)
        back.join(timeout=10)
        with self._lock:
            self._sockets.discard(client)
            self._sockets.discard(upstream)
        client.close()
        upstream.close()

    def _pump(self, source, sink):
        source.settimeout(POLL)
        try:
            while not self._closing.is_set():
                if not self._forwarding.is_set():
                    time.sleep(POLL)
                    continue
                try:
                    chunk = source.recv(65536)
                except socket.timeout:
                    continue
                if not chunk:
                    break
                if self._delay:
                    time.sleep(self._delay)
                sink.sendall(chunk)
        except OSError:
            pass
        finally:
            # One side ended: end both, like the two ends of one TCP path would.
            for end in (source, sink):
                try:
                    end.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


def _abort(held_socket):
    try:
        held_socket.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        held_socket.close()
    except OSError:
        pass
