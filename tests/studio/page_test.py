#!/usr/bin/env python3
"""The studio's page in a real browser: headless Chromium driven by Selenium against a running
nimbara-studio.

  page_test.py --studio BUILD/bin/nimbara-studio [--screenshot FILE]

Loads the page, chooses curl flow and checks that the controls of turbulence flow grey out
(and those of curl flow do not), moves a slider with the keyboard and waits until the preview
shows the change, reads the preset back through the API, and stops the server with SIGTERM.

Exits 77 (a skip for ctest) when Chromium, its driver or Selenium is missing. Chromium and its
driver are found on PATH or through NIMBARA_CHROMIUM and NIMBARA_CHROMEDRIVER.

With --screenshot (or NIMBARA_STUDIO_SCREENSHOT=FILE in the environment) it finally loads a
preset of the library and writes a screenshot of the page to FILE; ordinary runs write nothing.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

SKIP = 77
STARTED = time.monotonic()


def log(text):
    print(f"[{time.monotonic() - STARTED:5.1f} s] {text}", flush=True)


def skip(reason):
    print(f"SKIP: {reason}")
    sys.exit(SKIP)


try:
    from selenium import webdriver
    from selenium.common.exceptions import TimeoutException, WebDriverException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:
    # Debian's python3-selenium belongs to Debian's interpreter, which another python3 on PATH
    # may hide.
    debian = "/usr/bin/python3"
    if os.path.exists(debian) and os.path.realpath(sys.executable) != os.path.realpath(debian):
        os.execv(debian, [debian] + sys.argv)
    skip("python3-selenium is not installed")


def find_program(variable, names):
    given = os.environ.get(variable)
    if given:
        return given if os.access(given, os.X_OK) else None
    for name in names:
        path = shutil.which(name)
        if path:
            return path
    return None


class Studio:
    """A nimbara-studio process on a free port, and its API."""

    def __init__(self, program):
        self.process = subprocess.Popen([program, "--no-browser", "--port", "0"],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # Its one line, or nothing when it dies; a timer keeps a hung start from hanging the test.
        timer = threading.Timer(20, self.process.kill)
        timer.start()
        line = self.process.stdout.readline()
        timer.cancel()
        match = re.fullmatch(r"nimbara-studio: (http://127\.0\.0\.1:(\d+)/\?token=([A-Za-z0-9_-]+))\n", line)
        if not match:
            self.process.kill()
            raise AssertionError(f"unexpected first line {line!r}; stderr: {self.process.stderr.read()}")
        self.url, self.port, self.token = match.group(1), match.group(2), match.group(3)
        self.base = f"http://127.0.0.1:{self.port}"

    def get(self, path):
        request = urllib.request.Request(self.base + path, headers={"X-Nimbara-Token": self.token})
        with urllib.request.urlopen(request, timeout=20) as response:
            return response.read().decode()

    def parameters(self):
        return {p["symbol"]: p for p in json.loads(self.get("/api/parameters"))}

    def stop(self):
        """SIGTERM; returns the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("nimbara-studio did not stop on SIGTERM within 20 s")


def start_browser(chromium, chromedriver, profile):
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-dev-shm-usage", f"--user-data-dir={profile}",
                 "--window-size=1280,800", "--force-device-scale-factor=1",
                 "--hide-scrollbars"]:
        options.add_argument(flag)
    # Chromium's sandbox cannot run as root; anyone else keeps it.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    # The driver's path is given, so Selenium never looks for (or downloads) one itself.
    return webdriver.Chrome(service=Service(executable_path=chromedriver), options=options)


def control(driver, symbol, tag=""):
    """The parameter's (first) input."""
    return driver.find_element(By.CSS_SELECTOR, f'{tag}[data-symbol="{symbol}"]')


def enabled_rows(driver):
    """For each parameter row, whether it is enabled; an error where its inputs disagree (one
    browser call for all of them)."""
    rows = driver.execute_script("""
        const out = {};
        for (const row of document.querySelectorAll('fieldset[data-param]')) {
          out[row.dataset.param] = [!row.disabled, ...Array.from(
            row.querySelectorAll('input, select'), (e) => !e.matches(':disabled'))];
        }
        return out;""")
    for symbol, states in rows.items():
        assert len(set(states)) == 1, f"{symbol}: row and inputs disagree, {states}"
    return {symbol: states[0] for symbol, states in rows.items()}


def check_enabled(driver, params):
    """Each parameter has its row, enabled exactly when the module says so."""
    rows = enabled_rows(driver)
    assert set(rows) == set(params), set(rows) ^ set(params)
    wrong = {s: rows[s] for s, p in params.items() if rows[s] != p["enabled"]}
    assert not wrong, f"enabled on the page but not by the module, or the other way: {wrong}"


def wait_ready(driver, timeout=20):
    preview = driver.find_element(By.ID, "preview")
    WebDriverWait(driver, timeout).until(lambda d: preview.get_attribute("data-state") == "ready")


