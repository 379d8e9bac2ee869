// The page: pairing, the agents, an agent's digest and conversation, sending, and the inbox.
import { Requests, open, frame, offline } from './link.js';
import { openInbox, keep, messages, markRead, storedCursor, forgetCursor } from './store.js';

const $ = (id) => document.getElementById(id);
const views = ['pair-view', 'agents-view', 'agent-view'];
// A send's outcome in words.
const meanings = {
  'sent': 'delivered',
  'sent-wan': 'on its way across the network',
  'queued': 'waiting until the agent is free',
  'queued-idle-only': 'waiting until the agent is awake',
  'deferred': 'held while the agent is suspended',
  'no-perch': 'not delivered: no such agent',
};

let payload = null;
let device = localStorage.getItem('device');
// The device credential the host gave at pairing; a host run with --shared-token gives none, and
// the payload's token is used instead.
let credential = localStorage.getItem('credential');
let unpaired = false;  // the host unpaired this phone: nothing is asked until it pairs again
let current = null;  // the agent shown
let follow = null;   // its follow connection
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

// The host is back: what failed for want of it is cleared, and the view asks again.
function backOnline() {
  if ($('outcome').dataset.offline) setOutcome('', false);
  if (current) loadConversation();
  else if (device && !$('agents-view').hidden) showAgents();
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
  if (e.offline) return;
  showError(e.message, e.details);
}

const unpairedMessage = 'unauthorized: this device was unpaired';
const unpairedWords = 'this phone was unpaired by the host: pair it again, with a new QR code from the host';

