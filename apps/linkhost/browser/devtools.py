"""A connection to a browser's DevTools protocol at its debugging address (what chromedriver
reports as goog:chromeOptions.debuggerAddress), for what WebDriver cannot do: reading events
(the service worker's registration) and speaking to a target other than the page (the service
worker itself). Python's standard library only."""
import base64, json, os, socket, struct, time, urllib.request


class DevTools:
    """Commands to the browser, or to a target's session when one is given; the events that come
    meanwhile are kept for event()."""

    def __init__(self, address):
        with urllib.request.urlopen(f"http://{address}/json/version", timeout=10) as answer:
            url = json.load(answer)["webSocketDebuggerUrl"]
        authority, path = url.split("//", 1)[1].split("/", 1)
        host, port = authority.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /{path} HTTP/1.1\r\nHost: {authority}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            byte = self.sock.recv(1)
            if not byte:
                raise ConnectionError("the browser closed its DevTools connection")
            head += byte
        if not head.startswith(b"HTTP/1.1 101"):
            raise ConnectionError(head.decode(errors="replace"))
        self.last_id = 0
        self.events = []

    def close(self):
        self.sock.close()

    def _exactly(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise ConnectionError("the browser closed its DevTools connection")
            out += chunk
        return out

    def _message(self):
        message = b""
        while True:
            first, second = self._exactly(2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack(">H", self._exactly(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self._exactly(8))[0]
            message += self._exactly(length)
            if first & 0x80:  # the last fragment
                return json.loads(message)

    def send(self, method, params=None, session=None, timeout=30):
        """The result of `method`; raises on the browser's error."""
        self.last_id += 1
        record = {"id": self.last_id, "method": method, "params": params or {}}
        if session:
            record["sessionId"] = session
        data = json.dumps(record).encode()
        size = len(data)
        head = bytes([0x81]) + (bytes([0x80 | size]) if size < 126 else
                                bytes([0x80 | 126]) + struct.pack(">H", size) if size < 65536 else
                                bytes([0x80 | 127]) + struct.pack(">Q", size))
        mask = os.urandom(4)
        self.sock.settimeout(timeout)
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))
        while True:
            got = self._message()
            if got.get("id") == self.last_id:
                if "error" in got:
                    raise RuntimeError(f"{method}: {got['error']}")
                return got["result"]
            self.events.append(got)

    def event(self, method, match=lambda params: True, timeout=20):
        """The parameters of the first event `method` that `match`es, waited for at most
        `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            for e in self.events:
                if e.get("method") == method and match(e["params"]):
                    self.events.remove(e)
                    return e["params"]
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no {method} event")
            self.sock.settimeout(left)
            try:
                self.events.append(self._message())
            except socket.timeout:
                pass

    def attach(self, kind, url_prefix, timeout=20):
        """A session with the first target of `kind` ("page", "service_worker") whose address
        starts with `url_prefix`."""
        deadline = time.monotonic() + timeout
        while True:
            for t in self.send("Target.getTargets")["targetInfos"]:
                if t["type"] == kind and t["url"].startswith(url_prefix):
                    return self.send("Target.attachToTarget",
                                     {"targetId": t["targetId"], "flatten": True})["sessionId"]
            if time.monotonic() > deadline:
                raise TimeoutError(f"no {kind} target at {url_prefix}")
            time.sleep(0.1)

    def evaluate(self, session, expression):
        """The value of `expression` (a promise awaited) in the target of `session`."""
        result = self.send("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                                "returnByValue": True}, session=session)
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")