def preset_value(toml, symbol):
    match = re.search(rf"^{symbol}\s*=\s*(.+?)\s*$", toml, re.MULTILINE)
    return match.group(1) if match else None


def check_page(driver, studio):
    log("loading the page")
    driver.get(studio.url)
    WebDriverWait(driver, 20).until(lambda d: d.find_elements(By.CSS_SELECTOR, '[data-symbol="NIMBARA_FLOW_MODE"]'))
    wait_ready(driver)

    # Every parameter of the API has its control, greyed out exactly where the module says so;
    # WebDriver's own view of one agrees.
    params = studio.parameters()
    check_enabled(driver, params)
    assert control(driver, "NIMBARA_FLOW_OCTAVES").is_enabled()
    assert not control(driver, "NIMBARA_BAND_OFFSET").is_enabled()

    log("choosing curl flow")
    # Curl flow: the controls of turbulence alone grey out, those of curl come on.
    Select(control(driver, "NIMBARA_FLOW_MODE", "select")).select_by_value("curl")
    turbulence_only = ["NIMBARA_FLOW_OCTAVES", "NIMBARA_ANIMATION_SPEED"]
    WebDriverWait(driver, 10).until(
        lambda d: not any(control(d, s).is_enabled() for s in turbulence_only))
    rows = enabled_rows(driver)
    assert not any(rows[s] for s in turbulence_only), rows
    assert rows["NIMBARA_CURL_OFFSET"] and rows["NIMBARA_FLOW_SCALE"], rows
    assert not rows["NIMBARA_FLOW_SHADER"], rows
    wait_ready(driver)
    params = studio.parameters()
    assert params["NIMBARA_FLOW_MODE"]["value"] == 2
    check_enabled(driver, params)

    log("moving a slider")
    # A slider moved as a user does: the preview goes through rendering to ready, and the
    # server holds the value the numeric field shows.
    preview = driver.find_element(By.ID, "preview")
    slider = control(driver, "NIMBARA_FLOW_STRENGTH", "input[type=range]")
    field = control(driver, "NIMBARA_FLOW_STRENGTH", "input[type=number]")
    # Every state the preview passes through, so that a fast render cannot hide one.
    driver.execute_script("""
        window.seenStates = [];
        new MutationObserver(() => seenStates.push(arguments[0].dataset.state))
            .observe(arguments[0], {attributes: true, attributeFilter: ['data-state']});""", preview)
    slider.send_keys(*[Keys.ARROW_RIGHT] * 20)
    wait_ready(driver)
    seen = driver.execute_script("return window.seenStates")
    assert "rendering" in seen and seen[-1] == "ready", seen
    shown = float(field.get_attribute("value"))
    assert abs(shown - 0.02) < 1e-9, f"the field shows {shown} after 20 steps of 0.001"
    assert params["NIMBARA_FLOW_STRENGTH"]["value"] != shown
    assert studio.parameters()["NIMBARA_FLOW_STRENGTH"]["value"] == shown

    log("reading the preset back")
    # The preset reflects both changes.
    toml = studio.get("/api/preset")
    assert preset_value(toml, "NIMBARA_FLOW_MODE") in ('"curl"', '"NIMBARA_FLOW_MODE_CURL"', "2"), toml
    assert float(preset_value(toml, "NIMBARA_FLOW_STRENGTH")) == shown, toml

    # The preview shows the full-size picture, not the coarse one.
    image = driver.find_element(By.CSS_SELECTOR, ".view-sphere img")
    assert "coarse" not in image.get_attribute("class")
    assert driver.execute_script("return arguments[0].naturalWidth", image) >= 128

    log("undo and redo")
    # Undo takes the whole slider move back at once, on the server too; redo restores it.
    before = params["NIMBARA_FLOW_STRENGTH"]["value"]
    for button, expected in (("undo", before), ("redo", shown)):
        WebDriverWait(driver, 10).until(lambda d: d.find_element(By.ID, button).is_enabled())
        driver.find_element(By.ID, button).click()
        WebDriverWait(driver, 10).until(lambda d: float(field.get_attribute("value")) == expected)
        wait_ready(driver)
        assert studio.parameters()["NIMBARA_FLOW_STRENGTH"]["value"] == expected, button
    assert studio.parameters()["NIMBARA_FLOW_MODE"]["value"] == 2

    log("a refused value")
    # Typed outside the hard range: the server's message is shown, nothing changes, and the
    # field shows the value the server holds again.
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys("9", Keys.ENTER)
    toast = driver.find_element(By.ID, "toast")
    WebDriverWait(driver, 10).until(lambda d: toast.is_displayed())
    assert "NIMBARA_FLOW_STRENGTH=9" in toast.text and "outside the range" in toast.text, toast.text
    WebDriverWait(driver, 10).until(lambda d: float(field.get_attribute("value")) == shown)
    wait_ready(driver)
    assert studio.parameters()["NIMBARA_FLOW_STRENGTH"]["value"] == shown
    toast.click()

    log("gradient editor")
    # A click on the strip adds a knot there, with the colour the strip shows; Delete removes it.
    knots = json.loads(studio.get("/api/gradient"))["knots"]
    strip = driver.find_element(By.CSS_SELECTOR, "canvas.gradient-strip")
    # The offset is from the strip's centre: a quarter of the way along.
    ActionChains(driver).move_to_element_with_offset(strip, -strip.rect["width"] * 0.25, 0).click().perform()
    WebDriverWait(driver, 10).until(lambda d: len(json.loads(studio.get("/api/gradient"))["knots"]) == len(knots) + 1)
    added = json.loads(studio.get("/api/gradient"))["knots"][-1]
    assert abs(added["position"] - 0.25) < 0.01, added
    # The default gradient's smooth knots at that position.
    t = (added["position"] - knots[0]["position"]) / (knots[1]["position"] - knots[0]["position"])
    t = t * t * (3 - 2 * t)
    expected = [a + (b - a) * t for a, b in zip(knots[0]["color"], knots[1]["color"])]
    assert all(abs(c - e) < 1e-3 for c, e in zip(added["color"], expected)), (added, expected)
    wait_ready(driver)
    driver.find_element(By.CSS_SELECTOR, ".knot-editor button[title^='Delete']").click()
    WebDriverWait(driver, 10).until(lambda d: json.loads(studio.get("/api/gradient"))["knots"] == knots)
    wait_ready(driver)


