// The page bridge: the one script both shells inject before the page's own scripts. It defines
// window.__zarni = { window, invoke(name, args), listen(event, fn), asset_url(path) } (frozen, not
// replaceable) and window.__event(name, payload), through which the shell delivers events.
// The shell calls it with its transport:
//   { transport: "webview", window: LABEL, report: BOOL }   the web view's script-message channel
//   { transport: "http" }                                     zarni-host serve: POST <base>invoke, WebSocket <base>ws
// Answers travel as "1" or "0" followed by the JSON text, so member order reaches the page intact.
((config) => {
  "use strict";
  if (window.__zarni) return;
  const listeners = new Map();
  const HEX = "0123456789ABCDEF";
  // A path as URL path text: UTF-8 bytes, unreserved characters and "/" kept.
  function encodePath(p) {
    let out = "";
    for (const b of new TextEncoder().encode(p)) {
      const c = String.fromCharCode(b);
      out += /[A-Za-z0-9\/\-_.~]/.test(c) ? c : "%" + HEX[b >> 4] + HEX[b & 15];
    }
    return out;
  }
  function deliver(name, payload) {
    for (const fn of [...(listeners.get(name) || [])]) {
      try { fn(payload); } catch (e) { console.error(e); }
    }
  }

  let label, send, assetUrl, report = null;
  if (config.transport === "webview") {
    label = config.window;
    const post = window.webkit.messageHandlers.invoke;
    send = (msg) => post.postMessage(msg);
    if (config.report) {
      const events = window.webkit.messageHandlers.zarni_page_event;
      report = (name, payload) => events.postMessage(JSON.stringify([name, payload]));
    }
    assetUrl = (path) => "zarni-asset://localhost" + encodePath(path);
  } else {
    const base = new URL(".", location.href);
    label = new URLSearchParams(location.search).get("window") === "capture" ? "capture" : "main";
    // One POST per call: answers may be large and take long.
    send = (msg) =>
      fetch(base.href + "invoke?window=" + label, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(msg),
      }).then((r) => r.text().then((t) => { if (!r.ok) throw t; return t; }));
    assetUrl = (path) => base.href + "asset?path=" + encodeURIComponent(path);
    const ws = new WebSocket(base.href.replace(/^http/, "ws") + "ws?window=" + label);
    ws.onmessage = (e) => {
      const m = JSON.parse(e.data);
      if (m.kind === "event") window.__event(m.event, m.payload);
    };
  }

  const shell = {
    window: label,
    invoke(name, args) {
      let msg;
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) msg = { name: String(name), bytes: true };
      else {
        try { msg = { name: String(name), args: JSON.stringify(args === undefined || args === null ? {} : args) }; }
        catch (e) { return Promise.reject(String(e)); }
      }
      return send(msg).then((r) => {
        const value = JSON.parse(r.slice(1));
        return r[0] === "1" ? value : Promise.reject(value);
      });
    },
    listen(event, fn) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      const entry = (p) => fn(p);
      set.add(entry);
      return () => { set.delete(entry); };
    },
    asset_url(path) { return assetUrl(String(path)); },
  };
  Object.defineProperty(window, "__zarni", { value: Object.freeze(shell), writable: false, configurable: false });
  Object.defineProperty(window, "__event", {
    value: (name, payload) => {
      if (report) { try { report(name, payload); } catch (e) {} }
      deliver(name, payload);
    },
    writable: false, configurable: false,
  });
})
