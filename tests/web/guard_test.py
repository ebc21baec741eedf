"""zqvomc serve's HTTP side under careless and hostile clients, on loopback:
slow, silent and many connections do not stop /metrics nor SIGTERM; a
foreign Host header is refused; no CORS headers unless configured; a second
serve on the same HTTP port is an error naming it.

Every wait is a bound on a hung run; the counts of connections are bounded.

Usage: guard_test.py ZQVOMC
"""
import http.client
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import gateway

ZQVOMC = None


class Clients:
    """Slow clients (a header line a second, never the end of the headers)
    and silent ones (connected, nothing sent), held until close()."""

    def __init__(self, port, slow, silent):
        self.port = port
        self.stop = threading.Event()
        self.sockets = []
        self.threads = [threading.Thread(target=self.trickle, daemon=True) for _ in range(slow)]
        for t in self.threads:
            t.start()
        for _ in range(silent):
            self.sockets.append(socket.create_connection(("127.0.0.1", port), timeout=5))

    def trickle(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                s.sendall(b"GET /api/stations HTTP/1.1\r\nHost: localhost\r\n")
                while not self.stop.wait(1):
                    s.sendall(b"X-Slow: 1\r\n")
        except OSError:
            pass  # closed by the server: what it should do in time

    def close(self):
        self.stop.set()
        for s in self.sockets:
            s.close()
        for t in self.threads:
            t.join(10)


def get(port, path, headers=None, timeout=5):
    """(status, headers, body); a client that gives up after `timeout` s."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        c.request("GET", path, headers=headers or {})
        r = c.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        c.close()


class Guard(gateway.ServedTestCase):

    def test_slow_and_silent_clients_do_not_stop_metrics(self):
        clients = Clients(self.gw.port, slow=8, silent=20)
        try:
            time.sleep(0.5)
            for _ in range(3):
                status, _, body = get(self.gw.port, "/metrics")
                self.assertEqual(status, 200)
                self.assertIn(b"zqvomc_broker_connected", body)
        finally:
            clients.close()

    def test_connections_beyond_the_bound_are_refused_at_once(self):
        clients = Clients(self.gw.port, slow=0, silent=100)
        try:
            status, headers, body = get(self.gw.port, "/metrics")
            self.assertEqual(status, 503, body)
            self.assertIn(b"too many connections", body)
        finally:
            clients.close()
        self.assertTrue(gateway.wait_for(lambda: get(self.gw.port, "/metrics")[0] == 200, 10))
        # Many short clients at once: each gets an answer, 200 or a clear 503.
        statuses = []

        def one():
            try:
                statuses.append(get(self.gw.port, "/api/stations", timeout=10)[0])
            except OSError as e:
                statuses.append(repr(e))
        threads = [threading.Thread(target=one) for _ in range(200)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        self.assertEqual(len(statuses), 200)
        self.assertTrue(all(s in (200, 503) for s in statuses), statuses)
        self.assertEqual(get(self.gw.port, "/metrics")[0], 200)

    def test_a_foreign_host_is_refused(self):
        port = self.gw.port
        for path in ("/api/stations", "/api/history?gate=V012A1", "/metrics", "/"):
            status, _, body = get(port, path, {"Host": "attacker.example"})
            self.assertEqual(status, 421, path)
            self.assertIn(b"host", body)
        for host in ("localhost:%d" % port, "127.0.0.1:%d" % port, "[::1]:%d" % port, "LOCALHOST"):
            self.assertEqual(get(port, "/api/stations", {"Host": host})[0], 200, host)
        status, headers, _ = get(port, "/api/stations", {"Origin": "http://attacker.example"})
        self.assertEqual(status, 200)
        self.assertFalse([h for h in headers if h.startswith("access-control-")], headers)

    def test_a_second_serve_on_the_same_http_port_is_an_error(self):
        folder = tempfile.mkdtemp(prefix="zqvomc-web-second-")
        config = os.path.join(folder, "site.toml")
        with open(config, "w") as f:
            f.write(gateway.CONFIG.format(broker=self.gw.broker_port, http=self.gw.port, token=gateway.TOKEN))
        try:
            r = subprocess.run([ZQVOMC, "serve", "--config", config, "--state", os.path.join(folder, "state")],
                               capture_output=True, text=True, timeout=60)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("127.0.0.1:%d: the port is in use" % self.gw.port, r.stderr)
        self.assertEqual(get(self.gw.port, "/metrics")[0], 200)


class Stop(unittest.TestCase):
    def test_sigterm_ends_serve_whatever_the_clients_do(self):
        gw = gateway.Gateway(ZQVOMC)
        clients = Clients(gw.port, slow=8, silent=20)
        try:
            time.sleep(1)
            gw.serve.send_signal(signal.SIGTERM)
            try:
                code = gw.serve.wait(10)
            except subprocess.TimeoutExpired:
                code = "still running 10 s after SIGTERM"
            self.assertEqual(code, 0, gw.output())
        finally:
            clients.close()
            gw.stop()


if __name__ == "__main__":
    ZQVOMC = gateway.ServedTestCase.zqvomc = sys.argv.pop(1)
    unittest.main(verbosity=2)
