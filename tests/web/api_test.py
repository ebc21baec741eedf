"""The gateway's HTTP API against `zqvomc serve` with the station simulator:
stations and gates, paged history against the store's count, bad parameters
(400 with a JSON error, never a crash), writes with and without the token,
and /metrics parsed as Prometheus text.

Usage: api_test.py ZQVOMC
"""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

from prometheus_client.parser import text_string_to_metric_families

import gateway

ZQVOMC = None


class Api(gateway.ServedTestCase):

    def test_stations_and_gates(self):
        gw = self.gw
        down = gateway.wait_for(
            lambda: [s for s in gw.get_json("/api/stations")["stations"] if s["station"] == 13 and s["reachable"] is False],
            120)
        self.assertTrue(down, "station 13, which nobody answers, is not marked unreachable")
        stations = {s["station"]: s for s in gw.get_json("/api/stations")["stations"]}
        self.assertTrue(stations[12]["reachable"])
        self.assertEqual(stations[12]["result"], "ok")
        self.assertIsNotNone(stations[12]["last_contact"])
        self.assertGreater(stations[12]["stats"]["requests"], 0)
        self.assertFalse(stations[13]["reachable"])
        store = gw.get_json("/api/stations")["store"]
        self.assertGreater(store["free_bytes"], 0)
        self.assertGreaterEqual(store["disk_bytes"], store["free_bytes"])
        self.assertIn(store["low_on_space"], (False, True))

        gates = gateway.wait_for(lambda: (lambda g: g if "A012A2" in g and "V012A3" in g else None)(gw.gates()), 60)
        self.assertTrue(gates, "the simulator's gates do not come up")
        self.assertEqual(gates["V012A1"]["value"], 12.5)
        self.assertEqual(gates["V012A1"]["quality"], "ok")
        self.assertEqual(gates["V012A1"]["station"], 12)
        self.assertTrue(gates["A012A2"]["alarm"], gates["A012A2"])
        self.assertEqual(gates["A012A2"]["alarm_state"], "acknowledged")
        self.assertFalse(gates["V012A1"]["alarm"], gates["V012A1"])
        self.assertIsNone(gates["V012A1"]["alarm_state"])
        self.assertTrue(gates["P012V105"]["writable"])

    def test_history_pages_add_up_to_the_store(self):
        gw = self.gw
        stored = gw.history_settled("V012A1")
        self.assertTrue(stored, "no history for V012A1")
        seen = []
        to = int(time.time()) + 3600
        frm = to - 399 * 86400
        path = "/api/history?gate=V012A1&from=%d&to=%d&limit=700" % (frm, to)
        for _ in range(100):
            page = gw.get_json(path)
            self.assertEqual(page["stored"], stored)
            self.assertLessEqual(page["count"], 700)
            seen += [(s["t"], s["seq"]) for s in page["samples"]]
            if page["next"] is None:
                break
            path = "/api/history?gate=V012A1&to=%d&limit=700&cursor=%s" % (to, page["next"])
        self.assertEqual(len(seen), stored)
        self.assertEqual(len(set(seen)), stored, "a sample came twice")
        self.assertEqual(seen, sorted(seen))

        status, headers, body = gw.request("GET", "/api/history?gate=V012A1&from=%d&to=%d&limit=5&format=csv" % (frm, to))
        self.assertEqual(status, 200)
        self.assertTrue(headers["content-type"].startswith("text/csv"))
        lines = body.decode().splitlines()
        self.assertEqual(lines[0], "gate,time,seq,value")
        self.assertEqual(len(lines), 6)
        self.assertIn("x-next-cursor", headers)

    def test_bad_requests_get_errors_and_serve_goes_on(self):
        gw = self.gw
        cases = [
            ("GET", "/api/history", None, 400),
            ("GET", "/api/history?gate=V012A1&from=tomorrow", None, 400),
            ("GET", "/api/history?gate=V012A1&from=0&to=99999999999", None, 400),
            ("GET", "/api/history?gate=V012A1&limit=100000", None, 400),
            ("GET", "/api/history?gate=%00%ff&from=1", None, 400),
            ("GET", "/api/history?gate=V012A1&cursor=1-x", None, 400),
            ("GET", "/api/history?" + "a=1&" * 20 + "gate=V012A1", None, 400),
            ("GET", "/api/history?gate=V012A1&x=" + "y" * 3000, None, 400),
            ("GET", "/api/history?gate=V012A1&x=" + "y" * 20000, None, 414),
            ("GET", "/../../etc/passwd", None, 404),
            ("GET", "/vendor/../../state/zqvomc.db", None, 404),
            ("GET", "/%2e%2e/site.toml", None, 404),
            ("GET", "/state/zqvomc.db", None, 404),
            ("GET", "/api/nothing", None, 404),
            ("POST", "/api/gates/P012V105", b"1" * 10000, 413),
            ("POST", "/api/gates/", b"1", 404),
            ("DELETE", "/api/gates/P012V105", None, 404),
        ]
        for method, path, body, expected in cases:
            with self.subTest(path=path[:60]):
                headers = {"Authorization": "Bearer " + gateway.TOKEN} if method == "POST" else {}
                status, h, payload = gw.request(method, path, body, headers)
                self.assertIn(status, (expected, 405) if method == "DELETE" else (expected,), payload[:200])
                if status != 414:
                    self.assertIn("error", json.loads(payload), payload[:200])
        self.assertEqual(gw.request("GET", "/api/stations")[0], 200)

    def test_writes_need_the_token(self):
        gw = self.gw
        # A write waits behind the first history retrieval on the line.
        self.assertTrue(gw.history_settled("V012A1"), "the first history retrieval does not end")
        for token, gate, expected in [(None, "P012V105", 401), ("wrong-token-0123456789", "P012V105", 401),
                                      (gateway.TOKEN, "V012A1", 403)]:
            status, body = gw.write(gate, 3, token)
            self.assertEqual(status, expected, body)
            self.assertIn("error", body)
        status, body = gw.write("P012V105", 7.25)
        self.assertEqual(status, 200, body)
        self.assertTrue(body["ok"])
        read = gateway.wait_for(lambda: gw.gates()["P012V105"]["value"] == 7.25, 60)
        self.assertTrue(read, "the written value is not read back")

    def test_metrics_parse_as_prometheus_text(self):
        gw = self.gw
        gateway.wait_for(lambda: gw.get_json("/api/stations")["stations"][0]["stats"]["requests"] > 0, 60)
        status, headers, body = gw.request("GET", "/metrics")
        self.assertEqual(status, 200)
        self.assertTrue(headers["content-type"].startswith("text/plain; version=0.0.4"))
        families = {f.name: f for f in text_string_to_metric_families(body.decode())}

        def sample(family, suffix="", **labels):
            for s in families[family].samples:
                if s.name == family + suffix and all(s.labels.get(k) == v for k, v in labels.items()):
                    return s.value
            self.fail("no %s%s %r in\n%s" % (family, suffix, labels, body.decode()))

        for name in ("zqvomc_station_requests", "zqvomc_station_retries", "zqvomc_station_crc_errors",
                     "zqvomc_station_timeouts"):
            self.assertEqual(families[name].type, "counter")
        self.assertGreater(sample("zqvomc_station_requests", "_total", line="north", station="12"), 0)
        self.assertEqual(sample("zqvomc_line_port_open", line="south"), 0)
        self.assertGreaterEqual(sample("zqvomc_station_retries", "_total", station="12"), 0)
        self.assertGreaterEqual(sample("zqvomc_station_crc_errors", "_total", station="12"), 0)
        self.assertGreater(sample("zqvomc_station_last_success_timestamp_seconds", station="12"), 1.7e9)
        self.assertEqual(sample("zqvomc_station_last_success_timestamp_seconds", station="13"), 0)
        self.assertGreaterEqual(sample("zqvomc_line_queue_length", line="north"), 0)
        self.assertIn(sample("zqvomc_line_retrieval_in_progress", line="north"), (0, 1))
        self.assertEqual(sample("zqvomc_broker_connected"), 1)
        self.assertGreater(sample("zqvomc_store_free_bytes"), 0)
        self.assertGreaterEqual(sample("zqvomc_store_pruned_samples", "_total", source="history"), 0)


