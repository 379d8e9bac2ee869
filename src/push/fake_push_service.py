#!/usr/bin/python3
"""A push service for tests: HTTPS on loopback with a CA made at start, one subscription key pair
of its own, and answers chosen by the request path.

Started with --dir DIR (where ca.pem, the CA to trust, is written) and --log FILE; prints one JSON
line, {"port":N,"p256dh":KEY,"auth":SECRET}, the subscription keys a browser would have made.
Every request is checked (VAPID signature, aud, exp), decrypted with the subscription's private
key and logged to FILE as one JSON line before it is answered (with "received_at", when it
arrived on the monotonic clock). Paths /push/BEHAVIOUR/ANYTHING:
  ok          201
  404, 410    that status
  big-N       413 when the body is longer than N bytes, else 201
  busy-K-S    429 with Retry-After: S for the first K requests on the path, then 201
  down-K      503 for the first K requests on the path, then 201
  stall       no answer (the connection is held for up to a minute)
  chatty      201 with a body of a megabyte
"""

import argparse
import base64
import datetime
import http.server
import json
import os
import ssl
import sys
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, hmac, serialization
from cryptography.hazmat.primitives.asymmetric import ec, utils
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.x509.oid import NameOID


def b64d(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def b64e(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def point(key):
    """The uncompressed point of a private or public key."""
    if hasattr(key, "private_numbers"):
        key = key.public_key()
    return key.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)


def hkdf(salt, secret, info, size):
    h = hmac.HMAC(salt, hashes.SHA256())
    h.update(secret)
    prk = h.finalize()
    h = hmac.HMAC(prk, hashes.SHA256())
    h.update(info + b"\x01")
    return h.finalize()[:size]


def make_certificates(directory):
    """A CA (written to ca.pem) and a server certificate for the name localhost only (so that
    https://127.0.0.1:PORT must fail the client's name check)."""
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "fake push test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(hours=1))
          .not_valid_after(now + datetime.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(ca_name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost")]),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    with open(os.path.join(directory, "ca.pem"), "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    chain = os.path.join(directory, "fake-push-server.pem")
    with open(chain, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return chain


class Service:
    def __init__(self, log_path):
        self.key = ec.generate_private_key(ec.SECP256R1())
        self.auth = os.urandom(16)
        self.log_path = log_path
        self.lock = threading.Lock()
        self.seen = {}  # requests per path
        self.origin = None

    def check_vapid(self, header):
        """'ok', or what is wrong with the Authorization header."""
        if not header or not header.startswith("vapid "):
            return "no vapid authorization"
        fields = dict(part.strip().split("=", 1) for part in header[6:].split(","))
        token, key = fields.get("t", ""), fields.get("k", "")
        try:
            public = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), b64d(key))
            head, claims, signature = token.split(".")
            raw = b64d(signature)
            if len(raw) != 64:
                return "signature is not 64 bytes"
            der = utils.encode_dss_signature(int.from_bytes(raw[:32], "big"),
                                             int.from_bytes(raw[32:], "big"))
            public.verify(der, (head + "." + claims).encode(), ec.ECDSA(hashes.SHA256()))
            head, claims = json.loads(b64d(head)), json.loads(b64d(claims))
        except Exception as e:  # any fault in the token is a refusal
            return "bad token: %s" % (e.__class__.__name__,)
        if head.get("alg") != "ES256":
            return "alg is not ES256"
        if claims.get("aud") != self.origin:
            return "aud %r is not %r" % (claims.get("aud"), self.origin)
        exp, now = claims.get("exp"), time.time()
        if not isinstance(exp, int) or exp <= now or exp > now + 86400:
            return "exp %r is not within a day" % (exp,)
        return "ok"

    def decrypt(self, body):
        salt, rs, id_len = body[:16], int.from_bytes(body[16:20], "big"), body[20]
        sender = body[21:21 + id_len]
        record = body[21 + id_len:]
        if len(record) > rs:
            raise ValueError("record longer than its size")
        peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), sender)
        shared = self.key.exchange(ec.ECDH(), peer)
        ikm = hkdf(self.auth, shared, b"WebPush: info\x00" + point(self.key) + sender, 32)
        cek = hkdf(salt, ikm, b"Content-Encoding: aes128gcm\x00", 16)
        nonce = hkdf(salt, ikm, b"Content-Encoding: nonce\x00", 12)
        plain = AESGCM(cek).decrypt(nonce, record, None).rstrip(b"\x00")
        if not plain.endswith(b"\x02"):
            raise ValueError("no last-record delimiter")
        return plain[:-1].decode()

    def answer(self, path, length):
        """The status for a request, and its Retry-After; None for a stall."""
        parts = path.split("/")
        behaviour = parts[2] if len(parts) > 2 and parts[1] == "push" else ""
        with self.lock:
            self.seen[path] = self.seen.get(path, 0) + 1
            count = self.seen[path]
        words = behaviour.split("-")
        if behaviour == "ok":
            return 201, None
        if behaviour in ("404", "410"):
            return int(behaviour), None
        if words[0] == "big" and len(words) == 2:
            return (413 if length > int(words[1]) else 201), None
        if words[0] == "busy" and len(words) == 3:
            return (429, words[2]) if count <= int(words[1]) else (201, None)
        if words[0] == "down" and len(words) == 2:
            return (503 if count <= int(words[1]) else 201), None
        if behaviour == "stall":
            return None, None
        if behaviour == "chatty":
            return 201, "chatty"
        return 400, None

    def log(self, entry):
        with self.lock, open(self.log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that refuses our certificate is a case the tests make on purpose


def handler_for(service):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_POST(self):
            received_at = time.monotonic()
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            vapid = service.check_vapid(self.headers.get("Authorization"))
            entry = {"path": self.path, "vapid": vapid, "length": length,
                     "client_port": self.client_address[1],
                     "ttl": self.headers.get("TTL"), "urgency": self.headers.get("Urgency"),
                     "topic": self.headers.get("Topic"),
                     "encoding": self.headers.get("Content-Encoding"),
                     "received_at": received_at}
            try:
                entry["plaintext"] = service.decrypt(body)
            except Exception as e:
                entry["decrypt_error"] = e.__class__.__name__
            status, retry_after = service.answer(self.path, length)
            if vapid != "ok" and status is not None:
                status, retry_after = 403, None
            entry["status"] = status
            service.log(entry)
            if status is None:
                time.sleep(60)
                return
            body = b"x" * (1 << 20) if retry_after == "chatty" else b""
            self.send_response(status)
            if retry_after is not None and retry_after != "chatty":
                self.send_header("Retry-After", retry_after)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                self.wfile.write(body)
            except OSError:
                pass  # the client stopped reading, as it should

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    chain = make_certificates(args.dir)
    service = Service(args.log)
    server = Server(("127.0.0.1", 0), handler_for(service))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(chain)
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    port = server.server_address[1]
    service.origin = "https://localhost:%d" % port
    print(json.dumps({"port": port, "p256dh": b64e(point(service.key)),
                      "auth": b64e(service.auth)}), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
