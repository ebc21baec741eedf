"""The gateway's page in a real browser: headless Chromium driven by Selenium
against `zqvomc serve` with the station simulator. The page lists the
simulator's gates, marks alarms and the station that does not answer, shows
a value the station took without a reload, draws as many points as the store
holds for a gate, zooms and pans, and refuses a write without the token.
Saves screenshots (desktop and phone width) under the build folder.

Usage: browser_test.py ZQVOMC SCREENSHOT_FOLDER
"""
import os
import shutil
import sys
import tempfile
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

import gateway

ZQVOMC = None
SHOTS = None


def start_chromium(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-dev-shm-usage", "--user-data-dir=" + profile, "--window-size=1280,1700"):
        options.add_argument(arg)
    service = Service(shutil.which("chromedriver") or "/usr/bin/chromedriver")
    return webdriver.Chrome(service=service, options=options)


class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gw = gateway.Gateway(ZQVOMC)
        cls.profile = tempfile.mkdtemp(prefix="zqvomc-chromium-")
        try:
            cls.browser = start_chromium(cls.profile)
        except Exception:
            cls.gw.stop()
            shutil.rmtree(cls.profile, ignore_errors=True)
            raise
        cls.browser.set_page_load_timeout(60)
        cls.browser.get(cls.gw.url)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        shutil.rmtree(cls.profile, ignore_errors=True)
        code = cls.gw.stop()
        if code != 0:
            raise AssertionError("serve ended with %r after the tests (a crash?)" % code)

    def js(self, script, *args):
        return self.browser.execute_script(script, *args)

    def cell(self, gate):
        """The value the page shows for `gate`, or None when it has no row."""
        return self.js("const r = document.querySelector(`tr[data-gate='${arguments[0]}'] td.value`);"
                       "return r ? r.textContent : null;", gate)

    def wait(self, what, seconds=60):
        return gateway.wait_for(what, seconds, 0.3)

    def test_1_lists_the_simulators_gates_and_marks_states(self):
        for gate in ("V012A1", "V012A2", "V012A3", "P012V105"):
            self.assertTrue(self.wait(lambda: self.cell(gate) not in (None, "–")), "no value for " + gate)
        self.assertEqual(self.cell("V012A1"), "12.5")
        self.assertTrue(self.wait(lambda: self.js("return !!document.querySelector(\"tr.alarm[data-gate='A012A2']\")")),
                        "the alarm of A2 is not marked")
        self.assertFalse(self.js("return !!document.querySelector(\"tr.alarm[data-gate='V012A1']\")"))
        self.assertTrue(self.wait(lambda: self.js(
            "return !!document.querySelector(\".station.down[data-station='13']\")"), 120),
            "station 13, which does not answer, is not marked")
        self.assertFalse(self.js("return !!document.querySelector(\".station.down[data-station='12']\")"))

    def test_2_a_value_the_station_takes_shows_without_a_reload(self):
        # The write waits behind the first history retrieval on the line.
        self.assertTrue(self.gw.history_settled("V012A1"), "the first history retrieval does not end")
        self.assertTrue(self.wait(lambda: self.cell("P012V105") not in (None, "–")))
        before = self.cell("P012V105")
        self.js("window.notReloaded = true;")
        status, body = self.gw.write("P012V105", 42.25)
        self.assertEqual(status, 200, body)
        self.assertTrue(self.wait(lambda: self.cell("P012V105") == "42.25"),
                        "the page still shows %s" % self.cell("P012V105"))
        self.assertNotEqual(before, "42.25")
        self.assertTrue(self.js("return window.notReloaded === true;"))

    def test_3_the_chart_draws_every_stored_point(self):
        stored = self.gw.history_settled("V012A1")
        self.assertTrue(stored, "no history for V012A1")
        self.assertTrue(self.wait(lambda: self.js(
            "return [...document.getElementById('chart-gates').options].some(o => o.value === 'V012A1');")))
        picker = Select(self.browser.find_element(By.ID, "chart-gates"))
        picker.deselect_all()
        picker.select_by_value("V012A1")
        picker.select_by_value("V012A2")
        Select(self.browser.find_element(By.ID, "chart-range")).select_by_value("31536000")
        self.browser.find_element(By.ID, "chart-load").click()
        points = self.wait(lambda: self.browser.find_element(By.ID, "chart").get_attribute("data-points"))
        self.assertTrue(points, self.browser.find_element(By.ID, "chart-status").text)
        self.assertEqual(int(points.split(",")[0]), stored)
        drawn = self.js("return zqv.chart.data[1].filter(v => v !== null).length;")
        self.assertEqual(drawn, stored)
        self.assertEqual(self.js("return zqv.chart.series.length;"), 3)
        self.assertTrue(self.js("return document.querySelector('#chart canvas') !== null;"))

        # Zoom and pan move the time axis.
        full = self.js("return [zqv.chart.scales.x.min, zqv.chart.scales.x.max];")
        self.browser.find_element(By.ID, "zoom-in").click()
        zoomed = self.js("return [zqv.chart.scales.x.min, zqv.chart.scales.x.max];")
        self.assertLess(zoomed[1] - zoomed[0], (full[1] - full[0]) * 0.6)
        self.browser.find_element(By.ID, "pan-left").click()
        panned = self.js("return [zqv.chart.scales.x.min, zqv.chart.scales.x.max];")
        self.assertLess(panned[0], zoomed[0])
        self.assertAlmostEqual(panned[1] - panned[0], zoomed[1] - zoomed[0], delta=1)
        self.browser.find_element(By.ID, "zoom-reset").click()
        os.makedirs(SHOTS, exist_ok=True)
        self.browser.save_screenshot(os.path.join(SHOTS, "gateway-page.png"))

    def test_4_a_write_without_the_token_is_refused(self):
        self.assertTrue(self.wait(lambda: self.js(
            "return [...document.getElementById('write-gate').options].some(o => o.value === 'P012V105');")))
        Select(self.browser.find_element(By.ID, "write-gate")).select_by_value("P012V105")
        value = self.browser.find_element(By.ID, "write-value")
        value.clear()
        value.send_keys("99")
        self.browser.find_element(By.ID, "write-token").clear()
        self.browser.find_element(By.ID, "write-send").click()
        result = self.browser.find_element(By.ID, "write-result")
        self.assertTrue(self.wait(lambda: "refused" in (result.get_attribute("class") or "")), result.text)
        self.assertIn("401", result.text)
        self.assertNotEqual(self.gw.gates()["P012V105"]["value"], 99)

    def test_5_readable_on_a_phone(self):
        self.browser.set_window_size(390, 844)
        try:
            self.assertTrue(self.wait(lambda: self.js(
                "return document.documentElement.scrollWidth <= window.innerWidth + 1;"), 10),
                "the page is wider than a phone: %s" % self.js("return document.documentElement.scrollWidth;"))
            os.makedirs(SHOTS, exist_ok=True)
            self.browser.save_screenshot(os.path.join(SHOTS, "gateway-page-phone.png"))
        finally:
            self.browser.set_window_size(1280, 1700)


if __name__ == "__main__":
    ZQVOMC = sys.argv.pop(1)
    SHOTS = sys.argv.pop(1)
    unittest.main(verbosity=2)
