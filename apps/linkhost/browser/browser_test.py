#!/usr/bin/python3
"""The web page in headless Chromium: pairs, lists the demo agents, opens one, sends a message and
finds it in the conversation, sees a live digest entry arrive, receives an inbound message in the
inbox, reloads and still sees it. Fails on any console error or any request to another origin.
Saves screenshots in OUT_DIR and prints the page weight of a cold load and the time from
navigation to the agent list.

browser_test.py LINKHOST VORN_SIM OUT_DIR [--https] [--device-credentials]

With --https the page is served over HTTPS with the host's self-signed certificate, which this
browser alone trusts, by its key (--ignore-certificate-errors-spki-list). The host runs with
--shared-token unless --device-credentials is given: then the page pairs with a one-time code and
uses the credential it is given for everything after; a second browser profile pairs as a second
phone; at the end the host unpairs the first, the page says so and offers pairing while the second
goes on receiving, and the first pairs again from a fresh pairing address.
"""
import base64, hashlib, json, os, re, shutil, socket, subprocess, sys, tempfile, time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

linkhost, vorn_sim, out_dir = sys.argv[1:4]
https = "--https" in sys.argv[4:]
credentials = "--device-credentials" in sys.argv[4:]
shot_prefix = ("web-https-" if https else "web-") + ("credentials-" if credentials else "")
work = tempfile.mkdtemp(prefix="linkhost-browser-")
env = dict(os.environ, VORN_SIM_WORLD=os.path.join(work, "world"))
state = os.path.join(work, "state")


def sim(*args):
    subprocess.run([vorn_sim, *args], env=env, check=True, stdout=subprocess.DEVNULL, timeout=20)


