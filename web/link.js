// The link's protocol over a WebSocket: each frame is a 4-byte big-endian length and the JSON
// body; binary messages carry the byte stream, split or joined anyhow.
const encoder = new TextEncoder();
const decoder = new TextDecoder();
const frameLimit = 1048576;

export function frame(record) {
  const body = encoder.encode(JSON.stringify(record));
  const out = new Uint8Array(4 + body.length);
  new DataView(out.buffer).setUint32(0, body.length);
  out.set(body, 4);
  return out;
}

// Collects message payloads and hands out each whole frame's record.
class Frames {
  constructor(onRecord) { this.buf = new Uint8Array(0); this.onRecord = onRecord; }
  push(bytes) {
    const joined = new Uint8Array(this.buf.length + bytes.length);
    joined.set(this.buf);
    joined.set(bytes, this.buf.length);
    this.buf = joined;
    while (this.buf.length >= 4) {
      const length = new DataView(this.buf.buffer, this.buf.byteOffset).getUint32(0);
      if (length > frameLimit) throw new Error('frame too large');
      if (this.buf.length < 4 + length) break;
      const body = this.buf.subarray(4, 4 + length);
      this.buf = this.buf.slice(4 + length);
      this.onRecord(JSON.parse(decoder.decode(body)));
    }
  }
}

export function linkUrl() {
  return (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/link';
}

// An error that says the host is out of reach (not that it refused anything).
export function offline(text) {
  const e = new Error(text);
  e.offline = true;
  return e;
}

// One WebSocket: resolves once open (within openTimeout); records go to onRecord; onClose(reason)
// once it ends.
const openTimeout = 10000;
export function open(onRecord, onClose) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(linkUrl());
    ws.binaryType = 'arraybuffer';
    const frames = new Frames(onRecord);
    let opened = false;
    const deadline = setTimeout(() => {
      reject(offline('the host cannot be reached'));
      ws.close();
    }, openTimeout);
    ws.onopen = () => { clearTimeout(deadline); opened = true; resolve(ws); };
    ws.onmessage = (event) => {
      if (!(event.data instanceof ArrayBuffer)) return ws.close();
      try { frames.push(new Uint8Array(event.data)); } catch { ws.close(); }
    };
    ws.onclose = () => {
      clearTimeout(deadline);
      if (!opened) reject(offline('the host cannot be reached'));
      else onClose();
    };
  });
}

// Requests one after another on one connection. When it closes it is opened again, after a
// pause that doubles with each failure (half a second up to 30 seconds). onState hears
// { up: true }, or { up: false, retryAt } with the time of the next attempt (null: none planned).
export class Requests {
  constructor(onState) {
    this.onState = onState;
    this.ws = null;
    this.waiting = [];
    this.chain = Promise.resolve();
    this.pause = 500;
  }
  async connection() {
    if (this.ws && this.ws.readyState === WebSocket.OPEN) return this.ws;
    try {
      this.ws = await open((record) => this.waiting.shift()?.resolve(record), () => {
        this.ws = null;
        for (const w of this.waiting.splice(0)) w.reject(offline('the connection to the host broke'));
        this.reconnect();
      });
    } catch (e) {
      this.reconnect();
      throw e;
    }
    this.pause = 500;
    this.onState({ up: true });
    return this.ws;
  }
  // Stops reconnecting and closes the connection, until the next request.
  halt() {
    this.halted = true;
    clearTimeout(this.timer);
    this.timer = null;
    this.ws?.close();
  }
  reconnect() {
    if (this.timer) return;
    if (this.halted) return this.onState({ up: false, retryAt: null });
    const pause = this.pause;
    this.timer = setTimeout(() => this.tryNow(), pause);
    this.pause = Math.min(this.pause * 2, 30000);
    this.onState({ up: false, retryAt: Date.now() + pause });
  }
  // Connects at once instead of at the planned time.
  tryNow() {
    if (!this.timer) return;
    clearTimeout(this.timer);
    this.timer = null;
    this.connection().catch(() => {});
  }
  // The answer to `request`, in order with the others.
  ask(request) {
    this.halted = false;
    const answer = this.chain.then(async () => {
      const ws = await this.connection();
      return new Promise((resolve, reject) => {
        this.waiting.push({ resolve, reject });
        ws.send(frame(request));
      });
    });
    this.chain = answer.catch(() => {});
    return answer;
  }
}
