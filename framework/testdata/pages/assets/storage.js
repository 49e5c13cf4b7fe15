// Writes (mode "write") or reads (mode "read") a value in localStorage and in
// IndexedDB, then reports what it found through the host.
const mode = new URLSearchParams(location.search).get('mode');
const openDb = () => new Promise((resolve, reject) => {
  const req = indexedDB.open('probe', 1);
  req.onupgradeneeded = () => req.result.createObjectStore('kv');
  req.onsuccess = () => resolve(req.result);
  req.onerror = () => reject(String(req.error));
});
const idb = async (fn) => {
  const db = await openDb();
  return new Promise((resolve, reject) => {
    const tx = db.transaction('kv', 'readwrite');
    const req = fn(tx.objectStore('kv'));
    tx.oncomplete = () => resolve(req.result);
    tx.onerror = () => reject(String(tx.error));
  });
};
(async () => {
  let report = {};
  try {
    if (mode === 'write') {
      localStorage.setItem('vornw-probe', 'kept');
      await idb((s) => s.put('kept-idb', 'probe'));
    }
    report.local = localStorage.getItem('vornw-probe');
    try {
      report.idb = await idb((s) => s.get('probe'));
    } catch (e) {
      report.idb_error = String(e);
    }
  } catch (e) {
    report.error = String(e);
  }
  await window.__VORNW_HOST__.invoke('probe_report', { report });
})();
