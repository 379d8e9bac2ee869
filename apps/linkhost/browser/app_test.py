#!/usr/bin/python3
"""The page as an installed app, in headless Chromium: the manifest makes it installable and the
page offers "Install"; the service worker registers (loopback HTTP is a secure context) and
keeps the page's files, so that with the daemon stopped the page opens from its cache with the
stored inbox and conversation readable, and a send says at once that it was not sent. The
Notifications switch asks for permission only when turned on, subscribes with the host's key and
gives the host the subscription, unsubscribes when turned off, and says in words when the
browser blocks notifications, when the address is not secure, when its certificate is not trusted
(the browser's warning clicked through), and on an iPhone not added to the Home Screen (with the
"Add to Home Screen" steps). A push delivered to the service worker through
the DevTools protocol shows one notification per sender, the newest in place of the one before;
its tap opens the sender's conversation.

A real push subscription needs the browser's push service, which is out of reach here: the test
puts a stand-in PushManager into the page (its subscription points at a push host the daemon
is told to allow, and is never sent to). Neither can a headless browser tap a notification: the
test dispatches the notificationclick event in the service worker itself, which tells the open
page, and opens the address a new window would get (#a=SENDER) for the other path.

A daemon with another build of the page (played by a proxy that changes the files as they pass)
has its page shown from the next visit on.

Saves screenshots of the install area and of the switch in each state in OUT_DIR, and prints the
page weight of a cold load and of a load from the service worker's cache, and the time to first
paint with the daemon stopped.

app_test.py LINKHOST VORN_SIM OUT_DIR
"""
import base64, http.server, json, os, re, shutil, socket, subprocess, sys, tempfile, threading, time
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

from devtools import DevTools
import page_support
from page_support import check_accessibility, start_daemon

linkhost, vorn_sim, out_dir = sys.argv[1:4]
work = tempfile.mkdtemp(prefix="linkhost-app-")
env = dict(os.environ, VORN_SIM_WORLD=os.path.join(work, "world"))
state = os.path.join(work, "state")
insecure_name = "phone.test"  # an address that is not loopback, as a browser sees it
push_host = "push.test"       # where the stand-in subscription points; never contacted

def sim(*args):
    subprocess.run([vorn_sim, *args], env=env, check=True, stdout=subprocess.DEVNULL, timeout=20)


def deliver(sender, body):
    page_support.deliver(state, sender, body)


def start_host(state_dir=state, more=()):
    """The daemon, its page's address and a pairing address's fragment (#p=...)."""
    host, address, qr = start_daemon(
        linkhost, ["--state", state_dir, "--plaintext", "--listen", "127.0.0.1:0", "--web",
                   "127.0.0.1:0", "--web-url", f"http://{insecure_name}", "--vorn", vorn_sim,
                   "--no-qr", "--push-allow", push_host, "--push-delay", "86400", *more],
        env, os.path.join(state_dir + "-qr.txt"))
    return host, address, fragment(qr)


def fragment(text):
    return re.search(r"#p=[A-Za-z0-9_-]+", text).group(0)


def fresh_pairing_fragment():
    shown = subprocess.run([linkhost, "qr", "--no-qr", "--qr", "web", "--state", state], env=env,
                           check=True, capture_output=True, text=True, timeout=20).stdout
    return fragment(shown)


def stored_subscriptions():
    """The text of every push subscription the daemon keeps."""
    folder = os.path.join(state, "push")
    text = ""
    for name in os.listdir(folder) if os.path.isdir(folder) else []:
        with open(os.path.join(folder, name)) as f:
            text += f.read()
    return text


