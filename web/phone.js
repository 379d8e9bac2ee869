// The page as an app: its service worker, the offer to install it, and the Notifications switch.
const $ = (id) => document.getElementById(id);

const onIOS = () => /iPhone|iPad|iPod/.test(navigator.userAgent)
  || (navigator.platform === 'MacIntel' && navigator.maxTouchPoints > 1);
const installed = () => matchMedia('(display-mode: standalone)').matches || navigator.standalone === true;

// --- the service worker

let worker = Promise.resolve(null);  // its registration; null where there is none
let workerFailure = null;  // why the browser refused it

// Registers the service worker; `onOpen(sender)` hears of a tapped notification.
export function registerWorker(onOpen) {
  if (!('serviceWorker' in navigator)) return;
  navigator.serviceWorker.addEventListener('message', (event) => {
    if (event.data && 'open' in event.data) onOpen(event.data.open);
  });
  navigator.serviceWorker.startMessages();
  // Checked on each visit: a 304 while unchanged.
  worker = navigator.serviceWorker.register('/sw.js', { updateViaCache: 'all' }).catch((e) => {
    workerFailure = e;
    return null;
  });
}

// Closes the notifications of `sender`: its conversation is being read.
export async function closeNotifications(sender) {
  const registration = await worker;
  for (const n of (await registration?.getNotifications({ tag: sender })) || []) n.close();
}

// --- install

// Offers "Install" where the browser can, says how on an iPhone or iPad, and nothing once installed.
export function offerInstall() {
  if (installed()) return;
  const area = $('install-area'), button = $('install'), help = $('install-help');
  if (onIOS()) {
    help.textContent = 'To install linkhost on this iPhone or iPad: in Safari, tap Share (the square '
      + 'with an arrow), then "Add to Home Screen", and open linkhost from the Home Screen. '
      + 'Notifications work only there.';
    area.hidden = false;
    return;
  }
  window.addEventListener('beforeinstallprompt', (event) => {
    event.preventDefault();
    help.textContent = 'Adds linkhost to this device\'s apps, with a window of its own.';
    area.hidden = button.hidden = false;
    // Each offer can be asked once; another comes as a new event.
    button.onclick = async () => {
      area.hidden = true;
      await event.prompt();
    };
  });
  window.addEventListener('appinstalled', () => { area.hidden = true; });
}

// --- notifications

let ask = null;            // the page's request to the host
let paired = () => false;  // whether this browser has a device credential
let busy = false;

// Why notifications cannot work on this page, in words; null when they can.
function unavailable() {
  const here = 'not available on this address: ';
  if (onIOS() && !installed())
    return 'not available yet: on an iPhone or iPad they need linkhost added to the Home Screen '
      + 'and opened from there';
  if (!window.isSecureContext)
    return here + 'browsers allow notifications only on an HTTPS address with a certificate this '
      + 'phone trusts';
  if (workerFailure?.name === 'SecurityError')
    return here + 'this browser does not trust its certificate (a warning clicked through is not '
      + 'enough): give the host a trusted address';
  if (workerFailure) return 'not available: the browser refused the page\'s worker: ' + workerFailure.message;
  if (!('serviceWorker' in navigator) || !('PushManager' in window) || !('Notification' in window))
    return 'not available in this browser: it has no web push';
  if (!paired())
    return 'not available: this browser uses the host\'s shared token; notifications need it paired '
      + 'with a pairing code of its own';
  return null;
}

async function subscription() {
  return (await worker)?.pushManager.getSubscription() ?? null;
}

// Shows the switch and its state in words; `note` follows "off".
async function showState(note = '') {
  await worker;
  const box = $('notify');
  const why = unavailable();
  const blocked = !why && Notification.permission === 'denied';
  let on = false, text = why;
  if (blocked) text = 'blocked by the browser: allow notifications for this site in the browser\'s '
    + 'settings, then turn them on here';
  else if (!why) {
    const current = Notification.permission === 'granted' ? await subscription() : null;
    on = !!current && current.endpoint === localStorage.getItem('push-endpoint');
    text = on ? 'on: this phone is told of each message that comes while linkhost is closed'
      : 'off' + note;
  }
  if (busy) return;
  box.checked = on;
  box.disabled = !!why || blocked;
  $('notify-state').textContent = text;
}

