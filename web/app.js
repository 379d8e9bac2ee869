// The page: pairing, one list of the agents and senders with what is new, an agent's conversation
// and digest, sending, and the inbox that feeds them.
import { Requests, open, frame, offline } from './link.js';
import { openInbox, keep, messages, markRead, storedCursor, forgetCursor, keepHistory, storedHistory } from './store.js';
import { registerWorker, offerInstall, startNotifications, forgetNotifications, closeNotifications } from './phone.js';

const $ = (id) => document.getElementById(id);

// A send's outcome in words.
const meanings = {
  'sent': 'delivered',
  'sent-wan': 'on its way across the network',
  'queued': 'waiting until the agent is free',
  'queued-idle-only': 'waiting until the agent is awake',
  'deferred': 'held while the agent is suspended',
  'no-perch': 'not delivered: no such agent',
};
// An agent's state in words.
const states = {
  'active': 'active',
  'idle-only': 'asleep until something arrives',
  'remote': 'on another node',
  'suspended': 'suspended',
};

let payload = null;
let device = localStorage.getItem('device');
// The device credential the host gave at pairing; a host run with --shared-token gives none, and
// the payload's token is used instead.
let credential = localStorage.getItem('credential');
let unpaired = false;  // the host unpaired this phone: nothing is asked until it pairs again
// name → endpoint, as the host last listed them (kept for use without the host)
let endpoints = null;
let current = null;  // the agent or sender shown
let follow = null;   // its digest's follow connection
let following = 0;   // counts follows started, so that one opened too late is dropped
let lastSeq = 0;     // the last digest entry shown
let backoff = 500;

const link = new Requests(setStatus);
// The inbox drains on a connection of its own: its drains wait at the host for new messages.
const inboxLink = new Requests(() => {});

// The connection's state: null before the first attempt has an outcome.
let linkState = null;
let countdown = null;

function setStatus(state) {
  const wasDown = linkState && !linkState.up;
  linkState = state;
  clearInterval(countdown);
  if (!state.up && state.retryAt) countdown = setInterval(renderStatus, 1000);
  renderStatus();
  if (state.up && wasDown) backOnline();
}

function renderStatus() {
  const s = linkState;
  let text = 'connecting…', wait = '';
  if (s?.up) text = 'online';
  else if (s?.retryAt) {
    const seconds = Math.ceil((s.retryAt - Date.now()) / 1000);
    text = 'reconnecting';
    wait = seconds > 0 ? ` in ${seconds} s` : '…';
  } else if (s) text = 'offline';
  // The countdown is seen, not announced each second.
  const count = document.createElement('span');
  count.setAttribute('aria-hidden', 'true');
  count.textContent = wait;
  $('status').replaceChildren(text, count);
  $('status').className = 'status ' + (s?.up ? 'online' : s ? 'offline' : '');
  $('retry').hidden = !(s && !s.up && s.retryAt);
}

// The host is back: sends that could not reach it go now, and the view asks again.
function backOnline() {
  if (device) loadHome();
  if (current) loadConversation();
  for (const s of [...outcomes()]) if (s.unsent && !s.gone) resend(s);
}

// Shows `text` over the view (nothing: hides it); the host's own words go under "details".
function showError(text, details = '') {
  $('error-text').textContent = text;
  $('error-raw').textContent = details;
  $('error-details').hidden = !details;
  $('error').hidden = !text;
}

// An Error as showError shows it; the host out of reach is said by the status pill.
function showFailure(e) {
  if (!e.offline) showError(e.message, e.details);
}

const unpairedMessage = 'unauthorized: this device was unpaired';
const unpairedWords = 'this phone was unpaired by the host: pair it again, with a new QR code from the host';
const notEndpoint = /unknown endpoint|invalid endpoint name/;