def take_screenshot(driver, studio, path):
    log("taking the screenshot")
    # A 1600×1000 page, whatever the browser's own frame takes.
    inner = driver.execute_script("return [window.innerWidth, window.innerHeight]")
    outer = driver.get_window_size()
    driver.set_window_size(outer["width"] + 1600 - inner[0], outer["height"] + 1000 - inner[1])
    Select(driver.find_element(By.ID, "preset-library")).select_by_value("jovian_storms")
    WebDriverWait(driver, 10).until(
        lambda d: studio.parameters()["NIMBARA_MAIN_STORM"]["value"] is True)
    driver.find_element(By.CSS_SELECTOR, '.segmented button[data-view="both"]').click()
    wait_ready(driver, 30)
    # The planet turned and tilted a little by dragging it, with some limb darkening.
    sphere = driver.find_element(By.CSS_SELECTOR, ".view-sphere img")
    ActionChains(driver).move_to_element(sphere).click_and_hold().move_by_offset(-40, 40).release().perform()
    limb = driver.find_element(By.ID, "limb")
    for _ in range(35):
        limb.send_keys(Keys.ARROW_RIGHT)
    wait_ready(driver, 30)
    driver.execute_script("document.activeElement.blur()")
    time.sleep(0.3)  # the badge fades out
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    driver.save_screenshot(path)
    print(f"screenshot: {path}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--studio", required=True, help="the nimbara-studio program")
    parser.add_argument("--screenshot", default=os.environ.get("NIMBARA_STUDIO_SCREENSHOT"),
                        help="write a screenshot of the page here")
    args = parser.parse_args()

    chromium = find_program("NIMBARA_CHROMIUM", ["chromium", "chromium-browser", "google-chrome"])
    chromedriver = find_program("NIMBARA_CHROMEDRIVER", ["chromedriver"])
    if not chromium:
        skip("Chromium is not installed (scripts/deps.sh chromium chromium-driver python3-selenium)")
    if not chromedriver:
        skip("chromedriver is not installed (scripts/deps.sh chromium-driver)")

    log("starting nimbara-studio")
    studio = Studio(args.studio)
    driver = None
    profile = tempfile.mkdtemp(prefix="nimbara-page-test-")
    try:
        try:
            log("starting Chromium")
            driver = start_browser(chromium, chromedriver, profile)
        except WebDriverException as error:
            raise AssertionError(f"Chromium did not start: {error.msg}")
        driver.set_page_load_timeout(20)
        try:
            check_page(driver, studio)
            if args.screenshot:
                take_screenshot(driver, studio, args.screenshot)
        except (AssertionError, TimeoutException):
            path = os.path.join(tempfile.gettempdir(), "nimbara-page-test-failure.png")
            driver.save_screenshot(path)
            logs = driver.execute_script("return document.querySelector('#toast')?.textContent || ''")
            print(f"the page at the failure: {path}; its last message: {logs!r}", file=sys.stderr)
            raise
    finally:
        if driver:
            driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
        log("stopping nimbara-studio")
        status = studio.stop()
    assert status in (0, 130), \
        f"nimbara-studio exited with {status} on SIGTERM; stderr: {studio.process.stderr.read()}"
    print("ok")


if __name__ == "__main__":
    main()
