#!/usr/bin/python3
"""`linkhost doctor` against running daemons: the page on plain HTTP on loopback, on HTTPS with
the self-signed certificate, and behind a --web-url address (reached by its name with --resolve,
and not reachable at all); the known push services are not reachable from here (no internet) and
a fake push service allowed with --push-allow and --push-ca is; with no daemon it says so.

doctor_test.py LINKHOST VORN_SIM
"""
import json, os, re, shutil, socket, subprocess, sys, tempfile

linkhost, vorn_sim = sys.argv[1:3]
source_dir = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
work = tempfile.mkdtemp(prefix="linkhost-doctor-")
state = os.path.join(work, "state")
children = []


def start(*args):
    """linkhost on loopback with the page; the port and fingerprint from its web line."""
    host = subprocess.Popen([linkhost, "--state", state, "--plaintext", "--listen", "127.0.0.1:0",
                             "--no-qr", "--vorn", vorn_sim, *args],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    children.append(host)
    for line in host.stderr:
        m = re.search(r"web listening on https?://127\.0\.0\.1:(\d+)(?: \(certificate SHA-256 "
                      r"fingerprint ([0-9A-F:]+)\))?", line)
        if m:
            return host, int(m.group(1)), m.group(2)
    raise AssertionError("linkhost did not start")


def stop(host):
    host.terminate()
    assert host.wait(30) == 0, host.stderr.read()


def doctor(*args, expect=0):
    ran = subprocess.run([linkhost, "doctor", "--state", state, "--timeout", "2", *args],
                         capture_output=True, text=True, timeout=60)
    assert ran.returncode == expect, f"status {ran.returncode}\n{ran.stdout}{ran.stderr}"
    return ran.stdout + ran.stderr


def has(text, *needles):
    for needle in needles:
        assert needle in text, f"{needle!r} not in:\n{text}"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


try:
    # A push service of our own on loopback, with a CA of its own.
    service = subprocess.Popen(["/usr/bin/python3", os.path.join(source_dir, "src", "push",
                                                                  "fake_push_service.py"),
                                "--dir", work, "--log", os.path.join(work, "pushes.jsonl")],
                               stdout=subprocess.PIPE, text=True)
    children.append(service)
    push_port = json.loads(service.stdout.readline())["port"]
    allowed = f"localhost:{push_port}"

    # Plain HTTP on loopback: this machine only, no notifications; the link's upgrade accepted;
    # the known push services unreachable here, the allowed one reachable.
    host, port, _ = start("--web", "127.0.0.1:0", "--push-allow", allowed, "--push-ca",
                          os.path.join(work, "ca.pem"))
    said = doctor()
    print(said)
    has(said, f"address phones open: http://127.0.0.1:{port};", "this machine only",
        "plain HTTP", f"the link (the upgrade of /link from http://127.0.0.1:{port}) through "
        f"http://127.0.0.1:{port}: accepted",
        "fcm.googleapis.com: not reachable from here", "web.push.apple.com: not reachable",
        f"{allowed} (--push-allow): reachable", "next: ")
    stop(host)

    # A self-signed certificate: said so, with the fingerprint the daemon printed.
    host, port, fingerprint = start("--web", "127.0.0.1:0", "--web-https")
    said = doctor()
    has(said, f"address phones open: https://127.0.0.1:{port}", "certificate: self-signed",
        f"fingerprint {fingerprint}", "accepted")
    stop(host)

    # Behind an address given with --web-url: tried through it (its name looked up as loopback
    # here), and directly at the listener with its origin.
    port = free_port()
    url = f"http://phone.example.net:{port}"
    host, _, _ = start("--web", f"127.0.0.1:{port}", "--web-url", url)
    said = doctor("--resolve", "phone.example.net:127.0.0.1")
    has(said, f"address phones open: {url} (--web-url)",
        f"the link (the upgrade of /link from {url}) through {url}: accepted",
        f"asked directly at http://127.0.0.1:{port}: accepted")
    assert "this machine only" not in said, said
    # Not resolvable from here: a finding, and the listener itself still accepts the origin.
    said = doctor()
    has(said, f"through {url}: not reachable from here: the DNS lookup",
        f"asked directly at http://127.0.0.1:{port}: accepted")
    stop(host)

    # No daemon: said, status 3.
    has(doctor(expect=3), "linkhost is not running")
    has(doctor("--resolve", "no-address", expect=2), "--resolve no-address")
    print("doctor test passed")
finally:
    for child in children:
        if child.poll() is None:
            child.kill()
            child.wait()
    shutil.rmtree(work, ignore_errors=True)
