#!/usr/bin/python3
"""Drives the administration page in a headless Chromium.

Usage: admin_page.py URL SCREENSHOT

Opens the page, marks the configuration as changed, restarts every PHP
process and checks what the page shows after each step; saves a screenshot
of the page as the restart's answer shows it. Prints one line per step and exits 0 when
every check held.
"""
import os
import shutil
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=1200,900", "--user-data-dir=" + profile):
        options.add_argument(flag)
    # Chromium will not start as root with its sandbox on.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    return webdriver.Chrome(service=Service(executable_path=driver_path), options=options)


def text(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def expect(condition, what):
    if not condition:
        raise AssertionError(what)
    print("ok:", what, flush=True)


def main():
    url, screenshot = sys.argv[1], sys.argv[2]
    profile = tempfile.mkdtemp(prefix="vexo-chromium-")
    driver = browser(profile)
    wait = WebDriverWait(driver, 30)
    try:
        driver.get(url)
        expect(driver.title == "Vexo Server: administration", "the page opens: " + driver.title)
        rows = driver.find_elements(By.CSS_SELECTOR, "#extensions tr td:first-child")
        expect("utils" in [r.text for r in rows], "the managed extensions are listed")
        expect(text(driver, "configuration-changed") == "no", "the configuration is unchanged at first")
        first_pid = text(driver, "pid")

        driver.find_element(By.ID, "mark").click()
        wait.until(expected_conditions.presence_of_element_located((By.ID, "message")))
        expect(text(driver, "message") == "The configuration is marked as changed.", "marking is confirmed")
        expect(text(driver, "configuration-changed") == "yes", "the page shows the change")

        driver.find_element(By.ID, "restart").click()
        wait.until(expected_conditions.text_to_be_present_in_element((By.ID, "message"), "has been restarted"))
        expect(text(driver, "pid") != first_pid, "a fresh process serves the page after the restart")
        driver.save_screenshot(screenshot)
        print("screenshot:", screenshot, flush=True)
        # The restarting process ends just after its answer; once it has,
        # every process runs the current configuration.
        deadline = time.monotonic() + 20
        while text(driver, "configuration-changed") != "no" and time.monotonic() < deadline:
            time.sleep(0.5)
            driver.get(url)
        expect(text(driver, "configuration-changed") == "no", "the restart leaves no process with the old configuration")
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