function during(text) {
  busy = true;
  $('notify').disabled = true;
  $('notify-state').textContent = text;
}

function done(note = '') {
  busy = false;
  return showState(note);
}

const keyBytes = (text) => Uint8Array.from(atob(text.replace(/-/g, '+').replace(/_/g, '/')), (c) => c.charCodeAt(0));

// Whether `current` was made with the host's `key`.
function madeWith(current, key) {
  const made = current.options?.applicationServerKey;
  if (!made) return true;
  const a = new Uint8Array(made), b = keyBytes(key);
  return a.length === b.length && a.every((v, i) => v === b[i]);
}

// The subscription with the host's key (made when there is none), given to the host.
async function subscribe(asked = ask({ rpc: 'push-key' })) {
  const { key } = await asked;
  const registration = await navigator.serviceWorker.ready;
  let current = await registration.pushManager.getSubscription();
  if (current && !madeWith(current, key)) {
    await current.unsubscribe();
    current = null;
  }
  current ??= await registration.pushManager.subscribe({ userVisibleOnly: true, applicationServerKey: keyBytes(key) });
  await ask({ rpc: 'push-subscribe', subscription: JSON.stringify(current) });
  localStorage.setItem('push-endpoint', current.endpoint);
}

// The browser's failures in words.
function failure(e) {
  if (e.name === 'AbortError') return 'the browser could not reach its push service';
  if (e.name === 'NotAllowedError') return 'the browser did not allow it';
  return e.message;
}

// Asks for permission (only now that the person turned the switch on), then subscribes.
async function turnOn() {
  during('turning on…');
  // Asked meanwhile: some browsers subscribe only close to the tap.
  const key = ask({ rpc: 'push-key' });
  key.catch(() => {});
  try {
    const permission = await Notification.requestPermission();
    if (permission !== 'granted') return done(permission === 'denied' ? '' : ': not allowed');
    await subscribe(key);
    return done();
  } catch (e) {
    return done(': could not turn them on: ' + failure(e));
  }
}

// Unsubscribes, then tells the host (one out of reach learns it when its next push is refused).
async function turnOff() {
  during('turning off…');
  const current = await subscription();
  const endpoint = current?.endpoint || localStorage.getItem('push-endpoint');
  localStorage.removeItem('push-endpoint');
  let note = '';
  try {
    await current?.unsubscribe();
    if (endpoint) await ask({ rpc: 'push-unsubscribe', endpoint });
  } catch (e) {
    note = ' (the host could not be told: ' + failure(e) + '; it forgets this phone at its next push)';
  }
  return done(note);
}

// Starts the switch. Turned on before, the subscription is given to the host again: the host may
// have lost it or changed its key, and the browser may have replaced it.
export async function startNotifications(send, hasCredential) {
  ask = send;
  paired = hasCredential;
  const box = $('notify');
  box.onchange = () => (box.checked ? turnOn() : turnOff());
  navigator.permissions?.query({ name: 'notifications' })
    .then((status) => { status.onchange = () => showState(); }, () => {});
  await worker;
  const before = localStorage.getItem('push-endpoint');
  if (before && !unavailable() && Notification.permission === 'granted') {
    try {
      await subscribe();
      if (localStorage.getItem('push-endpoint') !== before) await ask({ rpc: 'push-unsubscribe', endpoint: before });
    } catch { /* turning the switch off and on tries again */ }
  }
  await showState();
}

// Unpaired: the host dropped the device's subscriptions.
export function forgetNotifications() {
  localStorage.removeItem('push-endpoint');
  if (ask) showState();
}