// The host's error message in words for a person; the message itself stays under "details".
function words(message) {
  if (message === 'unauthorized') return 'the host did not accept this browser: pair it again with a new QR code from the host';
  if (message === unpairedMessage) return unpairedWords;
  if (message.startsWith('pairing code expired')) return 'this pairing code was used already or has expired: show a new QR code on the host';
  if (message.startsWith('device name in use')) return 'another paired device has this name';
  if (notEndpoint.test(message)) return 'the network has no agent of that name';
  if (message.startsWith('push notifications are not available')) return 'this host sends no notifications';
  if (message.startsWith('push notifications need')) return 'notifications need this browser paired with a pairing code of its own';
  if (message.startsWith('subscription refused')) return 'the host does not send to this browser\'s push service';
  if (/try again later/.test(message)) return 'the host is busy: try again in a moment';
  if (/host is stopping/.test(message)) return 'the host is stopping';
  if (/timed out/.test(message)) return 'the network did not answer in time';
  if (/exited with status|cannot (run|start)|wrote more than/.test(message)) return 'the host could not reach the network';
  return 'the host could not do this';
}

const token = () => credential || payload.token;

// The host no longer knows this phone: its credential and device name are forgotten, every
// retry and reconnection stops, and the page offers pairing again.
function forgetPairing() {
  if (unpaired) return;
  unpaired = true;
  device = credential = null;
  localStorage.removeItem('device');
  localStorage.removeItem('credential');
  localStorage.setItem('unpaired', '1');
  stopFollow();
  current = null;
  link.halt();
  inboxLink.halt();
  forgetNotifications();
  showPairing();
}

// An Error answer as an exception in words, with the host's message as its details; an unpaired
// phone stops here.
function refused(message) {
  if (message === unpairedMessage) forgetPairing();
  const e = new Error(words(message));
  e.details = message;
  return e;
}

// Sends `request` with this phone's credential; the answer, or an Error in words.
async function ask(request) {
  if (unpaired && request.rpc !== 'pair') throw new Error(unpairedWords);
  $('status').hidden = false;  // hidden until something is asked
  const answer = await link.ask({ token: token(), ...request });
  if (answer.result === 'error') throw refused(answer.message);
  showError('');
  return answer;
}

// The view: 'pair', 'home' or 'agent' (from 900 px wide the home list stays beside an agent).
function show(view, title) {
  document.body.dataset.view = view;
  $('pair-view').hidden = view !== 'pair';
  $('agents-view').hidden = view === 'pair';
  $('agent-view').hidden = view !== 'agent';
  $('title').textContent = title;
}

// A name for this browser from what it says of itself: "Pixel 7 (Chrome)", "iPhone (Safari)".
function defaultName() {
  const ua = navigator.userAgent;
  const browser = /Edg\//.test(ua) ? 'Edge' : /OPR\//.test(ua) ? 'Opera' : /Firefox\//.test(ua) ? 'Firefox'
    : /Chrom(e|ium)\//.test(ua) ? 'Chrome' : /Safari\//.test(ua) ? 'Safari' : 'browser';
  // Android browsers name the model, except where the user agent is reduced to "K".
  const model = ua.match(/Android [^;)]*; *([^;)]+?)(?: Build\/[^;)]*)?[;)]/)?.[1];
  const kinds = [[/iPhone/, 'iPhone'], [/iPad/, 'iPad'], [/Android/, 'Android phone'], [/CrOS/, 'Chromebook'],
    [/Macintosh/, 'Mac'], [/Windows/, 'Windows PC'], [/Linux/, 'Linux computer']];
  const kind = model && model !== 'K' ? model : kinds.find(([re]) => re.test(ua))?.[1] || 'computer';
  return `${kind} (${browser})`.slice(0, 64);
}

function showPairing() {
  $('pair-form').hidden = !payload;
  $('pair-intro').hidden = !!payload;
  show('pair', payload ? 'Pair with ' + payload.endpoint : 'linkhost');
  if (localStorage.getItem('unpaired')) showError(unpairedWords);
  if (!payload) return;
  const field = $('device');
  if (!field.value) field.value = defaultName();
  field.focus();
  field.select();
}

// Another name like `name`: "Pixel 7 (Chrome) 2", then 3, and so on.
function anotherName(name) {
  const m = name.match(/^(.*) (\d+)$/);
  const base = m ? m[1] : name, n = m ? Number(m[2]) + 1 : 2;
  return `${base.slice(0, 60)} ${n}`;
}

