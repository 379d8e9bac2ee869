// The inbox, kept in IndexedDB: a message is stored before it is shown, so a reload or a closed
// tab loses none.
let db;

function request(r) {
  return new Promise((resolve, reject) => { r.onsuccess = () => resolve(r.result); r.onerror = () => reject(r.error); });
}

export async function openInbox() {
  const r = indexedDB.open('linkhost', 1);
  r.onupgradeneeded = () => r.result.createObjectStore('inbox', { keyPath: 'key' });
  db = await request(r);
}

// Stores `entries` (drained spool entries); resolves once the transaction is durable.
export function keep(entries) {
  return new Promise((resolve, reject) => {
    const tx = db.transaction('inbox', 'readwrite', { durability: 'strict' });
    const store = tx.objectStore('inbox');
    for (const e of entries) {
      const key = e.msg_id || `${e.ts_ms}/${e.from}/${e.body}`;
      store.put({ ...e, key, read: false });
    }
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error);
  });
}

export function messages() {
  return request(db.transaction('inbox').objectStore('inbox').getAll());
}

export async function markRead(from) {
  const tx = db.transaction('inbox', 'readwrite');
  const store = tx.objectStore('inbox');
  for (const m of await request(store.getAll())) if (m.from === from && !m.read) store.put({ ...m, read: true });
}
