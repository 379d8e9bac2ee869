// The inbox, kept in IndexedDB: a message is stored before it is shown, so a reload or a closed
// tab loses none.
let db;

function request(r) {
  return new Promise((resolve, reject) => { r.onsuccess = () => resolve(r.result); r.onerror = () => reject(r.error); });
}

// Version 2 adds 'meta', which keeps the drain cursor beside the inbox; version 3 'history', the
// conversations as last shown, so that they can be read without the host.
export async function openInbox() {
  const r = indexedDB.open('linkhost', 3);
  r.onupgradeneeded = () => {
    const names = r.result.objectStoreNames;
    if (!names.contains('inbox')) r.result.createObjectStore('inbox', { keyPath: 'key' });
    if (!names.contains('meta')) r.result.createObjectStore('meta');
    if (!names.contains('history')) r.result.createObjectStore('history');
  };
  db = await request(r);
}

// Stores `entries` (drained spool entries) and, in the same transaction, the `cursor` that
// confirms them; resolves once the transaction is durable. A message already held (the same
// msg_id, delivered again) is left as it is, read or not.
export function keep(entries, cursor) {
  return new Promise((resolve, reject) => {
    const tx = db.transaction(['inbox', 'meta'], 'readwrite', { durability: 'strict' });
    const store = tx.objectStore('inbox');
    for (const e of entries) {
      const key = e.msg_id || `${e.ts_ms}/${e.from}/${e.body}`;
      const added = store.add({ ...e, key, read: false });
      added.onerror = (event) => { event.preventDefault(); event.stopPropagation(); };
    }
    if (cursor !== undefined) tx.objectStore('meta').put(cursor, 'cursor');
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error);
  });
}

// The cursor of the last batch stored, 0 before the first.
export async function storedCursor() {
  return (await request(db.transaction('meta').objectStore('meta').get('cursor'))) ?? 0;
}

// Forgets the cursor: the next drain confirms nothing (a newly paired device's first).
export function forgetCursor() {
  const tx = db.transaction('meta', 'readwrite');
  tx.objectStore('meta').delete('cursor');
  return new Promise((resolve, reject) => { tx.oncomplete = () => resolve(); tx.onerror = () => reject(tx.error); });
}

export function messages() {
  return request(db.transaction('inbox').objectStore('inbox').getAll());
}

export async function markRead(from) {
  const tx = db.transaction('inbox', 'readwrite');
  const store = tx.objectStore('inbox');
  for (const m of await request(store.getAll())) if (m.from === from && !m.read) store.put({ ...m, read: true });
}

// Keeps the conversation with `name` as the host last gave it (its history entries).
export function keepHistory(name, entries) {
  const tx = db.transaction('history', 'readwrite');
  tx.objectStore('history').put(entries, name);
  return new Promise((resolve, reject) => { tx.oncomplete = () => resolve(); tx.onerror = () => reject(tx.error); });
}

// The conversation with `name` as kept, or undefined.
export function storedHistory(name) {
  return request(db.transaction('history').objectStore('history').get(name));
}