// --- times ----------------------------------------------------------------------------------

const dayKey = (ms) => new Date(ms).toDateString();
const clock = (ms) => new Date(ms).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });

// "Today", "Yesterday", "Mon 14 Dec"
function dayName(ms) {
  const today = new Date();
  if (dayKey(ms) === today.toDateString()) return 'Today';
  if (dayKey(ms) === new Date(today - 86400000).toDateString()) return 'Yesterday';
  return new Date(ms).toLocaleDateString([], { weekday: 'short', day: 'numeric', month: 'short' });
}

// "now", "5 min", "3 h", then the day
function ago(ms) {
  const s = (Date.now() - ms) / 1000;
  if (s < 60) return 'now';
  if (s < 3600) return `${Math.floor(s / 60)} min`;
  if (s < 86400 && dayKey(ms) === new Date().toDateString()) return `${Math.floor(s / 3600)} h`;
  return dayName(ms) === 'Yesterday' ? 'yesterday'
    : new Date(ms).toLocaleDateString([], { day: 'numeric', month: 'short' });
}

// --- messages -------------------------------------------------------------------------------

// A JSON payload worth showing: an object or array that is not empty; else null.
function data(json) {
  if (!json) return null;
  try {
    const value = JSON.parse(json);
    return value && typeof value === 'object' && Object.keys(value).length ? value : null;
  } catch { return null; }
}

// A message's first line, or for one that is only data, its fields.
function preview(m) {
  const line = (m.body || '').split('\n').find((l) => l.trim());
  if (line) return line;
  const value = data(m.json);
  return value ? 'data: ' + Object.keys(value).slice(0, 4).join(', ') : '(empty message)';
}

