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
