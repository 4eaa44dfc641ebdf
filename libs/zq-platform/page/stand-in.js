// The stand-in page shows the program's version through the command channel, so a glance at the
// window tells whether the channel works before the real page is built.
(function () {
  const shell = window.__zarni;
  const out = document.getElementById("version");
  if (!shell) {
    out.textContent = "no shell";
    return;
  }
  shell.invoke("app_version", {}).then(
    (v) => { out.textContent = "Zarni " + v + " · " + shell.window; },
    (e) => { out.textContent = String(e && e.message ? e.message : e); },
  );
})();