function element(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

// A message's text, and its data collapsed under a summary of its fields.
function content(m) {
  const parts = [];
  if (m.body) parts.push(element('p', 'text', m.body));
  const value = data(m.json);
  if (value) {
    const box = element('details', 'data');
    box.append(element('summary', '', preview({ json: m.json })), element('pre', '', JSON.stringify(value, null, 2)));
    parts.push(box);
  }
  if (!parts.length) parts.push(element('p', 'text empty', '(empty message)'));
  return parts;
}

// The outcomes of this browser's sends, kept so that each stays on its message.
function outcomes() {
  return outcomes.list ??= JSON.parse(localStorage.getItem('outcomes') || '[]');
}
function saveOutcomes() {
  outcomes.list = outcomes().filter((s) => !s.gone).slice(-200);
  localStorage.setItem('outcomes', JSON.stringify(outcomes.list));
}

// --- the home list --------------------------------------------------------------------------

// The last message seen with each name: what the home list shows of sends and conversations.
const recent = JSON.parse(localStorage.getItem('recent') || '{}');
function noteRecent(name, ms, text) {
  if ((recent[name]?.ts || 0) > ms) return;
  recent[name] = { ts: ms, text };
  localStorage.setItem('recent', JSON.stringify(recent));
}

function takeEndpoints(json) {
  endpoints = new Map((JSON.parse(json).endpoints || []).map((e) => [e.name, e]));
}

// The list as held here, at once (also without the host), then as the host has it.
async function loadHome() {
  await renderHome();
  try {
    const answer = await ask({ rpc: 'list-endpoints' });
    takeEndpoints(answer.json);
    localStorage.setItem('endpoints', answer.json);
  } catch (e) { showFailure(e); }
  await renderHome();
}

// One row per agent and per sender that is no agent, latest activity first, with the last
// message, its time, the unread count and the agent's state.
async function renderHome() {
  const rows = new Map();
  const row = (name) => rows.get(name) || rows.set(name, { name, ts: 0, last: '', unread: 0 }).get(name);
  for (const name of endpoints?.keys() || []) row(name);
  for (const [name, r] of Object.entries(recent)) Object.assign(row(name), { ts: r.ts, last: r.text });
  for (const m of await messages()) {
    const r = row(m.from);
    if (!m.read && m.from !== current) r.unread++;
    if (m.ts_ms >= r.ts) Object.assign(r, { ts: m.ts_ms, last: preview(m) });
  }
  const list = [...rows.values()].sort((a, b) => b.ts - a.ts || a.name.localeCompare(b.name));
  const ul = $('agents');
  ul.replaceChildren(...list.map(homeRow));
  if (!list.length) ul.append(element('li', 'empty', endpoints ? 'no agents' : 'no agents yet'));
  const unread = list.reduce((n, r) => n + r.unread, 0);
  document.title = (unread ? `(${unread}) ` : '') + 'linkhost';
}

function homeRow(r) {
  const e = endpoints?.get(r.name);
  const state = e ? states[e.state] || e.state : endpoints ? 'not an agent of the network' : '';
  const button = element('button', 'row');
  button.dataset.name = r.name;
  if (r.name === current) button.setAttribute('aria-current', 'true');
  const top = element('span', 'top');
  top.append(element('span', 'name', r.name), element('span', 'when', r.ts ? ago(r.ts) : ''));
  const bottom = element('span', 'bottom');
  bottom.append(element('span', 'last', r.last || state));
  if (r.unread) {
    const badge = element('span', 'badge', String(r.unread));
    badge.setAttribute('aria-label', `${r.unread} unread`);
    bottom.append(badge);
  }
  button.append(top, bottom);
  if (r.last && state) button.append(element('span', 'state', state));
  button.onclick = () => openAgent(r.name);
  const li = element('li');
  li.append(button);
  return li;
}

// Collects the messages for this device as they arrive, for as long as the page is open: each
// drain confirms the batch stored before it (its cursor, kept with the inbox) and waits at the
// host until something comes. A batch is kept in IndexedDB, cursor and all, before it is shown
// and before the next drain confirms it, so a reload or a crash in between repeats nothing.
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
let watching = false;
async function watchInbox() {
  if (watching || !device) return;
  watching = true;
  for (let pause = 500; !unpaired;) {
    try {
      const ack = await storedCursor();
      const answer = await inboxLink.ask({ rpc: 'spool-drain', token: token(), device, ack, wait: 60 });
      // A host that lost its last hand-out (a power cut) refuses the cursor: confirm nothing and
      // take the waiting messages again; those already kept are dropped by their ids.
      if (answer.result === 'error' && ack && answer.message?.startsWith('ack beyond what was delivered')) {
        await forgetCursor();
        continue;
      }
      if (answer.result === 'error') throw refused(answer.message);
      if (answer.result !== 'drained') throw new Error('the host answered a drain with ' + answer.result);
      if (answer.entries.length || answer.cursor !== ack) await keep(answer.entries, answer.cursor);
      if (answer.entries.length) await arrived(answer.entries);
      pause = 500;
    } catch (e) {
      if (unpaired) break;
      showFailure(e);
      await sleep(pause);
      pause = Math.min(pause * 2, 30000);
    }
  }
  watching = false;
}

// New messages: a reply to the conversation shown appears in it, read; the list shows the rest.
async function arrived(entries) {
  if (current && entries.some((m) => m.from === current)) {
    await markRead(current);
    await loadConversation();
  }
  await renderHome();
}

// --- a conversation -------------------------------------------------------------------------

// Keeps a scrolled list at its end as it grows, unless the person has scrolled up: then `pill`
// says that there is more below.
function nearEnd(list) {
  return list.scrollHeight - list.scrollTop - list.clientHeight < 48;
}
function grew(list, pill, wasAtEnd, more) {
  if (wasAtEnd) {
    list.scrollTop = list.scrollHeight;
    pill.hidden = true;
  } else if (more) pill.hidden = false;
}

async function openAgent(name) {
  stopFollow();
  current = name;
  lastSeq = 0;
  // A sender that is no endpoint has no digest: none is asked for.
  const isEndpoint = !endpoints || endpoints.has(name);
  show('agent', name);
  tab(true);
  $('tab-digest').hidden = !isEndpoint;
  $('body').setAttribute('aria-label', 'Message to ' + name);
  $('conversation').dataset.agent = '';
  $('digest').replaceChildren(element('li', 'empty', 'no entries yet'));
  closeNotifications(name);
  await markRead(name);
  renderHome();
  await loadConversation();
  if (isEndpoint) await catchUp();
}

// The conversation as last kept, at once (also without the host), then as the host has it.
async function loadConversation() {
  const name = current;
  if ($('conversation').dataset.agent !== name) {
    const kept = await storedHistory(name);
    if (kept && name === current) renderConversation(kept);
  }
  try {
    const answer = await ask({ rpc: 'history-fetch', endpoint: name, limit: 200 });
    await keepHistory(name, answer.entries);
    if (name === current) renderConversation(answer.entries);
  } catch (e) {
    showFailure(e);
    // What was shown, with the sends as they are now.
    if (name === current) renderConversation($('conversation').dataset.agent === name ? shown : []);
  }
}

let shown = [];  // the history entries the conversation shows
function renderConversation(entries) {
  shown = entries;
  const ul = $('conversation');
  const fresh = ul.dataset.agent !== current;
  const wasAtEnd = fresh || nearEnd(ul);
  const before = Number(ul.dataset.count || 0);
  const sends = outcomes().filter((s) => s.to === current);
  const used = new Set();
  const items = entries.map((m) => ({ ...m, sent: m.dir === 'out' && m.from === device && match(sends, used, m) }));
  // Sends the history does not hold (failed, or on their way) come last, as they were.
  for (const s of sends) if (!used.has(s) && !s.gone)
    items.push({ dir: 'out', from: device, body: s.body, ts_ms: s.at, sent: s });
  ul.replaceChildren();
  let day = '';
  for (const m of items) {
    if (dayKey(m.ts_ms) !== day) {
      day = dayKey(m.ts_ms);
      ul.append(element('li', 'day', dayName(m.ts_ms)));
    }
    ul.append(bubble(m));
  }
  if (!items.length) ul.append(element('li', 'empty', 'no messages yet'));
  const last = entries[entries.length - 1];
  if (last) noteRecent(current, last.ts_ms, (last.dir === 'out' ? 'you: ' : '') + preview(last));
  ul.dataset.agent = current;
  ul.dataset.count = items.length;
  grew(ul, $('new-messages'), wasAtEnd, !fresh && items.length > before);
}

// The send of this browser that history entry `m` is, and not one in `used`; null when none is.
function match(sends, used, m) {
  const s = sends.find((s) => !used.has(s) && s.body === m.body && Math.abs(s.at - m.ts_ms) < 120000);
  if (s) used.add(s);
  return s || null;
}

function bubble(m) {
  const li = element('li', 'msg ' + (m.dir === 'out' ? 'out' : 'in'));
  const box = element('div', 'bubble');
  // Sent from another of this person's devices, or received from someone but the agent itself.
  if (m.dir === 'out' && m.from !== device) box.append(element('span', 'who', 'from ' + m.from));
  if (m.dir !== 'out' && m.from !== current) box.append(element('span', 'who', m.from));
  box.append(...content(m));
  const meta = element('span', 'meta', clock(m.ts_ms));
  const s = m.sent;
  if (s?.bad) li.classList.add('failed');
  if (s) {
    meta.append(' · ', element('span', 'outcome' + (s.bad ? ' bad' : ''), s.text));
    if (s.bad && !s.gone) {
      const again = element('button', 'small', 'retry');
      again.onclick = () => resend(s);
      meta.append(' ', again);
    }
  }
  box.append(meta);
  li.append(box);
  return li;
}

// Sends `body` to the agent shown: the message appears at once as "sending…", then carries its
// outcome.
function send(body) {
  const s = { to: current, body, at: Date.now() };
  outcomes().push(s);
  return deliver(s);
}

// A failed send again, in place of the first attempt.
function resend(s) {
  s.gone = true;
  const again = { to: s.to, body: s.body, at: Date.now() };
  outcomes().push(again);
  return deliver(again);
}

async function deliver(s) {
  Object.assign(s, { text: 'sending…', bad: false, unsent: false });
  const body = s.body;
  saveOutcomes();
  if (s.to === current) renderPending(s);
  try {
    // Out of reach: said at once, not after a deadline.
    if (!navigator.onLine) throw offline('this phone is offline');
    if (linkState && !linkState.up) {
      link.tryNow();  // sent by itself if the host answers now
      throw offline('the host cannot be reached');
    }
    const answer = await ask({ rpc: 'send', target: s.to, from: device, json_payload: '{}', body });
    if (answer.outcome.startsWith('error: ')) {
      s.details = answer.outcome.slice(7);
      s.text = 'failed: ' + words(s.details);
    } else s.text = meanings[answer.outcome] || answer.outcome;
    s.bad = !answer.success;
  } catch (e) {
    // Not sent at all: it goes by itself once the host is back. A connection that broke during
    // the send may have delivered it: that one waits for the person's retry.
    s.unsent = e.message === 'the host cannot be reached' || e.message === 'this phone is offline';
    s.text = s.unsent ? 'not sent: ' + e.message : 'failed: ' + e.message;
    s.details = e.details;
    s.bad = true;
  }
  saveOutcomes();
  $('outcome').textContent = s.text;
  noteRecent(s.to, s.at, 'you: ' + body.split('\n')[0]);
  if (s.to === current) await loadConversation();
  renderHome();
}

// The conversation as it is, with the send just begun at its end.
function renderPending(s) {
  const ul = $('conversation');
  if (!ul.querySelector('li.msg')) ul.replaceChildren();
  ul.append(bubble({ dir: 'out', from: device, body: s.body, ts_ms: s.at, sent: s }));
  ul.scrollTop = ul.scrollHeight;
}

function submit(event) {
  event.preventDefault();
  const body = $('body').value;
  if (!body.trim() || !current) return;
  $('body').value = '';
  send(body);
}

// Enter sends and Shift+Enter breaks the line, where there is a keyboard; on a touch screen
// Enter breaks the line and the Send button sends.
function enterSends(event) {
  if (event.key !== 'Enter' || event.shiftKey || event.isComposing) return;
  if (matchMedia('(pointer: coarse)').matches && !matchMedia('(any-pointer: fine)').matches) return;
  event.preventDefault();
  $('send-form').requestSubmit();
}

// --- the digest -----------------------------------------------------------------------------

// Appends a digest entry: newest at the bottom, as in the conversation.
function digestLine(entry) {
  const ul = $('digest');
  const wasAtEnd = nearEnd(ul);
  if (!lastSeq) ul.replaceChildren();
  const li = element('li', 'entry');
  const meta = element('span', 'meta', clock(entry.ts_ms));
  if (entry.from) meta.prepend(element('span', 'who', entry.from), ' ');
  li.append(meta, ...content({ body: entry.text ?? '', json: entry.json }));
  ul.append(li);
  lastSeq = Math.max(lastSeq, entry.seq || 0);
  if (!$('digest-panel').hidden) grew(ul, $('new-entries'), wasAtEnd, true);
}

// The snapshot after the last entry shown, then the follow; after the follow ends, again.
async function catchUp() {
  const name = current;
  try {
    const request = { rpc: 'digest-snapshot', endpoint: name };
    if (lastSeq) request.after = lastSeq;
    const answer = await ask(request);
    if (name !== current) return;
    for (const entry of JSON.parse(answer.json).entries || []) digestLine(entry);
    startFollow(name);
  } catch (e) {
    if (name !== current) return;
    showFailure(e);
    // Not an endpoint after all: asking again would run the network tool for nothing.
    if (notEndpoint.test(e.details || '')) $('tab-digest').hidden = true;
    else retry(name);
  }
}

// The entries after the last one shown, while the follow goes on.
let filling = false;
async function fillGap(name) {
  if (filling) return;
  filling = true;
  try {
    const answer = await ask({ rpc: 'digest-snapshot', endpoint: name, after: lastSeq });
    if (name === current) for (const entry of JSON.parse(answer.json).entries || []) if (entry.seq > lastSeq) digestLine(entry);
  } catch (e) { showFailure(e); }
  filling = false;
}

function retry(name) {
  if (unpaired) return;
  setTimeout(() => { if (current === name && !follow) catchUp(); }, backoff);
  backoff = Math.min(backoff * 2, 15000);
}

async function startFollow(name) {
  stopFollow();
  const mine = following;
  const onRecord = (r) => {
    if (r.result !== 'digest-delta') return r.result === 'error' && showFailure(refused(r.message));
    try {
      const entry = JSON.parse(r.delta);
      // A follow that fell behind is told so, or shows a gap: either is filled from a snapshot.
      if (typeof entry.error === 'string' && entry.error.startsWith('follow lagged: ')) fillGap(name);
      else if (lastSeq && entry.seq > lastSeq + 1) fillGap(name);
      else if (entry.seq > lastSeq) digestLine(entry);
    } catch { /* not an entry */ }
  };
  try {
    const ws = await open(onRecord, () => { if (follow === ws) { follow = null; retry(name); } });
    // Opened after the person left this agent, or after another follow began: not adopted, or
    // its lines would land in the next view and move lastSeq past entries not shown.
    if (mine !== following || name !== current) return ws.close();
    follow = ws;
    backoff = 500;
    ws.send(frame({ rpc: 'digest-follow', token: token(), endpoint: name }));
  } catch (e) {
    showFailure(e);
    retry(name);
  }
}

function stopFollow() {
  ++following;
  const ws = follow;
  follow = null;
  ws?.close();
}

// The conversation (with the send box) or the digest.
function tab(conversation) {
  $('tab-conv').setAttribute('aria-selected', conversation);
  $('tab-digest').setAttribute('aria-selected', !conversation);
  $('tab-conv').tabIndex = conversation ? 0 : -1;
  $('tab-digest').tabIndex = conversation ? -1 : 0;
  $('conv-panel').hidden = !conversation;
  $('digest-panel').hidden = conversation;
  $('send-form').hidden = !conversation;
  $('new-messages').hidden = true;
  $('new-entries').hidden = true;
  const list = conversation ? $('conversation') : $('digest');
  list.scrollTop = list.scrollHeight;
}

// Arrow keys move between the tabs.
function tabKeys(event) {
  if (event.key !== 'ArrowLeft' && event.key !== 'ArrowRight') return;
  const conversation = event.target.id !== 'tab-conv' || $('tab-digest').hidden;
  tab(conversation);
  $(conversation ? 'tab-conv' : 'tab-digest').focus();
}

// --- theme, pairing, start ------------------------------------------------------------------

// The theme: the system's, light or dark, kept in this browser.
const themes = ['system', 'light', 'dark'];
function setTheme(theme) {
  if (theme === 'system') delete document.documentElement.dataset.theme;
  else document.documentElement.dataset.theme = theme;
  localStorage.setItem('theme', theme);
  $('theme').textContent = { system: '◐', light: '☀', dark: '☾' }[theme];
  $('theme').setAttribute('aria-label', `Theme: ${theme} (change)`);
  $('theme').title = `Theme: ${theme}`;
  // The browser's bar in the page's colours: the system's choice, or the one made here.
  for (const meta of document.querySelectorAll('meta[name="theme-color"]'))
    meta.content = { light: '#ffffff', dark: '#111418' }[theme === 'system' ? meta.media.match(/light|dark/)[0] : theme];
}

// The payload from the address's fragment (#p=base64url), kept, and the fragment removed.
function takeFragment() {
  const m = location.hash.match(/^#p=([A-Za-z0-9_-]+)$/);
  if (!m) return;
  try {
    const binary = atob(m[1].replace(/-/g, '+').replace(/_/g, '/'));
    // The payload is UTF-8: an endpoint name may hold any character.
    const text = new TextDecoder('utf-8', { fatal: true }).decode(Uint8Array.from(binary, (c) => c.charCodeAt(0)));
    const p = JSON.parse(text);
    if (p.token && p.endpoint) {
      // A pairing address opened again pairs anew.
      if (localStorage.getItem('payload') !== text)
        for (const key of ['device', 'credential', 'unpaired']) localStorage.removeItem(key);
      localStorage.setItem('payload', text);
    }
  } catch { showError('the pairing address is damaged: scan the QR code again'); }
  history.replaceState(null, '', location.pathname);
}

async function pair(event) {
  event.preventDefault();
  const name = $('device').value.trim();
  $('name-taken').hidden = true;
  try {
    // Paired with the payload's code; every later request carries the credential it answers.
    const answer = await ask({ rpc: 'pair', device: name, token: payload.token });
    device = name;
    credential = answer.device_token || null;
    unpaired = false;
    localStorage.removeItem('unpaired');
    localStorage.setItem('device', name);
    if (credential) localStorage.setItem('credential', credential);
    else localStorage.removeItem('credential');
    // A new device's queue starts afresh: a cursor of the one before confirms nothing of it.
    await forgetCursor();
    await begin();
  } catch (e) {
    if (!e.details?.startsWith('device name in use')) return showFailure(e);
    // The code is still good: the person picks another name and pairs with it.
    const other = anotherName(name);
    $('name-taken').textContent = `"${name}" is the name of another device paired with this host. Pair with another name, for example "${other}".`;
    $('name-taken').hidden = false;
    $('device').value = other;
    $('device').focus();
    $('device').select();
  }
}

async function showHome() {
  stopFollow();
  current = null;
  show('home', 'linkhost');
  await loadHome();
}

// A paired page: the home list, the inbox's drains and the Notifications switch.
async function begin() {
  await showHome();
  watchInbox();
  startNotifications(ask, () => !!credential);
}

// A notification tapped: the sender's conversation, or the list when it names none.
function openNamed(sender) {
  if (!device || unpaired) return;
  if (sender) openAgent(sender);
  else showHome();
}

// The sender named by an address's fragment (#a=NAME), which a tapped notification opens.
function takeNamed() {
  const m = location.hash.match(/^#a=(.+)$/);
  if (!m) return null;
  history.replaceState(null, '', location.pathname);
  try { return decodeURIComponent(m[1]); } catch { return null; }
}

async function start() {
  setTheme(localStorage.getItem('theme') || 'system');
  $('theme').onclick = () => setTheme(themes[(themes.indexOf(localStorage.getItem('theme')) + 1) % 3]);
  $('pair-form').onsubmit = pair;
  $('send-form').onsubmit = submit;
  $('body').onkeydown = enterSends;
  $('back').onclick = showHome;
  $('retry').onclick = () => { link.tryNow(); inboxLink.tryNow(); };
  $('tab-conv').onclick = () => tab(true);
  $('tab-digest').onclick = () => tab(false);
  $('tab-conv').onkeydown = $('tab-digest').onkeydown = tabKeys;
  for (const [pill, list] of [['new-messages', 'conversation'], ['new-entries', 'digest']]) {
    $(pill).onclick = () => { $(list).scrollTo({ top: $(list).scrollHeight, behavior: 'smooth' }); };
    $(list).onscroll = () => { if (nearEnd($(list))) $(pill).hidden = true; };
  }
  registerWorker(openNamed);
  offerInstall();
  await openInbox();
  takeFragment();
  const named = takeNamed();
  const text = localStorage.getItem('payload');
  if (text) payload = JSON.parse(text);
  if (localStorage.getItem('endpoints')) takeEndpoints(localStorage.getItem('endpoints'));
  if (!text || !device) return showPairing();
  await begin();
  if (named) openNamed(named);
}

// A pairing address opened in a tab that shows the page already changes only the fragment, which
// loads nothing: the payload is taken and the page starts again with it. A sender's address
// (#a=NAME) opened there opens its conversation.
window.addEventListener('hashchange', () => {
  if (location.hash.startsWith('#a=')) return openNamed(takeNamed());
  if (!location.hash.startsWith('#p=')) return;
  takeFragment();
  location.reload();
});

start().catch(showFailure);
