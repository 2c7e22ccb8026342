#!/usr/bin/env python3
"""The server's pages in headless Chromium: login, the top page, a group and
a report whose path holds markup, which must show as text.

    pages_test.py PELORIN_SERVER CRASH.ZRL OUTDIR

Starts its own server (SQLite, a free loopback port), uploads the report,
and leaves screenshots of the pages in OUTDIR."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import urllib.request
import uuid

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

HOSTILE = "<img src=x onerror=alert(1)>"


def upload(url, token, product, report):
    boundary = uuid.uuid4().hex
    body = (
        f"--{boundary}\r\nContent-Disposition: form-data; name=\"product\"\r\n\r\n{product}\r\n"
        f"--{boundary}\r\nContent-Disposition: form-data; name=\"report\"; filename=\"App.ZRL\"\r\n"
        f"Content-Type: application/octet-stream\r\n\r\n").encode() + report + f"\r\n--{boundary}--\r\n".encode()
    request = urllib.request.Request(url + "/api/v1/reports", data=body, method="POST", headers={
        "Authorization": "Bearer " + token,
        "Content-Type": "multipart/form-data; boundary=" + boundary})
    with urllib.request.urlopen(request, timeout=30) as answer:
        assert answer.status == 201, answer.status


def main():
    server, crash, out = sys.argv[1:4]
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="pelorin-pages.")
    serve = None
    driver = None
    try:
        data = os.path.join(work, "data")
        def token(*what):
            return subprocess.run([server, "token", "add", "--data", data, *what], check=True,
                                  capture_output=True, text=True, timeout=30).stdout.strip()
        upload_token = token("--product", "Billing")
        viewer = token("--viewer")
        serve = subprocess.Popen([server, "serve", "--data", data, "--listen", "127.0.0.1:0"],
                                 stdout=subprocess.PIPE, text=True)
        line = serve.stdout.readline()
        assert "listening on" in line, line
        url = line.split("listening on ")[1].strip()

        report = open(crash, "rb").read().replace(b"Z:\\tmp\\symt2\\sym_dwarf5.exe",
                                                  b"Z:\\tmp\\" + HOSTILE.encode() + b"\\sym_dwarf5.exe")
        report += b"\r\nAnnotations:\r\n  channel=beta\r\n"
        upload(url, upload_token, "Billing", report)

        options = webdriver.ChromeOptions()
        for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1280,1400", "--user-data-dir=" + os.path.join(work, "chrome")):
            options.add_argument(flag)
        options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
        driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"),
                                  options=options)
        driver.set_page_load_timeout(30)

        driver.get(url + "/")
        assert driver.current_url.endswith("/login"), driver.current_url
        driver.find_element(By.NAME, "token").send_keys(viewer)
        driver.find_element(By.ID, "login").click()
        assert driver.current_url == url + "/", driver.current_url + driver.page_source[:1500]
        cookies = {c["name"]: c for c in driver.get_cookies()}
        session = cookies["pelorin_session"]
        assert session["httpOnly"] and session["sameSite"] == "Strict", session
        assert driver.execute_script("return document.cookie").find("pelorin_session") < 0
        assert "Billing" in driver.find_element(By.TAG_NAME, "h2").text
        assert driver.find_elements(By.CSS_SELECTOR, "svg.chart rect"), "no chart bars"
        driver.save_screenshot(os.path.join(out, "top.png"))

        driver.find_element(By.CSS_SELECTOR, "table.groups a").click()
        assert "/groups/" in driver.current_url
        assert "1.2.3.4" in driver.page_source and "Wine 8.0" in driver.page_source
        driver.save_screenshot(os.path.join(out, "group.png"))

        driver.find_element(By.CSS_SELECTOR, "table.reports a").click()
        assert "/reports/" in driver.current_url
        # The markup is text on the page, not an element of it.
        assert not driver.find_elements(By.TAG_NAME, "img"), "the report's markup became an element"
        stack = driver.find_element(By.ID, "stack").text
        assert HOSTILE in stack, stack[:400]
        assert "channel" in driver.find_element(By.ID, "annotations").text
        # Listings and stack dumps are folded until opened.
        folded = driver.find_elements(By.CSS_SELECTOR, "#stack details")
        assert folded and not folded[0].get_attribute("open")
        assert "Stack Dump" not in folded[0].text
        folded[0].find_element(By.TAG_NAME, "summary").click()
        assert "Stack Dump" in folded[0].text
        driver.save_screenshot(os.path.join(out, "report.png"))
        # The browser saw nothing refused by the page's policy and no script ran.
        errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
        assert not errors, errors
        print("pages: login, top page, group and report as expected; screenshots in", out)
    finally:
        if driver:
            driver.quit()
        if serve:
            serve.send_signal(signal.SIGTERM)
            serve.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
