#!/usr/bin/python3
"""The page behind a real reverse proxy: Debian's nginx serves HTTPS on loopback for the name
phone.test, with a certificate of a CA this test makes, and forwards the page and the WebSocket
upgrade of /link to linkhost --web 127.0.0.1:PORT, started with --web-url https://phone.test:PORT.
The nginx configuration is docs/nginx-linkhost.conf, the one the README shows, with the test's
name, ports and files put in.

Headless Chromium resolves phone.test to 127.0.0.1 (--host-resolver-rules) and trusts the test
CA through --ignore-certificate-errors-spki-list with the CA's SPKI hash: Chromium accepts a chain
the server presents when a certificate in it has a key on that list, and nginx presents the leaf
with the CA (fullchain.pem), so the certificate the test CA issued is accepted as it would be
with the CA installed as a trust anchor, and the page counts as a secure context. The flag skips the name check; the
test's own client (trusting the CA alone) and `linkhost doctor` check the name. The page opens the pairing address the host
shows, pairs, is a secure context (so service workers and push are available to it), registers
its service worker when it has one, sends a message and sees one arrive. Beside the browser: a
client that trusts only the test CA, and checks the name, gets the page through nginx; an
upgrade of /link through nginx from a foreign origin is refused. `linkhost doctor`, with the
test CA as this machine's store (SSL_CERT_FILE), finds the address trusted and the link accepted.

proxy_test.py LINKHOST VORN_SIM OUT_DIR
"""
import base64, datetime, hashlib, json, os, re, shutil, socket, ssl, subprocess, sys, tempfile
import time
import urllib.parse

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

import page_support
from page_support import start_daemon

linkhost, vorn_sim, out_dir = sys.argv[1:4]
source_dir = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
template_path = os.path.join(source_dir, "docs", "nginx-linkhost.conf")
name = "phone.test"
nginx = shutil.which("nginx") or shutil.which("nginx", path="/usr/sbin:/sbin")
if not nginx:
    sys.exit("no nginx: run scripts/bootstrap, which installs it")

work = tempfile.mkdtemp(prefix="linkhost-proxy-")
env = dict(os.environ, VORN_SIM_WORLD=os.path.join(work, "world"))
state = os.path.join(work, "state")


def check_readme_shows_template():
    """The configuration this test runs is the one the README gives, word for word."""
    with open(template_path) as f:
        template = f.read()
    with open(os.path.join(source_dir, "README.md")) as f:
        readme = f.read()
    # The block as the README has it, in a list item: each line indented by two spaces.
    start = readme.index("```nginx\n") + len("```nginx\n")
    block = readme[start:readme.index("```", start)]
    shown = "".join(line[2:] if line.strip() else line for line in block.splitlines(True))
    assert shown.rstrip(" ") == template, \
        "README.md does not show docs/nginx-linkhost.conf as it is:\n" + shown
    return template