def deliver(sender, body):
    """Writes one inbound message to the daemon's socket and waits for its acknowledgement."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(10)
        s.connect(os.path.join(state, "inbound.sock"))
        line = {"headers": [["from", sender], ["type", "msg"], ["json", "{}"]], "body": body}
        s.sendall((json.dumps(line) + "\n").encode())
        answer = s.makefile().readline()
        assert '"stored"' in answer, answer


def start_host():
    qr_file = os.path.join(work, "qr.txt")
    host = subprocess.Popen(
        [linkhost, "--state", state, "--plaintext", "--listen", "127.0.0.1:0", "--web",
         "127.0.0.1:0", "--vorn", vorn_sim, "--no-qr", "--qr-file", qr_file]
        + ([] if credentials else ["--shared-token"]) + (["--web-https"] if https else []),
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        line = host.stderr.readline()
        if not line:
            break
        m = re.search(r"web listening on (https?://\S+)", line)
        if m:
            with open(qr_file) as f:
                return host, m.group(1), f.read().splitlines()[1]
    host.kill()
    raise AssertionError("linkhost did not say where the page is")


def spki_hash(certificate_pem):
    """The base64 SHA-256 of a certificate's public key, as Chromium's SPKI list takes it."""
    der = subprocess.run(["openssl", "x509", "-pubkey", "-noout"], input=certificate_pem,
                         capture_output=True, text=True, check=True).stdout
    spki = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=der.encode(),
                          capture_output=True, check=True).stdout
    return base64.b64encode(hashlib.sha256(spki).digest()).decode()


def browser(profile="chromium"):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--no-first-run",
                "--user-data-dir=" + os.path.join(work, profile)]:
        options.add_argument(arg)
    if https:
        with open(os.path.join(state, "web-cert.pem")) as f:
            options.add_argument("--ignore-certificate-errors-spki-list=" + spki_hash(f.read()))
    # A phone's screen: 360 CSS pixels wide (a headless window cannot be narrower than 500).
    options.add_experimental_option(
        "mobileEmulation", {"deviceMetrics": {"width": 360, "height": 760, "pixelRatio": 2}})
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(options=options, service=Service("/usr/bin/chromedriver"))
    driver.set_page_load_timeout(30)
    return driver


for name, st in [("planner", "active"), ("archivist", "idle-only"), ("nightly-batch", "suspended")]:
    sim("endpoint", "set", name, "--state", st)
sim("endpoint", "set", "scout", "--state", "remote", "--node", "node-7f3a9c")
sim("endpoint", "post", "planner", "--from", "planner", "--text", "planner online")

def fresh_pairing_address():
    shown = subprocess.run([linkhost, "qr", "--no-qr", "--state", state], env=env, check=True,
                           capture_output=True, text=True, timeout=20).stdout
    return next(line for line in shown.splitlines() if "#p=" in line)


def pair_in(d, wait, address, name):
    """Pairs the page of `d` as `name` from the pairing address `address`."""
    d.get(address)
    wait.until(lambda d: d.find_element(By.ID, "device").is_displayed())
    d.find_element(By.ID, "device").send_keys(name)
    d.find_element(By.CSS_SELECTOR, "#pair-form button").click()
    try:
        wait.until(lambda d: "nightly-batch" in d.find_element(By.ID, "agents").text)
    except Exception:
        raise AssertionError(name + " not paired: " + d.find_element(By.ID, "error").text)


host, address, pairing = start_host()
driver = second = None
try:
    driver = browser()
    wait = WebDriverWait(driver, 20)
    text_of = lambda id: driver.find_element(By.ID, id).text

    driver.get(pairing)
    wait.until(lambda d: d.find_element(By.ID, "device").is_displayed())
    assert "#" not in driver.current_url, "the fragment stays in the address bar"
    driver.save_screenshot(os.path.join(out_dir, shot_prefix + "pair.png"))
    driver.find_element(By.ID, "device").send_keys("browser-phone")
    driver.find_element(By.CSS_SELECTOR, "#pair-form button").click()
    wait.until(lambda d: "nightly-batch" in text_of("agents"))
    driver.save_screenshot(os.path.join(out_dir, shot_prefix + "agents.png"))

    # A cold load: the paired page navigated to again with the cache off, to the agent list.
    driver.execute_cdp_cmd("Network.enable", {})
    driver.execute_cdp_cmd("Network.setCacheDisabled", {"cacheDisabled": True})
    driver.get(address + "/")
    wait.until(lambda d: "nightly-batch" in text_of("agents"))
    shown_ms = driver.execute_script("return performance.now()")
    weight = driver.execute_script(
        "return performance.getEntriesByType('navigation').concat("
        "performance.getEntriesByType('resource')).reduce((n, e) => n + e.transferSize, 0)")
    origins = driver.execute_script(
        "return performance.getEntriesByType('resource').map(e => new URL(e.name).origin)")
    assert all(o == address for o in origins), origins
    print(f"{address}: page weight, cold load: {weight} bytes; navigation to agent list: {shown_ms:.0f} ms")
    driver.execute_cdp_cmd("Network.setCacheDisabled", {"cacheDisabled": False})

    driver.find_element(By.XPATH, "//ul[@id='agents']/li[span='planner']").click()
    wait.until(lambda d: "planner online" in d.execute_script(
        "return document.getElementById('digest').textContent"))
    driver.find_element(By.ID, "body").send_keys("status, please")
    driver.find_element(By.CSS_SELECTOR, "#send-form button").click()
    wait.until(lambda d: text_of("outcome").startswith("sent"))
    wait.until(lambda d: "status, please" in text_of("conversation"))
    driver.save_screenshot(os.path.join(out_dir, shot_prefix + "conversation.png"))

    driver.find_element(By.ID, "tab-digest").click()
    time.sleep(1)  # the follow starts right after the snapshot is shown
    sim("endpoint", "post", "planner", "--from", "planner", "--text", "a live entry")
    wait.until(lambda d: "a live entry" in text_of("digest"))
    driver.save_screenshot(os.path.join(out_dir, shot_prefix + "digest.png"))

    deliver("planner", "hello phone")
    driver.find_element(By.ID, "back").click()
    wait.until(lambda d: "hello phone" in text_of("inbox"))
    assert "1 unread from planner" in text_of("inbox"), text_of("inbox")
    driver.refresh()
    wait.until(lambda d: "hello phone" in text_of("inbox"))
    driver.save_screenshot(os.path.join(out_dir, shot_prefix + "inbox.png"))

    if credentials:
        stored = driver.execute_script("return localStorage.getItem('credential')")
        code = json.loads(driver.execute_script("return localStorage.getItem('payload')"))["token"]
        assert stored and stored != code, "the page keeps no credential of its own"
        # A second browser profile is a second phone, with a credential of its own.
        second = browser("chromium-second")
        second_wait = WebDriverWait(second, 20)
        pair_in(second, second_wait, fresh_pairing_address(), "browser-phone-b")
        second_credential = second.execute_script("return localStorage.getItem('credential')")
        assert second_credential and second_credential != stored
        subprocess.run([linkhost, "revoke", "browser-phone", "--state", state], env=env, check=True,
                       stdout=subprocess.DEVNULL, timeout=20)
        wait.until(lambda d: "unpaired by the host" in text_of("error"))
        wait.until(lambda d: d.find_element(By.ID, "device").is_displayed())
        assert driver.execute_script("return localStorage.getItem('credential')") is None
        driver.save_screenshot(os.path.join(out_dir, shot_prefix + "unpaired.png"))
        # The other phone works on.
        deliver("planner", "for the second phone")
        second_wait.until(lambda d: "for the second phone" in d.find_element(By.ID, "inbox").text)
        assert second.execute_script("return localStorage.getItem('credential')") == second_credential
        second_errors = [e for e in second.get_log("browser") if e["level"] == "SEVERE"]
        assert not second_errors, second_errors
        second.quit()
        second = None
        address_again = fresh_pairing_address()
        # Opened in the same tab, only the fragment changes: the page must start again by itself.
        driver.execute_script("window.before = true")
        driver.get(address_again)
        wait.until(lambda d: not d.execute_script("return window.before")
                   and d.find_element(By.ID, "device").is_displayed())
        driver.find_element(By.ID, "device").send_keys("browser-phone-2")
        driver.find_element(By.CSS_SELECTOR, "#pair-form button").click()
        try:
            wait.until(lambda d: "nightly-batch" in text_of("agents"))
        except Exception:
            raise AssertionError("not paired again: " + text_of("error"))
        deliver("planner", "hello again")
        wait.until(lambda d: "hello again" in text_of("inbox"))

    errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
    assert not errors, errors
    driver.quit()
    driver = None
    # A clean stop (under the sanitizers, also no error found on the way).
    host.terminate()
    status = host.wait(30)
    assert status == 0, f"linkhost exited with {status}: {host.stderr.read()}"
    print("browser test passed; screenshots in", out_dir)
finally:
    for d in (driver, second):
        if d:
            d.quit()
    if host.poll() is None:
        host.kill()
        host.wait()
    shutil.rmtree(work, ignore_errors=True)