// The host's error message in words for a person; the message itself stays under "details".
function words(message) {
  if (message === 'unauthorized') return 'the host did not accept this browser: pair it again with a new QR code from the host';
  if (message === unpairedMessage) return unpairedWords;
  if (message.startsWith('pairing code expired')) return 'this pairing code was used already or has expired: show a new QR code on the host';
  if (message.startsWith('device name in use')) return 'another paired device has this name';
  if (/unknown endpoint|invalid endpoint name/.test(message)) return 'the network has no agent of that name';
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
  show('pair-view', payload ? 'Pair with ' + payload.endpoint : 'linkhost');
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

function show(view, title) {
  for (const v of views) $(v).hidden = v !== view;
  $('title').textContent = title;
  $('back').hidden = view !== 'agent-view';
}

const time = (ms) => new Date(ms).toLocaleString();

function item(list, parts, cls) {
  const li = document.createElement('li');
  if (cls) li.className = cls;
  for (const [text, c] of parts) {
    const span = document.createElement('span');
    span.textContent = text;
    if (c) span.className = c;
    li.append(span, ' ');
  }
  list.append(li);
  return li;
}

function empty(list, text) {
  list.replaceChildren();
  item(list, [[text, 'empty']]);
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
    await showAgents();
    watchInbox();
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

async function showAgents() {
  stopFollow();
  current = null;
  show('agents-view', 'Agents');
  try {
    const answer = await ask({ rpc: 'list-endpoints' });
    const list = JSON.parse(answer.json).endpoints || [];
    const ul = $('agents');
    if (!list.length) return empty(ul, 'no agents');
    ul.replaceChildren();
    for (const e of list) {
      const li = item(ul, [[e.name, 'name'], [e.state, 'state']], 'link');
      li.onclick = () => openAgent(e.name);
    }
  } catch (e) { showFailure(e); }
  await renderInbox();
}

async function renderInbox() {
  const all = await messages();
  const ul = $('inbox');
  if (!all.length) return empty(ul, 'no messages');
  ul.replaceChildren();
  const unread = {};
  for (const m of all) if (!m.read) unread[m.from] = (unread[m.from] || 0) + 1;
  all.sort((a, b) => b.ts_ms - a.ts_ms);
  for (const m of all) {
    const li = item(ul, [[m.from, 'from'], [time(m.ts_ms), 'time'], [m.body, 'body']], 'link msg');
    if (unread[m.from]) {
      const badge = document.createElement('span');
      badge.className = 'badge';
      badge.textContent = `${unread[m.from]} unread from ${m.from}`;
      li.append(badge);
      delete unread[m.from];
    }
    li.onclick = () => openAgent(m.from);
  }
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
  await renderInbox();
  for (let pause = 500; !unpaired;) {
    try {
      const ack = await storedCursor();
      const answer = await inboxLink.ask({ rpc: 'spool-drain', token: token(), device, ack, wait: 60 });
      if (answer.result === 'error') throw refused(answer.message);
      if (answer.result !== 'drained') throw new Error('the host answered a drain with ' + answer.result);
      if (answer.entries.length || answer.cursor !== ack) await keep(answer.entries, answer.cursor);
      if (answer.entries.length) await renderInbox();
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

function digestLine(entry) {
  let text = entry.text ?? '';
  if (entry.json) text += ' ' + entry.json;
  item($('digest'), [[time(entry.ts_ms), 'time'], [entry.from ?? '', 'from'], [text, 'text']]);
  lastSeq = Math.max(lastSeq, entry.seq || 0);
}

async function openAgent(name) {
  current = name;
  lastSeq = 0;
  show('agent-view', name);
  $('outcome').textContent = '';
  empty($('digest'), 'no entries');
  await markRead(name);
  await loadConversation();
  await catchUp();
}

async function loadConversation() {
  try {
    const answer = await ask({ rpc: 'history-fetch', endpoint: current, limit: 50 });
    const ul = $('conversation');
    if (!answer.entries.length) return empty(ul, 'no messages yet');
    ul.replaceChildren();
    for (const m of answer.entries)
      item(ul, [[m.dir === 'out' ? 'you' : m.from, 'from'], [time(m.ts_ms), 'time'], [m.body, 'body']], m.dir);
  } catch (e) { showFailure(e); }
}

// The snapshot after the last entry shown, then the follow; after the follow ends, again.
async function catchUp() {
  const name = current;
  try {
    const request = { rpc: 'digest-snapshot', endpoint: name };
    if (lastSeq) request.after = lastSeq;
    const answer = await ask(request);
    if (name !== current) return;
    const entries = JSON.parse(answer.json).entries || [];
    if (entries.length && !lastSeq) $('digest').replaceChildren();
    for (const entry of entries) digestLine(entry);
    startFollow(name);
  } catch (e) {
    showFailure(e);
    // A sender that is no endpoint has no digest: asking again would run the network tool for
    // nothing.
    if (!/unknown endpoint|invalid endpoint name/.test(e.details || '')) retry(name);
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
      // A follow that fell behind drops lines without notice: a gap is filled from a snapshot.
      if (lastSeq && entry.seq > lastSeq + 1) fillGap(name);
      else if (entry.seq > lastSeq) {
        if (!lastSeq) $('digest').replaceChildren();
        digestLine(entry);
      }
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

function setOutcome(text, bad, details = '', isOffline = false) {
  const out = $('outcome');
  out.textContent = text;
  out.title = details;
  out.className = 'outcome' + (bad ? ' bad' : '');
  if (isOffline) out.dataset.offline = '1';
  else delete out.dataset.offline;
}

async function send(event) {
  event.preventDefault();
  const body = $('body').value;
  setOutcome('sending…', false);
  try {
    const answer = await ask({ rpc: 'send', target: current, from: device, json_payload: '{}', body });
    if (answer.outcome.startsWith('error: ')) {
      const detail = answer.outcome.slice(7);
      setOutcome('failed: ' + words(detail), true, detail);
    } else setOutcome(meanings[answer.outcome] || answer.outcome, !answer.success);
    if (answer.success) {
      $('body').value = '';
      await loadConversation();
    }
  } catch (e) {
    if (e.offline) setOutcome('not sent: the host cannot be reached', true, '', true);
    else setOutcome('not sent: ' + e.message, true, e.details);
  }
}

async function start() {
  await openInbox();
  takeFragment();
  const text = localStorage.getItem('payload');
  $('pair-form').onsubmit = pair;
  $('send-form').onsubmit = send;
  $('back').onclick = showAgents;
  $('retry').onclick = () => { link.tryNow(); inboxLink.tryNow(); };
  $('body').onkeydown = enterSends;
  $('tab-conv').onclick = () => tab(true);
  $('tab-digest').onclick = () => tab(false);
  if (text) payload = JSON.parse(text);
  if (!text || !device) return showPairing();
  await showAgents();
  watchInbox();
}

// Enter sends and Shift+Enter breaks the line, where there is a keyboard; on a touch screen
// Enter breaks the line and the Send button sends.
function enterSends(event) {
  if (event.key !== 'Enter' || event.shiftKey || event.isComposing) return;
  if (matchMedia('(pointer: coarse)').matches && !matchMedia('(any-pointer: fine)').matches) return;
  event.preventDefault();
  $('send-form').requestSubmit();
}

function tab(conversation) {
  $('tab-conv').setAttribute('aria-selected', conversation);
  $('tab-digest').setAttribute('aria-selected', !conversation);
  $('conversation').hidden = !conversation;
  $('digest').hidden = conversation;
}

// A pairing address opened in a tab that shows the page already changes only the fragment, which
// loads nothing: the payload is taken and the page starts again with it.
window.addEventListener('hashchange', () => {
  if (!location.hash.startsWith('#p=')) return;
  takeFragment();
  location.reload();
});

start().catch(showFailure);