def make_certificates():
    """A throw-away CA and a certificate for `name` it signs; the files nginx reads (the leaf
    followed by the CA, as a chain), the CA's PEM, and the CA key's SPKI hash as Chromium takes
    it (base64 of SHA-256)."""
    now = datetime.datetime.now(datetime.timezone.utc)
    valid = lambda b: b.not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(
        now + datetime.timedelta(days=1)).serial_number(x509.random_serial_number())
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "linkhost proxy test CA")])
    ca = valid(x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
               .public_key(ca_key.public_key())
               .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
               .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False,
                                            False), critical=True)).sign(ca_key, hashes.SHA256())
    key = ec.generate_private_key(ec.SECP256R1())
    leaf = valid(x509.CertificateBuilder()
                 .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)]))
                 .issuer_name(ca_name).public_key(key.public_key())
                 .add_extension(x509.SubjectAlternativeName([x509.DNSName(name)]), critical=False)
                 .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]),
                                critical=False)).sign(ca_key, hashes.SHA256())
    pem = serialization.Encoding.PEM
    ca_pem = ca.public_bytes(pem)
    chain, private = os.path.join(work, "fullchain.pem"), os.path.join(work, "privkey.pem")
    with open(chain, "wb") as f:
        f.write(leaf.public_bytes(pem) + ca_pem)
    with open(private, "wb") as f:
        f.write(key.private_bytes(pem, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    with open(os.path.join(work, "ca.pem"), "wb") as f:
        f.write(ca_pem)
    spki = ca_key.public_key().public_bytes(serialization.Encoding.DER,
                                            serialization.PublicFormat.SubjectPublicKeyInfo)
    return chain, private, base64.b64encode(hashlib.sha256(spki).digest()).decode()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_host(proxy_port):
    host, address, qr = start_daemon(
        linkhost, ["--state", state, "--plaintext", "--listen", "127.0.0.1:0", "--web",
                   "127.0.0.1:0", "--web-url", f"https://{name}:{proxy_port}", "--vorn", vorn_sim,
                   "--no-qr"],
        env, os.path.join(work, "qr.txt"))
    return host, urllib.parse.urlsplit(address).port, qr.splitlines()[1]


def start_nginx(template, proxy_port, web_port, chain, private):
    """nginx in the foreground, every path of its own in the work directory; the server block
    is the template with this test's name, address, files and upstream."""
    site = (template.replace("listen 443 ssl;", f"listen 127.0.0.1:{proxy_port} ssl;")
            .replace("/etc/letsencrypt/live/phone.example.net/fullchain.pem", chain)
            .replace("/etc/letsencrypt/live/phone.example.net/privkey.pem", private)
            .replace("phone.example.net", name)
            .replace("http://127.0.0.1:7879", f"http://127.0.0.1:{web_port}"))
    assert site.count(str(web_port)) == 1 and chain in site, site
    with open(os.path.join(work, "linkhost.conf"), "w") as f:
        f.write(site)
    temp = lambda what: f"{what}_temp_path {os.path.join(work, what)};"
    with open(os.path.join(work, "nginx.conf"), "w") as f:
        # One process, so that it runs the same as root (CI) and as any other user.
        f.write(f"""daemon off;
master_process off;
pid {os.path.join(work, "nginx.pid")};
error_log {os.path.join(work, "nginx-error.log")} notice;
events {{ worker_connections 64; }}
http {{
    access_log {os.path.join(work, "nginx-access.log")};
    {temp("client_body")} {temp("proxy")} {temp("fastcgi")} {temp("uwsgi")} {temp("scgi")}
    include {os.path.join(work, "linkhost.conf")};
}}
""")
    proxy = subprocess.Popen([nginx, "-p", work, "-e", os.path.join(work, "nginx-error.log"),
                              "-c", os.path.join(work, "nginx.conf")],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if proxy.poll() is not None:
            raise AssertionError("nginx did not start: " + proxy.stderr.read())
        try:
            socket.create_connection(("127.0.0.1", proxy_port), timeout=1).close()
            return proxy
        except OSError:
            time.sleep(0.1)
    raise AssertionError("nginx did not listen on its port in time")


def https_request(proxy_port, head):
    """Sends `head` through nginx to phone.test, trusting only the test CA and checking the
    name; the status line and headers of the answer."""
    context = ssl.create_default_context(cafile=os.path.join(work, "ca.pem"))
    with socket.create_connection(("127.0.0.1", proxy_port), timeout=10) as raw:
        with context.wrap_socket(raw, server_hostname=name) as s:
            s.sendall(head.encode())
            answer = b""
            while b"\r\n\r\n" not in answer:
                data = s.recv(4096)
                if not data:
                    break
                answer += data
            return answer.split(b"\r\n\r\n")[0].decode()


def browser(spki):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--no-first-run",
                "--user-data-dir=" + os.path.join(work, "chromium"),
                f"--host-resolver-rules=MAP {name} 127.0.0.1",
                "--ignore-certificate-errors-spki-list=" + spki]:
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(options=options, service=Service("/usr/bin/chromedriver"))
    driver.set_page_load_timeout(30)
    driver.set_script_timeout(30)
    return driver


def deliver(sender, body):
    page_support.deliver(state, sender, body, data=None)


def check_service_worker(driver, wait):
    """When the page's script registers a service worker, it registers through the proxy."""
    registers = driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "Promise.all([...document.scripts].filter((s) => s.src).map((s) => fetch(s.src)"
        ".then((r) => r.text()))).then((texts) => done(texts.some((t) =>"
        " t.includes('serviceWorker.register'))), () => done(false));")
    if not registers:
        print("the page registers no service worker: nothing to check there")
        return
    wait.until(lambda d: d.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "navigator.serviceWorker.getRegistrations().then((r) => done(r.length > 0), () => done(false));"))
    print("the service worker registered through the proxy")