class HttpConfig(unittest.TestCase):
    """--check-config names the line of each bad [http] key."""

    LINES = '[[line]]\nname = "l"\nport = "ttyS0"\n  [[line.station]]\n  number = 12\n'

    def check(self, http):
        with tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False) as f:
            f.write('site = "s"\n' + http + "\n" + self.LINES)
        try:
            r = subprocess.run([ZQVOMC, "serve", "--check-config", f.name], capture_output=True, text=True, timeout=60)
            return r.returncode, r.stdout + r.stderr
        finally:
            os.unlink(f.name)

    def test_bad_http_tables_are_named(self):
        cases = [  # the [http] table starts on line 2
            ('[http]\nport = 0', ":3: port"),
            ('[http]\nport = 70000', ":3: port"),
            ('[http]\nwrites = "yes"', ":3: writes"),
            ('[http]\nwrites = true', ":2: writes = true needs a token"),
            ('[http]\nwrites = true\ntoken = "short"', ":2: writes = true needs a token"),
            ('[http]\nlisten = ""', ":3: listen"),
            ('[http]\npassword = "x"', ':3: unknown key "password" in [http]'),
            ('http = 8080', ":2: http must be a table"),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                code, out = self.check(text)
                self.assertEqual(code, 64, out)
                self.assertIn(expected, out)
        code, out = self.check('[http]\nlisten = "0.0.0.0"\nport = 8081\nwrites = true\ntoken = "0123456789abcdef"')
        self.assertEqual(code, 0, out)
        self.assertNotIn("0123456789abcdef", out)


if __name__ == "__main__":
    ZQVOMC = gateway.ServedTestCase.zqvomc = sys.argv.pop(1)
    unittest.main(verbosity=2)
