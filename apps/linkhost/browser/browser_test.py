#!/usr/bin/python3
"""The web page in headless Chromium: pairs with the default name offered, lists the demo agents
with their states in words, opens a long conversation at its end, sends (the outcome on the
message), sees a reply appear while the conversation is open and a live digest entry arrive,
counts unread messages on the home list and in the title (also after a reload), shows a message
that is only data readably, opens a sender that is no agent without a run of the network tool,
shows every screen at 360 and 1280 px in both themes (axe-core finds no serious or critical
violation on any), sends with Enter where there is a keyboard, and lives through the host
stopping and starting again. Fails on any console error (but the refused connections while the
host is stopped) or any request to another origin. Saves screenshots in OUT_DIR and prints the
page weight of a cold load and the time from navigation to the agent list.

browser_test.py LINKHOST VORN_SIM OUT_DIR [--https] [--device-credentials | --inbox-cuts]

With --https the page is served over HTTPS with the host's self-signed certificate, which this
browser alone trusts, by its key (--ignore-certificate-errors-spki-list). The host runs with
--shared-token unless --device-credentials is given: then the page pairs with a one-time code and
uses the credential it is given for everything after; a second browser profile pairs as a second
phone; at the end the host unpairs the first, the page says so and offers pairing while the second
goes on receiving, and the first pairs again from a fresh pairing address.

With --inbox-cuts the page is served through a proxy that cuts its connection to the host twice:
once inside the answer that carries a new message (the page never gets it) and once right after
the answer that carries the next (its acknowledgement is never sent). Each message appears in the
open page without a reload, once, and stays after a reload; the host holds nothing after that.
"""
import base64, hashlib, json, os, re, shutil, socket, subprocess, sys, tempfile, threading, time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

import page_support
from page_support import check_accessibility, start_daemon

linkhost, real_vorn_sim, out_dir = sys.argv[1:4]
https = "--https" in sys.argv[4:]
credentials = "--device-credentials" in sys.argv[4:]
inbox_cuts = "--inbox-cuts" in sys.argv[4:]
shot_prefix = (("web-https-" if https else "web-") + ("credentials-" if credentials else "")
               + ("inbox-cuts-" if inbox_cuts else ""))
work = tempfile.mkdtemp(prefix="linkhost-browser-")
env = dict(os.environ, VORN_SIM_WORLD=os.path.join(work, "world"))
state = os.path.join(work, "state")
# The network tool as the host runs it: vorn-sim, each run noted in a file, so that the test can
# tell which requests cost a run.
runs = os.path.join(work, "runs.txt")
vorn_sim = os.path.join(work, "vorn-sim")
with open(vorn_sim, "w") as f:
    f.write(f'#!/bin/sh\necho "$*" >>{runs}\nexec {real_vorn_sim} "$@"\n')
os.chmod(vorn_sim, 0o755)


def digest_runs():
    """How many runs of the network tool asked for a digest."""
    try:
        with open(runs) as f:
            return sum("digest" in line for line in f)
    except FileNotFoundError:
        return 0


def sim(*args):
    subprocess.run([real_vorn_sim, *args], env=env, check=True, stdout=subprocess.DEVNULL, timeout=20)


def deliver(sender, body, data="{}"):
    page_support.deliver(state, sender, body, data)


def start_host(web="127.0.0.1:0"):
    host, address, qr = start_daemon(
        linkhost, ["--state", state, "--plaintext", "--listen", "127.0.0.1:0", "--web", web,
                   "--vorn", vorn_sim, "--no-qr"]
        + ([] if credentials else ["--shared-token"]) + (["--web-https"] if https else []),
        env, os.path.join(work, "qr.txt"))
    return host, address, qr.splitlines()[1]


