// The page's service worker: keeps the page's files so that it opens without the host, and shows
// pushed messages as notifications. The build writes the page's version (a hash of the other
// files) and their paths into `version` and `pageFiles` as it embeds them, so a daemon with another
// page makes this file differ, the browser installs it anew, and the next visit gets the new page.
// It sends nothing and keeps no request for later: sending is the open page's.
const version = '@PAGE_VERSION@';
const pageFiles = ['@PAGE_FILES@'];
const cacheName = 'linkhost-page-' + version;

self.addEventListener('install', (event) => {
  event.waitUntil((async () => {
    const cache = await caches.open(cacheName);
    // Asked of the host, not of the browser's HTTP cache, which may hold an older build.
    await cache.addAll(pageFiles.map((path) => new Request(path, { cache: 'no-cache' })));
    await self.skipWaiting();
  })());
});

// The new build takes over at once; the older builds' files go.
self.addEventListener('activate', (event) => {
  event.waitUntil((async () => {
    for (const name of await caches.keys()) if (name !== cacheName) await caches.delete(name);
    await self.clients.claim();
  })());
});

// The page's own files come from the cache; everything else (the link itself) goes to the host.
self.addEventListener('fetch', (event) => {
  const request = event.request;
  const url = new URL(request.url);
  if (request.method !== 'GET' || url.origin !== location.origin) return;
  const path = url.pathname === '/' ? '/index.html' : url.pathname;
  if (!pageFiles.includes(path)) return;
  event.respondWith((async () => (await caches.match(path, { cacheName })) || fetch(request))());
});

// A push: {"from","body","msg_id"}, where the host may leave out the body, or the sender and the
// body. One notification per sender, the newest in place of the one before.
self.addEventListener('push', (event) => {
  let message = {};
  try {
    const value = event.data?.json();
    if (value && typeof value === 'object') message = value;
  } catch { /* not JSON: shown as a message without words */ }
  const from = typeof message.from === 'string' && message.from ? message.from : null;
  const body = typeof message.body === 'string' && message.body ? message.body
    : from ? 'sent a message' : 'A message has come. Open linkhost to read it.';
  event.waitUntil(self.registration.showNotification(from ?? 'linkhost', {
    body,
    tag: from ?? 'linkhost',
    renotify: true,
    icon: '/icon-192.png',
    lang: 'en',
    data: { from },
  }));
});

// A tap opens the sender's conversation: in the page already open (told by a message), else in
// a new window at an address that names it.
self.addEventListener('notificationclick', (event) => {
  event.notification.close();
  const from = event.notification.data?.from ?? null;
  event.waitUntil((async () => {
    const pages = await self.clients.matchAll({ type: 'window', includeUncontrolled: true });
    if (!pages.length) return self.clients.openWindow(from ? '/#a=' + encodeURIComponent(from) : '/');
    const page = pages.find((p) => p.focused) || pages[0];
    page.postMessage({ open: from });
    // Allowed only while a person's tap is being handled.
    await page.focus().catch(() => {});
  })());
});