def check_doctor(proxy_port):
    """`linkhost doctor` finds the proxy's certificate trusted by a store holding the test CA,
    and the upgrade accepted through it."""
    ran = subprocess.run([linkhost, "doctor", "--state", state, "--timeout", "3", "--resolve",
                          f"{name}:127.0.0.1"],
                         env=dict(env, SSL_CERT_FILE=os.path.join(work, "ca.pem")),
                         capture_output=True, text=True, timeout=60)
    print(ran.stdout)
    assert ran.returncode == 0, ran.stdout + ran.stderr
    assert f"https://{name}:{proxy_port}" in ran.stdout, ran.stdout
    assert f"certificate: trusted by this machine's certificate store, for {name}" in ran.stdout
    assert f"through https://{name}:{proxy_port}: accepted" in ran.stdout, ran.stdout
    assert "asked directly at http://127.0.0.1:" in ran.stdout, ran.stdout


template = check_readme_shows_template()
chain, private, ca_spki = make_certificates()
for endpoint, st in [("planner", "active"), ("nightly-batch", "suspended")]:
    subprocess.run([vorn_sim, "endpoint", "set", endpoint, "--state", st], env=env, check=True,
                   stdout=subprocess.DEVNULL, timeout=20)
proxy_port = free_port()
host, web_port, pairing = start_host(proxy_port)
proxy = driver = None
try:
    assert pairing.startswith(f"https://{name}:{proxy_port}/#p="), pairing
    proxy = start_nginx(template, proxy_port, web_port, chain, private)

    # A client that trusts the test CA alone, and checks the name: the page comes through.
    page = https_request(proxy_port, f"GET / HTTP/1.1\r\nHost: {name}:{proxy_port}\r\n"
                                     "Connection: close\r\n\r\n")
    assert page.startswith("HTTP/1.1 200"), page
    # The origin check holds behind the proxy: an upgrade from another site is refused.
    upgrade = ("GET /link HTTP/1.1\r\nHost: {host}\r\nOrigin: {origin}\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
    foreign = https_request(proxy_port, upgrade.format(host=f"{name}:{proxy_port}",
                                                       origin="https://elsewhere.example"))
    assert foreign.startswith("HTTP/1.1 403"), foreign
    own = https_request(proxy_port, upgrade.format(host=f"{name}:{proxy_port}",
                                                   origin=f"https://{name}:{proxy_port}"))
    assert own.startswith("HTTP/1.1 101"), own

    driver = browser(ca_spki)
    wait = WebDriverWait(driver, 20, ignored_exceptions=[StaleElementReferenceException])
    text_of = lambda id: driver.find_element(By.ID, id).text
    driver.get(pairing)
    wait.until(lambda d: d.find_element(By.ID, "device").is_displayed())
    assert driver.execute_script("return location.origin") == f"https://{name}:{proxy_port}"
    assert driver.execute_script("return window.isSecureContext"), "not a secure context"
    assert driver.execute_script("return 'serviceWorker' in navigator && 'PushManager' in window")
    driver.find_element(By.ID, "device").clear()
    driver.find_element(By.ID, "device").send_keys("proxy-phone")
    driver.find_element(By.CSS_SELECTOR, "#pair-form button").click()
    try:
        wait.until(lambda d: "nightly-batch" in text_of("agents"))
    except Exception:
        raise AssertionError("not paired through the proxy: " + text_of("error"))
    check_service_worker(driver, wait)

    # A message sent through the proxy, and one arriving through it while the page is open.
    driver.find_element(By.CSS_SELECTOR, "#agents button[data-name='planner']").click()
    wait.until(lambda d: d.find_element(By.ID, "body").is_displayed())
    driver.find_element(By.ID, "body").send_keys("through the proxy")
    driver.find_element(By.CSS_SELECTOR, "#send-form button").click()
    last_out = "const o = document.querySelectorAll('#conversation li.out'); " \
               "return o.length ? o[o.length - 1].textContent : ''"
    wait.until(lambda d: "through the proxy" in d.execute_script(last_out)
               and "delivered" in d.execute_script(last_out))
    deliver("planner", "an answer through the proxy")
    wait.until(lambda d: "an answer through the proxy" in text_of("conversation"))
    driver.save_screenshot(os.path.join(out_dir, "web-proxy-conversation.png"))
    errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
    assert not errors, errors
    driver.quit()
    driver = None

    check_doctor(proxy_port)

    for child, what in [(proxy, "nginx"), (host, "linkhost")]:
        child.terminate()
        status = child.wait(30)
        assert status == 0, f"{what} exited with {status}: {child.stderr.read()}"
    print("proxy test passed")
finally:
    if driver:
        driver.quit()
    for child in (proxy, host):
        if child and child.poll() is None:
            child.kill()
            child.wait()
    shutil.rmtree(work, ignore_errors=True)
