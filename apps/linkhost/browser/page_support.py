"""What the page's browser tests share: the daemon started and where it serves the page, inbound
messages written to it, and axe-core's accessibility check."""
import json, os, re, socket, subprocess, sys, time

# axe-core, the accessibility checker (test-only, installed by scripts/bootstrap from the lock
# file beside these tests).
axe_path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "node_modules", "axe-core",
                        "axe.min.js")
if not os.path.exists(axe_path):
    sys.exit(f"no {axe_path}: run scripts/bootstrap, which installs it")
with open(axe_path) as f:
    axe_source = f.read()


def check_accessibility(driver, screen):
    """Fails on any serious or critical violation axe-core finds on the screen shown."""
    if not driver.execute_script("return !!window.axe"):
        driver.execute_script(axe_source)
    found = driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "axe.run(document, { resultTypes: ['violations'] }).then((r) => done(r.violations.map("
        "(v) => ({ id: v.id, impact: v.impact, help: v.help,"
        " nodes: v.nodes.slice(0, 3).map((n) => n.target.join(' ')) }))))"
        ".catch((e) => done([{ id: 'axe', impact: 'critical', help: String(e) }]));")
    bad = [v for v in found if v["impact"] in ("serious", "critical")]
    assert not bad, f"{screen}: {bad}"


def deliver(state, sender, body, data="{}"):
    """Writes one inbound message (with a json header unless `data` is None) to the socket of the
    daemon whose state directory is `state`, and waits for its acknowledgement."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(10)
        s.connect(os.path.join(state, "inbound.sock"))
        headers = [["from", sender], ["type", "msg"]] + ([] if data is None else [["json", data]])
        s.sendall((json.dumps({"headers": headers, "body": body}) + "\n").encode())
        answer = s.makefile().readline()
        assert '"stored"' in answer, answer


def start_daemon(linkhost, args, env, qr_file):
    """linkhost started with `args` and `--qr-file qr_file`: the process, the page's address it
    says it listens on, and what it wrote to the QR file."""
    host = subprocess.Popen([linkhost, *args, "--qr-file", qr_file], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        line = host.stderr.readline()
        if not line:
            break
        m = re.search(r"web listening on (https?://\S+)", line)
        if m:
            with open(qr_file) as f:
                return host, m.group(1), f.read()
    host.kill()
    raise AssertionError("linkhost did not say where the page is")