def stand_in_push_manager():
    """A script that replaces the browser's PushManager with one whose subscription points at
    `push_host` and is kept in localStorage, and counts the page's permission requests."""
    key = ec.generate_private_key(ec.SECP256R1()).public_key().public_bytes(
        serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    b64 = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
    keys = {"p256dh": b64(key), "auth": b64(os.urandom(16))}
    return """
      window.permissionRequests = 0;
      if (window.Notification) {
        const request = Notification.requestPermission.bind(Notification);
        Notification.requestPermission = () => { window.permissionRequests++; return request(); };
      }
      if (window.PushManager) {
        const made = (s) => s && {
          endpoint: s.endpoint,
          options: { userVisibleOnly: true, applicationServerKey: Uint8Array.from(s.key).buffer },
          toJSON: () => ({ endpoint: s.endpoint, expirationTime: null, keys: %s }),
          unsubscribe: async () => { localStorage.removeItem('stand-in-push'); return true; },
        };
        PushManager.prototype.getSubscription = async () => made(JSON.parse(localStorage.getItem('stand-in-push')));
        PushManager.prototype.subscribe = async (options) => {
          const s = { endpoint: 'https://%s/send/stand-in', key: [...new Uint8Array(options.applicationServerKey)] };
          localStorage.setItem('stand-in-push', JSON.stringify(s));
          return made(s);
        };
      }""" % (json.dumps(keys), push_host)


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--no-first-run",
                f"--host-resolver-rules=MAP {insecure_name} 127.0.0.1",
                "--user-data-dir=" + os.path.join(work, "chromium")]:
        options.add_argument(arg)
    options.add_experimental_option(
        "mobileEmulation", {"deviceMetrics": {"width": 360, "height": 760, "pixelRatio": 2}})
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(options=options, service=Service("/usr/bin/chromedriver"))
    driver.set_page_load_timeout(30)
    driver.set_script_timeout(30)
    return driver


def shot(name):
    driver.save_screenshot(os.path.join(out_dir, f"app-{name}.png"))


def notifications():
    """The notifications shown, as (title, body, tag) sorted."""
    return sorted(tuple(n) for n in driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "navigator.serviceWorker.ready.then((r) => r.getNotifications())"
        ".then((all) => done(all.map((n) => [n.title, n.body, n.tag])));"))


def weight():
    """Bytes transferred for the page's navigation and every file it loaded."""
    return driver.execute_script(
        "return performance.getEntriesByType('navigation').concat("
        "performance.getEntriesByType('resource')).reduce((n, e) => n + e.transferSize, 0)")


