import { greeting } from './helper.js';
window.__moduleRan = greeting;
window.__events = [];
window.__messages = [];
// Frames of other origins report what they could do through postMessage.
window.addEventListener('message', (e) => window.__messages.push(e.data));
// Registers a listener and records every event it receives.
window.__listen = (name) =>
  window.__VORNW_HOST__.listen(name, (e) => window.__events.push(e));
// Tells a framing page that this page ran.
if (parent !== window) parent.postMessage({ framed: location.href }, '*');
window.__ready = true;