class CuttingProxy:
    """Forwards plain HTTP and WebSocket connections to the page's host. Armed with a text, it
    cuts the connection whose host-to-page WebSocket message carries that text: "inside" forwards
    half of the message, "after" all of it; then both sides are closed."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.armed = None  # (text, "inside" or "after")
        self.cuts = 0
        self.lock = threading.Lock()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def arm(self, text, where):
        with self.lock:
            self.armed = (text.encode(), where)

    def accept(self):
        while True:
            page, _ = self.listener.accept()
            host = socket.create_connection(("127.0.0.1", self.target_port))
            threading.Thread(target=self.upward, args=(page, host), daemon=True).start()
            threading.Thread(target=self.downward, args=(host, page), daemon=True).start()

    @staticmethod
    def close(*sockets):
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def upward(self, page, host):
        try:
            while data := page.recv(65536):
                host.sendall(data)
        except OSError:
            pass
        self.close(page, host)

    def downward(self, host, page):
        """The HTTP answers go through as they are; after a 101 answer, whole WebSocket frames."""
        buf, upgraded = b"", False
        try:
            while data := host.recv(65536):
                buf += data
                if not upgraded:
                    if buf.startswith(b"HTTP/1.1 101") and b"\r\n\r\n" in buf:
                        head, buf = buf.split(b"\r\n\r\n", 1)
                        page.sendall(head + b"\r\n\r\n")
                        upgraded = True
                    elif b"HTTP/1.1 101".startswith(buf[:12]):
                        continue  # perhaps the start of an upgrade's answer
                    else:
                        page.sendall(buf)
                        buf = b""
                        continue
                buf, cut = self.forward_frames(buf, page)
                if cut:
                    break
        except OSError:
            pass
        self.close(page, host)

    def forward_frames(self, buf, page):
        """Sends the whole frames in `buf` on, or cuts where armed; what is left, and whether cut."""
        while (size := self.message_size(buf)) and len(buf) >= size:
            message, buf = buf[:size], buf[size:]
            where = self.cut_at(message)
            if where:
                page.sendall(message[: size // 2] if where == "inside" else message)
                return buf, True
            page.sendall(message)
        return buf, False

    @staticmethod
    def message_size(buf):
        """The size of the first whole unmasked WebSocket frame in `buf`, or None."""
        if len(buf) < 2:
            return None
        length, at = buf[1] & 0x7F, 2
        if length == 126:
            if len(buf) < 4:
                return None
            length, at = int.from_bytes(buf[2:4], "big"), 4
        elif length == 127:
            if len(buf) < 10:
                return None
            length, at = int.from_bytes(buf[2:10], "big"), 10
        return at + length

    def cut_at(self, message):
        with self.lock:
            if self.armed and self.armed[0] in message:
                where, self.armed = self.armed[1], None
                self.cuts += 1
                return where
        return None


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
    driver.set_script_timeout(30)
    return driver


def check_inbox_through_cuts(text_of, wait):
    """Two messages delivered while the page is open, each answer cut on its way (see the top)."""
    proxy.arm("first live message", "inside")
    deliver("planner", "first live message")
    wait.until(lambda d: "first live message" in text_of("inbox"))
    proxy.arm("second live message", "after")
    deliver("planner", "second live message")
    wait.until(lambda d: "second live message" in text_of("inbox"))
    assert proxy.cuts == 2, f"{proxy.cuts} cuts"
    # The acknowledgement lost with the second cut goes with the page's next drain.
    devices = lambda: subprocess.run([linkhost, "devices", "--state", state], env=env, check=True,
                                     capture_output=True, text=True, timeout=20).stdout
    wait.until(lambda d: "browser-phone\t0 messages waiting" in devices())
    for shown in ["as it arrived", "after a reload"]:
        # The list may be drawn anew between finding the row and clicking it.
        wait.until(lambda d: d.find_element(By.CSS_SELECTOR, "#agents button[data-name='planner']").click() or True)
        wait.until(lambda d: "second live message" in text_of("conversation"))
        conversation = text_of("conversation")
        for text in ["first live message", "second live message"]:
            assert conversation.count(text) == 1, f"{text} {shown}: {conversation}"
        driver.refresh()
        wait.until(lambda d: "second live message" in text_of("inbox"))
    driver.save_screenshot(os.path.join(out_dir, shot_prefix + "inbox.png"))


for name, st in [("planner", "active"), ("archivist", "idle-only"), ("nightly-batch", "suspended")]:
    sim("endpoint", "set", name, "--state", st)
sim("endpoint", "set", "scout", "--state", "remote", "--node", "node-7f3a9c")
sim("endpoint", "post", "planner", "--from", "planner", "--text", "planner online")

def fresh_pairing_address():
    shown = subprocess.run([linkhost, "qr", "--no-qr", "--qr", "web", "--state", state], env=env,
                           check=True, capture_output=True, text=True, timeout=20).stdout
    return next(line for line in shown.splitlines() if "#p=" in line)


def pair_in(d, wait, address, name):
    """Pairs the page of `d` as `name` from the pairing address `address`."""
    d.get(address)
    wait.until(lambda d: d.find_element(By.ID, "device").is_displayed())
    d.find_element(By.ID, "device").clear()
    d.find_element(By.ID, "device").send_keys(name)
    d.find_element(By.CSS_SELECTOR, "#pair-form button").click()
    try:
        wait.until(lambda d: "nightly-batch" in d.find_element(By.ID, "agents").text)
    except Exception:
        raise AssertionError(name + " not paired: " + d.find_element(By.ID, "error").text)


host, address, pairing = start_host()
if inbox_cuts:
    proxy = CuttingProxy(int(address.rsplit(":", 1)[1]))
    proxied = f"http://127.0.0.1:{proxy.port}"
    address, pairing = proxied, pairing.replace(address, proxied)
driver = second = None
try:
    driver = browser()
    # The page renders its lists again as answers come: an element found may be replaced before
    # it is read, so a wait tries again.
    wait = WebDriverWait(driver, 20, ignored_exceptions=[StaleElementReferenceException])
    text_of = lambda id: driver.find_element(By.ID, id).text

    driver.get(pairing)
    wait.until(lambda d: d.find_element(By.ID, "device").is_displayed())
    assert "#" not in driver.current_url, "the fragment stays in the address bar"
    assert driver.find_element(By.ID, "device").get_attribute("value"), "no default device name"
    driver.save_screenshot(os.path.join(out_dir, shot_prefix + "pair.png"))
    check_accessibility(driver, "pairing")
    driver.find_element(By.ID, "device").clear()
    driver.find_element(By.ID, "device").send_keys("browser-phone")
    driver.find_element(By.CSS_SELECTOR, "#pair-form button").click()
    wait.until(lambda d: "nightly-batch" in text_of("agents"))
    driver.save_screenshot(os.path.join(out_dir, shot_prefix + "agents.png"))

    if inbox_cuts:
        check_inbox_through_cuts(text_of, wait)
    else:
        # A cold load: the paired page navigated to again with the cache and the service worker
        # off, to the agent list.
        driver.execute_cdp_cmd("Network.enable", {})
        driver.execute_cdp_cmd("Network.setCacheDisabled", {"cacheDisabled": True})
        driver.execute_cdp_cmd("Network.setBypassServiceWorker", {"bypass": True})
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
        driver.execute_cdp_cmd("Network.setBypassServiceWorker", {"bypass": False})

        row = lambda name: driver.find_element(By.CSS_SELECTOR, f"#agents button[data-name='{name}']")
        script = driver.execute_script
        # Replies that came before: the conversation holds more than a screen of them.
        for i in range(30):
            deliver("planner", f"earlier reply {i}\nwith a second line")
        wait.until(lambda d: "earlier reply 29" in text_of("agents"))
        assert "asleep until something arrives" in text_of("agents"), text_of("agents")
        wait.until(lambda d: row("planner").click() or True)
        wait.until(lambda d: "planner online" in script(
            "return document.getElementById('digest').textContent"))
        wait.until(lambda d: "earlier reply 29" in text_of("conversation"))
        at_end = "const c = document.getElementById('conversation'); " \
                 "return c.scrollHeight - c.scrollTop - c.clientHeight < 48"
        assert script("return document.getElementById('conversation').scrollHeight > 2 * "
                      "document.getElementById('conversation').clientHeight"), "not a long conversation"
        wait.until(lambda d: script(at_end))
        assert not driver.find_element(By.ID, "send-form").get_attribute("hidden")
        driver.find_element(By.ID, "body").send_keys("status, please")
        driver.find_element(By.CSS_SELECTOR, "#send-form button").click()
        last_out = "const o = document.querySelectorAll('#conversation li.out'); " \
                   "return o.length ? o[o.length - 1].textContent : ''"
        wait.until(lambda d: "status, please" in script(last_out) and "delivered" in script(last_out))
        assert script(at_end), "the sent message is not in view"
        # On a touch screen Enter breaks the line; the Send button sends.
        driver.find_element(By.ID, "body").send_keys("and the queue?\nnow")
        assert driver.find_element(By.ID, "body").get_attribute("value") == "and the queue?\nnow"
        driver.find_element(By.CSS_SELECTOR, "#send-form button").click()
        wait.until(lambda d: "and the queue?" in script(last_out) and "delivered" in script(last_out))
        driver.save_screenshot(os.path.join(out_dir, shot_prefix + "conversation.png"))

        # A reply while the conversation is open appears in it, and it stays at its end.
        deliver("planner", "a live reply")
        started = time.monotonic()
        WebDriverWait(driver, 2, ignored_exceptions=[StaleElementReferenceException]).until(lambda d: "a live reply" in text_of("conversation"))
        print(f"a reply appeared in the open conversation after {time.monotonic() - started:.2f} s")
        wait.until(lambda d: script(at_end))

        driver.find_element(By.ID, "tab-digest").click()
        assert not driver.find_element(By.ID, "send-form").is_displayed(), "a send box on the digest"
        time.sleep(1)  # the follow starts right after the snapshot is shown
        sim("endpoint", "post", "planner", "--from", "planner", "--text", "a live entry")
        wait.until(lambda d: "a live entry" in text_of("digest"))
        driver.save_screenshot(os.path.join(out_dir, shot_prefix + "digest.png"))

        # The home list: unread counts on the row and in the title; a message that is only data
        # readable; a sender that is no agent opens without a digest.
        driver.find_element(By.ID, "back").click()
        deliver("planner", "hello phone")
        deliver("ops-bot", "", '{"disk": "91%", "host": "build-3"}')
        wait.until(lambda d: "hello phone" in text_of("inbox"))
        wait.until(lambda d: "data: disk, host" in row("ops-bot").text)
        wait.until(lambda d: row("planner").find_element(By.CLASS_NAME, "badge").text == "1")
        wait.until(lambda d: d.title.startswith("(2) "))
        driver.refresh()
        wait.until(lambda d: "hello phone" in text_of("inbox"))
        assert driver.title.startswith("(2) "), driver.title
        driver.save_screenshot(os.path.join(out_dir, shot_prefix + "inbox.png"))
        runs_before = digest_runs()
        wait.until(lambda d: row("ops-bot").click() or True)
        wait.until(lambda d: "91%" in script("return document.getElementById('conversation').textContent"))
        assert not driver.find_element(By.ID, "tab-digest").is_displayed(), "a digest tab for ops-bot"
        driver.find_element(By.CSS_SELECTOR, "#conversation details.data summary").click()
        wait.until(lambda d: "build-3" in text_of("conversation"))
        time.sleep(1)
        assert digest_runs() == runs_before, "opening a sender that is no agent ran the network tool"
        assert driver.title == "(1) linkhost", driver.title
        driver.find_element(By.ID, "back").click()

        # Every screen at a phone's width and at a desktop's (two panes), in the light and the dark
        # theme of the system.
        def screens(width, theme):
            driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
                "features": [{"name": "prefers-color-scheme", "value": theme}]})
            name = lambda screen: os.path.join(out_dir, f"{shot_prefix}{width}-{theme}-{screen}.png")
            driver.find_element(By.ID, "back").click() if width < 900 and \
                driver.find_element(By.ID, "back").is_displayed() else None
            wait.until(lambda d: "planner" in text_of("agents"))
            driver.save_screenshot(name("home"))
            check_accessibility(driver, f"home, {width} px, {theme}")
            wait.until(lambda d: row("planner").click() or True)
            wait.until(lambda d: "and the queue?" in text_of("conversation"))
            wait.until(lambda d: script(at_end))
            driver.save_screenshot(name("conversation"))
            check_accessibility(driver, f"conversation, {width} px, {theme}")
            driver.find_element(By.ID, "tab-digest").click()
            wait.until(lambda d: "a live entry" in text_of("digest"))
            driver.save_screenshot(name("digest"))
            check_accessibility(driver, f"digest, {width} px, {theme}")
            driver.find_element(By.ID, "tab-conv").click()

        for theme in ("light", "dark"):
            screens(360, theme)
        driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": False})
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": 1280, "height": 800, "deviceScaleFactor": 1, "mobile": False})
        for theme in ("light", "dark"):
            screens(1280, theme)
        assert driver.find_element(By.ID, "agents").is_displayed(), "no list beside the agent"
        # With a keyboard, Enter sends and Shift+Enter breaks the line.
        driver.find_element(By.ID, "body").send_keys("one line" + Keys.SHIFT + Keys.ENTER + Keys.SHIFT
                                                     + "two lines" + Keys.ENTER)
        wait.until(lambda d: "one line\ntwo lines" in script(last_out) and "delivered" in script(last_out))
        driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})

        # The host stops: the page says it is reconnecting, a send says it cannot reach the host,
        # and once the host is back ("try now") the message goes.
        host.terminate()
        assert host.wait(30) == 0, host.stderr.read()
        wait.until(lambda d: "reconnecting" in text_of("status"))
        driver.find_element(By.ID, "body").send_keys("while away")
        driver.find_element(By.CSS_SELECTOR, "#send-form button").click()
        wait.until(lambda d: "not sent: the host cannot be reached" in script(last_out))
        assert driver.find_element(By.ID, "retry").is_displayed()
        driver.save_screenshot(os.path.join(out_dir, shot_prefix + "offline.png"))
        host, address_back, _ = start_host(address.split("//")[1])
        assert address_back == address, address_back
        script("document.getElementById('retry').click()")  # "try now"
        wait.until(lambda d: text_of("status") == "online")
        wait.until(lambda d: "while away" in script(last_out) and "delivered" in script(last_out))
        assert "cannot be reached" not in text_of("conversation"), text_of("conversation")

        if credentials:
            stored = driver.execute_script("return localStorage.getItem('credential')")
            code = json.loads(driver.execute_script("return localStorage.getItem('payload')"))["token"]
            assert stored and stored != code, "the page keeps no credential of its own"
            # A second browser profile is a second phone, with a credential of its own.
            second = browser("chromium-second")
            second_wait = WebDriverWait(second, 20, ignored_exceptions=[StaleElementReferenceException])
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
            driver.find_element(By.ID, "device").clear()
            driver.find_element(By.ID, "device").send_keys("browser-phone-2")
            driver.find_element(By.CSS_SELECTOR, "#pair-form button").click()
            try:
                wait.until(lambda d: "nightly-batch" in text_of("agents"))
            except Exception:
                raise AssertionError("not paired again: " + text_of("error"))
            deliver("planner", "hello again")
            wait.until(lambda d: "hello again" in text_of("inbox"))

            # A name another device has already: the page says so and offers another, and the code
            # stays good for it.
            driver.get(fresh_pairing_address())
            wait.until(lambda d: d.find_element(By.ID, "device").is_displayed())
            driver.find_element(By.ID, "device").clear()
            driver.find_element(By.ID, "device").send_keys("browser-phone-2")
            driver.find_element(By.CSS_SELECTOR, "#pair-form button").click()
            wait.until(lambda d: "another device paired with this host" in text_of("name-taken"))
            assert driver.find_element(By.ID, "device").get_attribute("value") == "browser-phone-2 2"
            driver.save_screenshot(os.path.join(out_dir, shot_prefix + "name-taken.png"))
            driver.find_element(By.CSS_SELECTOR, "#pair-form button").click()
            wait.until(lambda d: "planner" in text_of("agents"))
            assert driver.execute_script("return localStorage.getItem('device')") == "browser-phone-2 2"

        # Refused connections while the host was stopped are expected.

    errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"
              and "ERR_CONNECTION_REFUSED" not in e["message"]]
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
