// The page: pairing, the agents, an agent's digest and conversation, sending, and the inbox.
import { Requests, open, frame } from './link.js';
import { openInbox, keep, messages, markRead, storedCursor, forgetCursor } from './store.js';

const $ = (id) => document.getElementById(id);
const views = ['pair-view', 'agents-view', 'agent-view'];
const meanings = {
  'sent': 'delivered to the agent',
  'sent-wan': 'sent across the network to the node the agent lives on',
  'queued': 'accepted; the agent is busy and gets it when it is free',
  'queued-idle-only': 'accepted; the agent takes messages only while idle and gets it then',
  'deferred': 'accepted; the agent is suspended and the network holds it until it resumes',
  'no-perch': 'not sent: the network has no agent of that name',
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

const link = new Requests((up) => setStatus(up));
// The inbox drains on a connection of its own: its drains wait at the host for new messages.
const inboxLink = new Requests(() => {});

function setStatus(up) {
  $('status').textContent = up ? 'online' : 'offline';
  $('status').className = 'status ' + (up ? 'online' : 'offline');
}

function showError(text) {
  $('error').textContent = text;
  $('error').hidden = !text;
}

const unpairedMessage = 'unauthorized: this device was unpaired';
const unpairedWords = 'this phone was unpaired by the host: pair it again, with a new QR code from the host';

function words(message) {
  if (message === 'unauthorized') return 'the host refused the token: scan the QR code again';
  if (message === unpairedMessage) return unpairedWords;
  return 'the host answered: ' + message;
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

// An Error answer as an exception in words; an unpaired phone stops here.
function refused(message) {
  if (message === unpairedMessage) forgetPairing();
  return new Error(words(message));
}

// Sends `request` with this phone's credential; the answer, or an Error in words.
async function ask(request) {
  if (unpaired && request.rpc !== 'pair') throw new Error(unpairedWords);
  const answer = await link.ask({ token: token(), ...request });
  if (answer.result === 'error') throw refused(answer.message);
  showError('');
  return answer;
}

function showPairing() {
  $('pair-form').hidden = !payload;
  show('pair-view', payload ? 'Pair with ' + payload.endpoint : 'linkhost');
  if (localStorage.getItem('unpaired')) showError(unpairedWords);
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
  } catch (e) { showError(e.message); }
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
  } catch (e) { showError(e.message); }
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
      if (!/connection to the host broke|cannot be reached/.test(e.message)) showError(e.message);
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
  } catch (e) { showError(e.message); }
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
    showError(e.message);
    retry(name);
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
  } catch (e) { showError(e.message); }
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
    if (r.result !== 'digest-delta') return r.result === 'error' && showError(refused(r.message).message);
    try {
      const entry = JSON.parse(r.delta);
      // A follow that fell behind is told so, or shows a gap: either is filled from a snapshot.
      if (typeof entry.error === 'string' && entry.error.startsWith('follow lagged: ')) fillGap(name);
      else if (lastSeq && entry.seq > lastSeq + 1) fillGap(name);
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
    showError(e.message);
    retry(name);
  }
}

function stopFollow() {
  ++following;
  const ws = follow;
  follow = null;
  ws?.close();
}

async function send(event) {
  event.preventDefault();
  const body = $('body').value;
  const out = $('outcome');
  try {
    const answer = await ask({ rpc: 'send', target: current, from: device, json_payload: '{}', body });
    const meaning = answer.outcome.startsWith('error: ')
      ? 'not sent: ' + answer.outcome.slice(7) : meanings[answer.outcome] || '';
    out.textContent = `${answer.outcome}: ${meaning}`;
    out.className = 'outcome' + (answer.success ? '' : ' bad');
    if (answer.success) {
      $('body').value = '';
      await loadConversation();
    }
  } catch (e) {
    out.textContent = 'refused: ' + e.message;
    out.className = 'outcome bad';
  }
}

async function start() {
  await openInbox();
  takeFragment();
  const text = localStorage.getItem('payload');
  $('pair-form').onsubmit = pair;
  $('send-form').onsubmit = send;
  $('back').onclick = showAgents;
  $('tab-conv').onclick = () => tab(true);
  $('tab-digest').onclick = () => tab(false);
  if (text) payload = JSON.parse(text);
  if (!text || !device) return showPairing();
  await showAgents();
  watchInbox();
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

start().catch((e) => showError(e.message));
