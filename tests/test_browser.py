"""The WebAssembly build in headless Chromium (Debian's chromium and its
chromedriver, driven by selenium; nothing is downloaded): the conformance
vectors, the rules playground. Pages are served from the repository over
loopback only. Needs `make wasm`; without Chromium these tests fail and say so."""

import functools
import http.server
import shutil
import threading
from pathlib import Path

import pytest

pytestmark = pytest.mark.browser

ROOT = Path(__file__).resolve().parent.parent
CHROMEDRIVER = "/usr/bin/chromedriver"
ARTIFACTS = ROOT / "build" / "browser"


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                      ".js": "text/javascript", ".wasm": "application/wasm"}

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def site():
    assert (ROOT / "js" / "vorn.wasm").is_file(), "js/vorn.wasm is missing: run `make wasm` first"
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(QuietHandler, directory=str(ROOT)))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()
    thread.join()


@pytest.fixture(scope="module")
def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    assert Path(CHROMEDRIVER).exists(), "no chromedriver: apt-get install chromium chromium-driver (make browser-test)"
    assert shutil.which("chromium"), "no chromium: apt-get install chromium (make browser-test)"
    options = webdriver.ChromeOptions()
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--window-size=1280,1000"):
        options.add_argument(flag)
    options.binary_location = shutil.which("chromium")
    driver = webdriver.Chrome(options=options, service=Service(CHROMEDRIVER))
    driver.set_script_timeout(120)
    yield driver
    driver.quit()


def wait_for(driver, expression, seconds=120):
    from selenium.webdriver.support.ui import WebDriverWait
    return WebDriverWait(driver, seconds).until(lambda d: d.execute_script(f"return {expression};"))


def test_every_conformance_vector_in_chromium(site, browser):
    browser.get(f"{site}/js/test/browser.html")
    report = wait_for(browser, "window.vornReport")
    assert "error" not in report, report.get("error")
    assert report["webAssembly"] and report["version"] == "3.1.1"
    assert report["failed"] == []
    assert report["passed"] + len(report["pythonOnly"]) == report["total"] > 500


PLAYGROUND_STATE = {"entities": {
    "aldric": {"properties": {"hp": 24, "max_hp": 30, "str": 3, "wis": 1, "int": 0},
               "tags": ["pc", "ally", "leader", "acts_offline"]},
    "brenna": {"properties": {"hp": 12, "max_hp": 18, "str": 0, "wis": 3, "int": 4, "rations": 0, "stamina": 3},
               "tags": ["pc", "ally", "acts_offline"]},
    "goblin": {"properties": {"hp": 9, "ac": 12}, "tags": ["enemy"]},
    "goblin_chief": {"properties": {"hp": 16, "ac": 14}, "tags": ["enemy", "leader"]},
}}


def run_in_playground(browser, ruleset_text=None):
    from selenium.webdriver.common.by import By
    if ruleset_text is not None:
        browser.execute_script("const r = document.getElementById('ruleset'); r.value = arguments[0];"
                               "r.dispatchEvent(new Event('input'));", ruleset_text)
    browser.find_element(By.ID, "run").click()
    return browser.find_element(By.ID, "status").text


def test_playground_shows_the_engines_roll_and_changes_then_its_refusal(site, browser):
    import json

    import vorn_engine_native as vorn
    from selenium.webdriver.common.by import By

    browser.get(f"{site}/web/playground/")
    wait_for(browser, "document.body.dataset.ready === 'true'")
    ruleset = json.loads((ROOT / "examples" / "five_actions.json").read_text(encoding="utf-8"))

    status = run_in_playground(browser)
    expected = json.loads(vorn.evaluate_action(json.dumps(PLAYGROUND_STATE), json.dumps(ruleset["strike"]["check"]),
                                               "aldric", "goblin_chief", 7))
    shown = {name: browser.find_element(By.ID, cell).text
             for name, cell in [("roll", "roll-value"), ("dc", "dc"), ("delta", "delta"), ("degree", "degree")]}
    assert shown == {"roll": str(expected["roll"]), "dc": str(expected["dc"]), "delta": str(expected["delta"]),
                     "degree": expected["degree"] or "none"}, status
    before = PLAYGROUND_STATE["entities"]["goblin_chief"]["properties"]["hp"]
    after = expected["state"]["entities"]["goblin_chief"]["properties"]["hp"]
    rows = [[td.text for td in row.find_elements(By.TAG_NAME, "td")]
            for row in browser.find_elements(By.CSS_SELECTOR, "#changes tr.changed")]
    if before != after:
        assert ["goblin_chief", "hp", str(before), str(after)] in rows
    assert json.loads(browser.find_element(By.ID, "new-state").text) == expected["state"]
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    browser.save_screenshot(str(ARTIFACTS / "playground.png"))

    broken = (ROOT / "examples" / "five_actions_broken.json").read_text(encoding="utf-8")
    run_in_playground(browser, broken)
    try:
        vorn.evaluate_action(json.dumps(PLAYGROUND_STATE), json.dumps(json.loads(broken)["strike"]["check"]),
                             "aldric", "goblin_chief", 7)
        raise AssertionError("the broken strike was accepted natively")
    except ValueError as error:
        message = str(error)
    assert browser.find_element(By.ID, "message").text == message
    assert message.startswith("AST: ")
    browser.save_screenshot(str(ARTIFACTS / "playground-refused.png"))


def test_client_prediction_matches_the_server_frame_by_frame(site, browser):
    import subprocess
    import sys
    import time

    server = subprocess.Popen([sys.executable, str(ROOT / "examples" / "web_client" / "server.py"), "--port", "0",
                               "--http-port", "-1", "--frames", "600"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    hashes = {}
    lines = []

    def read():
        for line in server.stdout:
            lines.append(line)
            parts = line.split()
            if parts[:1] == ["frame"]:
                hashes[int(parts[1])] = parts[2]

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        deadline = time.monotonic() + 30
        while not any(line.startswith("listening ") for line in lines):
            assert server.poll() is None, f"the server stopped: {server.stderr.read()[-2000:]}"
            assert time.monotonic() < deadline, "the server never said where it listens"
            time.sleep(0.05)
        port = next(line.split()[1] for line in lines if line.startswith("listening "))
        # 120 ms each way: the player's commands reach the server frames late.
        browser.get(f"{site}/examples/web_client/?ws=ws://127.0.0.1:{port}&latency=120")
        report = wait_for(browser, "window.clientReport && (window.clientReport.error || "
                                   "window.clientReport.checked >= 300) && window.clientReport", seconds=90)
        assert report["error"] is None, report["error"]
        assert report["mismatches"] == []
        assert report["corrections"] >= 1, "the prediction was never corrected"
        assert report["confirmedHash"] == hashes[report["confirmedFrame"]]
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        browser.save_screenshot(str(ARTIFACTS / "web_client.png"))
    finally:
        server.terminate()
        server.wait(timeout=10)
        reader.join(timeout=10)