class NextBuild(http.server.ThreadingHTTPServer):
    """Serves the daemon's page's files as they are, or once `next` is set, as a daemon with
    another build of the page would: the page marked, and the service worker with another
    version."""

    def __init__(self, origin):
        self.origin, self.next = origin, False
        super().__init__(("127.0.0.1", 0), self.Files)
        self.address = f"http://127.0.0.1:{self.server_address[1]}"
        threading.Thread(target=self.serve_forever, daemon=True).start()

    class Files(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            try:
                with urllib.request.urlopen(self.server.origin + self.path, timeout=10) as answer:
                    body, kind = answer.read(), answer.headers["Content-Type"]
            except OSError:  # the daemon gone (a connection the browser opened ahead is used late)
                return self.send_error(502)
            if self.server.next:
                body = body.replace(b"const version = '", b"const version = 'next-")
                body = body.replace(b"<title>", b'<meta name="build" content="next"><title>')
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-cache")
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass


for name, st in [("planner", "active"), ("archivist", "idle-only")]:
    sim("endpoint", "set", name, "--state", st)

host, address, pairing = start_host()
port = address.rsplit(":", 1)[1]
driver = devtools = None
try:
    driver = browser()
    wait = WebDriverWait(driver, 20, ignored_exceptions=[StaleElementReferenceException])
    text_of = lambda id: driver.find_element(By.ID, id).text
    state_words = lambda: text_of("notify-state")
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": stand_in_push_manager()})
    devtools = DevTools(driver.capabilities["goog:chromeOptions"]["debuggerAddress"])

    driver.get(address + "/" + pairing)
    wait.until(lambda d: d.find_element(By.ID, "device").is_displayed())
    driver.find_element(By.ID, "device").clear()
    driver.find_element(By.ID, "device").send_keys("app-phone")
    driver.find_element(By.CSS_SELECTOR, "#pair-form button").click()
    wait.until(lambda d: "archivist" in text_of("agents"))
    deliver("planner", "the build is green")
    wait.until(lambda d: "the build is green" in text_of("agents"))

    # Installable: the service worker controls the page, the browser finds nothing missing for an
    # install, and the page offers it.
    wait.until(lambda d: d.execute_script(
        "return navigator.serviceWorker.controller?.scriptURL || ''") == address + "/sw.js")
    manifest = driver.execute_cdp_cmd("Page.getAppManifest", {})
    assert not manifest.get("errors"), manifest["errors"]
    assert json.loads(manifest["data"])["display"] == "standalone"
    installability = driver.execute_cdp_cmd("Page.getInstallabilityErrors", {})["installabilityErrors"]
    assert not installability, installability
    wait.until(lambda d: d.find_element(By.ID, "install").is_displayed())
    driver.execute_script("document.getElementById('phone').scrollIntoView()")
    shot("install")

    # The switch: off, and no permission asked until it is turned on.
    wait.until(lambda d: state_words() == "off")
    assert driver.execute_script("return window.permissionRequests") == 0
    shot("notifications-off")
    check_accessibility(driver, "notifications off")
    devtools.send("Browser.setPermission", {"origin": address, "permission": {"name": "notifications"},
                                            "setting": "granted"})
    driver.find_element(By.ID, "notify").click()
    wait.until(lambda d: state_words().startswith("on: "))
    assert driver.execute_script("return window.permissionRequests") == 1
    assert driver.find_element(By.ID, "notify").is_selected()
    assert f"https://{push_host}/send/stand-in" in stored_subscriptions(), stored_subscriptions()
    shot("notifications-on")
    check_accessibility(driver, "notifications on")

    # Pushes delivered to the service worker: one notification per sender, the newest in place
    # of the one before, in words also when the push carries no text or no sender.
    page = devtools.attach("page", address)
    devtools.send("ServiceWorker.enable", session=page)
    registration = devtools.event(
        "ServiceWorker.workerRegistrationUpdated",
        lambda p: any(r["scopeURL"] == address + "/" and not r["isDeleted"] for r in p["registrations"]))
    registration_id = next(r["registrationId"] for r in registration["registrations"]
                           if r["scopeURL"] == address + "/")
    worker = devtools.attach("service_worker", address + "/sw.js")
    devtools.send("Runtime.enable", session=worker)
    devtools.send("Runtime.runIfWaitingForDebugger", session=worker)
    assert devtools.evaluate(worker, "self.registration.active.state") == "activated"
    # Counts the pushes the worker hears and the notifications it shows, for a failure's message.
    devtools.evaluate(worker, """
        self.heard = [];
        self.addEventListener('push', (e) => self.heard.push(e.data?.text()));
        const show = self.registration.showNotification.bind(self.registration);
        self.registration.showNotification = (...a) => show(...a).then(
          () => self.heard.push('shown ' + a[0]), (e) => { self.heard.push('failed ' + e); throw e; });
        true""")
    # Each push and the notifications it leaves, one after another.
    pushes = [({"from": "planner", "body": "first news", "msg_id": "m1"},
               [("planner", "first news", "planner")]),
              ({"from": "planner", "body": "the deploy is done", "msg_id": "m2"},
               [("planner", "the deploy is done", "planner")]),
              ({"from": "ops-bot", "msg_id": "m3"},
               [("ops-bot", "sent a message", "ops-bot"), ("planner", "the deploy is done", "planner")]),
              ({"msg_id": "m4"},
               [("linkhost", "A message has come. Open linkhost to read it.", "linkhost"),
                ("ops-bot", "sent a message", "ops-bot"), ("planner", "the deploy is done", "planner")])]
    # Headless Chromium now and then drops a notification the worker showed (showNotification
    # resolved, getNotifications() never lists it): such a push is delivered once more, which
    # the tag makes the same notification.
    settle = WebDriverWait(driver, 5, ignored_exceptions=[StaleElementReferenceException])
    for push, expected in pushes:
        for attempt in range(2):
            heard = len(devtools.evaluate(worker, "self.heard"))
            devtools.send("ServiceWorker.deliverPushMessage", {
                "origin": address, "registrationId": registration_id, "data": json.dumps(push)},
                session=page)
            wait.until(lambda d: len(devtools.evaluate(worker, "self.heard")) >= heard + 2)
            try:
                settle.until(lambda d: notifications() == expected)
                break
            except Exception:
                if attempt == 1 or devtools.evaluate(worker, "self.heard")[-1].startswith("failed"):
                    break
        try:
            wait.until(lambda d: notifications() == expected)
        except Exception:
            raise AssertionError(f"after {push}: {notifications()}; the worker heard: "
                                 f"{devtools.evaluate(worker, 'self.heard')}")

    # A tap on planner's notification opens the conversation in the open page, and closes it.
    assert devtools.evaluate(worker, """
        self.registration.getNotifications({ tag: 'planner' }).then(([n]) => n && self.dispatchEvent(
          new NotificationEvent('notificationclick', { notification: n })))""")
    wait.until(lambda d: text_of("title") == "planner" and "the build is green" in text_of("conversation"))
    wait.until(lambda d: [n[2] for n in notifications()] == ["linkhost", "ops-bot"])
    # A page opened by a tap when none is open: its address names the sender.
    driver.get("about:blank")
    driver.get(address + "/#a=ops-bot")
    wait.until(lambda d: text_of("title") == "ops-bot")
    assert "#" not in driver.current_url
    driver.find_element(By.ID, "back").click()

    # Turned off: the browser's subscription and the host's are gone.
    wait.until(lambda d: d.find_element(By.ID, "notify").is_enabled())
    driver.find_element(By.ID, "notify").click()
    wait.until(lambda d: state_words() == "off")
    assert driver.execute_script("return localStorage.getItem('stand-in-push')") is None
    wait.until(lambda d: push_host not in stored_subscriptions())

    # Blocked by the browser: said in words, the switch off and disabled.
    devtools.send("Browser.setPermission", {"origin": address, "permission": {"name": "notifications"},
                                            "setting": "denied"})
    wait.until(lambda d: state_words().startswith("blocked by the browser"))
    assert not driver.find_element(By.ID, "notify").is_enabled()
    driver.execute_script("document.getElementById('phone').scrollIntoView()")
    shot("notifications-blocked")
    check_accessibility(driver, "notifications blocked")

    # An address that is not secure (not loopback, no HTTPS): no service worker, and why.
    driver.get(f"http://{insecure_name}:{port}/{fresh_pairing_fragment()}")
    wait.until(lambda d: d.find_element(By.ID, "device").is_displayed())
    driver.find_element(By.CSS_SELECTOR, "#pair-form button").click()
    wait.until(lambda d: "planner" in text_of("agents"))
    wait.until(lambda d: state_words().startswith("not available on this address: "))
    assert not driver.find_element(By.ID, "install").is_displayed()
    driver.execute_script("document.getElementById('phone').scrollIntoView()")
    shot("notifications-insecure")
    check_accessibility(driver, "notifications on an insecure address")

    # An HTTPS address whose certificate the browser does not trust, its warning clicked through
    # as a person would: the browser refuses the service worker, and the page says why.
    untrusted_host, untrusted, untrusted_pairing = start_host(
        os.path.join(work, "untrusted"), ["--web-https", "--shared-token"])
    try:
        driver.get(untrusted + "/" + untrusted_pairing)
        driver.find_element(By.ID, "details-button").click()
        driver.find_element(By.ID, "proceed-link").click()
        wait.until(lambda d: d.find_element(By.ID, "device").is_displayed())
        driver.find_element(By.CSS_SELECTOR, "#pair-form button").click()
        wait.until(lambda d: "planner" in text_of("agents"))
        wait.until(lambda d: "does not trust its certificate" in state_words())
        driver.execute_script("document.getElementById('phone').scrollIntoView()")
        shot("notifications-untrusted")
    finally:
        untrusted_host.terminate()
        assert untrusted_host.wait(30) == 0, untrusted_host.stderr.read()

    # A daemon with another build of the page: the first visit still shows the page kept, while
    # the browser installs the new worker, which keeps the new files in place of the old; the
    # next visit shows the new page.
    builds = NextBuild(address)
    try:
        marked = "return !!document.querySelector('meta[name=build]')"
        kept = "const done = arguments[arguments.length - 1]; caches.keys().then(done)"
        driver.get(builds.address + "/")
        wait.until(lambda d: d.execute_script("return !!navigator.serviceWorker.controller"))
        first = driver.execute_async_script(kept)
        builds.next = True
        driver.get(builds.address + "/")
        assert not driver.execute_script(marked), "the first visit did not come from the cache"
        wait.until(lambda d: (lambda names: len(names) == 1 and names != first and "-next-" in names[0])(
            d.execute_async_script(kept)))
        driver.get(builds.address + "/")
        assert driver.execute_script(marked), "the next visit did not get the new page"
    finally:
        builds.shutdown()
        builds.server_close()

    # Page weight: a cold load (no HTTP cache, no service worker) and one from the worker's cache.
    driver.get(address + "/")
    wait.until(lambda d: "planner" in text_of("agents"))
    driver.execute_cdp_cmd("Network.enable", {})
    driver.execute_cdp_cmd("Network.setBypassServiceWorker", {"bypass": True})
    driver.execute_cdp_cmd("Network.setCacheDisabled", {"cacheDisabled": True})
    driver.get(address + "/")
    wait.until(lambda d: "planner" in text_of("agents"))
    cold = weight()
    driver.execute_cdp_cmd("Network.setBypassServiceWorker", {"bypass": False})
    driver.execute_cdp_cmd("Network.setCacheDisabled", {"cacheDisabled": False})
    driver.get(address + "/")
    wait.until(lambda d: "planner" in text_of("agents"))
    cached = weight()
    print(f"page weight: cold load {cold} bytes, from the service worker's cache {cached} bytes")

    # The daemon stops: the page opens from the cache with the inbox and the conversation as
    # stored, and a send says at once that it was not sent.
    host.terminate()
    assert host.wait(30) == 0, host.stderr.read()
    driver.get(address + "/")
    wait.until(lambda d: "the build is green" in text_of("agents"))
    paint = driver.execute_script(
        "return performance.getEntriesByType('paint').map((e) => [e.name, e.startTime])")
    from_worker = driver.execute_script(
        "return performance.getEntriesByType('navigation')[0].workerStart > 0")
    assert from_worker, "the page did not come through the service worker"
    print("offline load:", ", ".join(f"{name} {ms:.0f} ms" for name, ms in paint))
    wait.until(lambda d: d.find_element(By.CSS_SELECTOR, "#agents button[data-name='planner']").click() or True)
    wait.until(lambda d: "the build is green" in text_of("conversation"))
    driver.find_element(By.ID, "body").send_keys("while the host is away")
    driver.find_element(By.CSS_SELECTOR, "#send-form button").click()
    last_out = "const o = document.querySelectorAll('#conversation li.out'); " \
               "return o.length ? o[o.length - 1].textContent : ''"
    WebDriverWait(driver, 3, ignored_exceptions=[StaleElementReferenceException]).until(
        lambda d: "not sent: the host cannot be reached" in d.execute_script(last_out))
    shot("offline")
    check_accessibility(driver, "offline conversation")

    # On an iPhone, in Safari and not added to the Home Screen: how to add it, and why
    # notifications wait for it.
    driver.execute_cdp_cmd("Emulation.setUserAgentOverride", {
        "userAgent": "Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 "
                     "(KHTML, like Gecko) Version/17.5 Mobile/15E148 Safari/604.1",
        "platform": "iPhone"})
    driver.get(address + "/")
    wait.until(lambda d: "Add to Home Screen" in text_of("install-help"))
    wait.until(lambda d: "Home Screen" in state_words())
    driver.execute_script("document.getElementById('phone').scrollIntoView()")
    shot("ios")
    check_accessibility(driver, "iPhone, not installed")

    # Refused connections while the daemon is stopped are expected, and so are the browser's failed
    # checks for a new service worker then, and the refused one on the untrusted address.
    expected_errors = ("ERR_CONNECTION_REFUSED", "error occurred when fetching the script")
    errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"
              and not any(text in e["message"] for text in expected_errors)]
    assert not errors, errors
    print("app test passed; screenshots in", out_dir)
finally:
    if devtools:
        devtools.close()
    if driver:
        driver.quit()
    if host.poll() is None:
        host.kill()
        host.wait()
    shutil.rmtree(work, ignore_errors=True)
