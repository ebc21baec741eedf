"""A gateway for the web tests: Debian's mosquitto on a free loopback port and
`zqvomc serve` with the built-in station simulator on a pseudo-terminal, its
HTTP API on another free loopback port. Started by the tests, stopped by them.

Every wait here is a bound on a hung run, never a speed requirement.
"""
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

TOKEN = "web-test-token-0123456789"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, seconds, step=0.2):
    """Calls what() until it returns something true; returns that, or None."""
    until = time.monotonic() + seconds
    while True:
        value = what()
        if value:
            return value
        if time.monotonic() > until:
            return None
        time.sleep(step)


def port_answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


CONFIG = """site = "webtest"
timezone = "UTC"

[broker]
host = "127.0.0.1"
port = {broker}

[http]
port = {http}
token = "{token}"
writes = true

[[line]]
name = "north"
simulator = "builtin"
timeout = 1

  # The simulator's station: values, alarms, one history buffer, a register
  # that may be written.
  [[line.station]]
  number = 12
  password = "OMC26"
  values = ["A1", "A2", "A3"]
  value_interval = 1
  alarm_interval = 2
  history = [1]
  history_interval = 3600
  gates = [{{ address = "P012V105", interval = 1 }}]
  writable = ["P012V105", "C012A3H"]

# A line whose serial port is not there: its station does not answer.
[[line]]
name = "south"
port = "ttyNONE97"
timeout = 1

  [[line.station]]
  number = 13
  values = ["A1"]
  value_interval = 5
"""


class Gateway:
    def __init__(self, zqvomc):
        self.dir = tempfile.mkdtemp(prefix="zqvomc-web-")
        self.broker_port = free_port()
        self.port = free_port()
        conf = os.path.join(self.dir, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\n" % self.broker_port)
        mosquitto = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
        self.broker = subprocess.Popen([mosquitto, "-c", conf], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        if not wait_for(lambda: port_answers(self.broker_port), 20):
            self.stop()
            raise RuntimeError("mosquitto did not start")
        config = os.path.join(self.dir, "site.toml")
        with open(config, "w") as f:
            f.write(CONFIG.format(broker=self.broker_port, http=self.port, token=TOKEN, dir=self.dir))
        self.log_path = os.path.join(self.dir, "serve.log")
        self.log = open(self.log_path, "w")
        env = dict(os.environ, TZ="UTC")
        self.serve = subprocess.Popen([zqvomc, "serve", "--config", config, "--state", os.path.join(self.dir, "state")],
                                      stdout=self.log, stderr=subprocess.STDOUT, env=env)
        if not wait_for(lambda: self.serve.poll() is not None or port_answers(self.port), 60) or \
                self.serve.poll() is not None:
            text = self.output()
            self.stop()
            raise RuntimeError("zqvomc serve did not start:\n" + text)

    @property
    def url(self):
        return "http://127.0.0.1:%d/" % self.port

    def output(self):
        with open(self.log_path) as f:
            return f.read()

    def request(self, method, path, body=None, headers=None):
        """(status, headers, body bytes); the path is sent as it stands."""
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=90)
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        finally:
            c.close()

    def get_json(self, path):
        status, _, body = self.request("GET", path)
        if status != 200:
            raise AssertionError("GET %s: %d %s" % (path, status, body[:200]))
        return json.loads(body)

    def gates(self):
        return {g["address"]: g for g in self.get_json("/api/gates")["gates"]}

    def write(self, gate, value, token=TOKEN):
        headers = {"Content-Type": "application/json"}
        if token is not None:
            headers["Authorization"] = "Bearer " + token
        status, _, body = self.request("POST", "/api/gates/" + gate, json.dumps({"value": value}), headers)
        return status, json.loads(body)

    def history_settled(self, gate):
        """The stored count of `gate` once the first retrieval is done."""
        def done():
            g = self.gates()
            read = g.get("!H012B1", {})
            count = g.get(gate, {}).get("history", 0)
            return count if read.get("quality") == "ok" and count > 0 else None
        return wait_for(done, 120, 0.5)

    def stop(self):
        """Stops serve with SIGTERM; its exit code (None: it was not running)."""
        code = None
        if getattr(self, "serve", None) is not None and self.serve.poll() is None:
            self.serve.send_signal(signal.SIGTERM)
            try:
                code = self.serve.wait(60)
            except subprocess.TimeoutExpired:
                self.serve.kill()
                code = self.serve.wait()
        elif getattr(self, "serve", None) is not None:
            code = self.serve.returncode
        if self.broker.poll() is None:
            self.broker.terminate()
            self.broker.wait(30)
        if getattr(self, "log", None):
            self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        return code


class ServedTestCase(unittest.TestCase):
    """Tests that share one zqvomc serve: `zqvomc` is the program, set before they run."""
    zqvomc = None

    @classmethod
    def setUpClass(cls):
        cls.gw = Gateway(cls.zqvomc)

    @classmethod
    def tearDownClass(cls):
        code = cls.gw.stop()
        if code != 0:
            raise AssertionError("serve ended with %r after the tests (a crash?)" % code)
