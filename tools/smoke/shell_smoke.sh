#!/usr/bin/env bash
# Smoke test of the windowed program under Xvfb: it starts and shows the page, the page's invoke
# reaches the dispatcher and gets its answer, the policy refuses inline and remote scripts, the
# asset protocol serves a picture of the open vault and refuses one beside it ("..", %2e%2e), a
# second start with a web address opens the capture window with it, one with other arguments
# sends "second-instance", closing the main window only hides it, the tray's quit ends the
# process with 0; the capture window's page loads after the main window's first page, whose
# seconds from the start the log tells; screenshots of the main and capture windows land in
# OUT/main.png and OUT/capture.png.
#   tools/smoke/shell_smoke.sh ZARNI OUT
# Needs a display (tools/test-env gives Xvfb); runs in a D-Bus session and folders of its own so
# that no other test's instance can take the hand-over. The session starts no services: a keyring
# started on demand while the page asks for its keys can hold the program's answers for as long as
# a D-Bus call waits, and the smoke test needs none.
set -euo pipefail
source "$(dirname "$(realpath "$0")")/private_session.sh"
private_session SMOKE "$0" "$@"
zarni=$(realpath "$1")
out=$2
rm -rf "$out"
mkdir -p "$out"
private_home smoke
mkdir -p "$base/vault/attachments"
convert -size 8x8 xc:teal "$base/vault/attachments/pic.png"
convert -size 8x8 xc:red "$base/outside.png"
# A shortcut no other test on the shared display grabs.
printf '{"locale": "en", "vault": "%s", "capture_shortcut": "Ctrl+Alt+Shift+Z"}' "$base/vault" >"$XDG_CONFIG_HOME/app.zarni.desktop/settings.json"
log=$out/smoke.log

fail() {
  echo "smoke: $*" >&2
  echo "--- smoke.log" >&2; cat "$log" >&2 || true
  echo "--- stderr" >&2; tail -n 30 "$out/stderr" >&2 || true
  exit 1
}
# wait_for PATTERN SECONDS: a line of the log matching the fixed text
wait_for() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    if grep -qF -- "$1" "$log" 2>/dev/null; then return 0; fi
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then fail "the program ended while waiting for: $1"; fi
    sleep 0.1
  done
  fail "no line with: $1"
}
action() {
  gdbus call --session --dest app.zarni.desktop --object-path /app/zarni/desktop \
    --method org.gtk.Actions.Activate "$1" "[<\"$2\">]" "{}" >/dev/null
}
state() {
  local before
  before=$(grep -c '^state ' "$log" || true)
  action smoke-state ""
  # The line comes when the program's main loop gets to it; the limit is only a safety net.
  for ((i = 0; ; i++)); do
    [ "$(grep -c '^state ' "$log" || true)" -gt "$before" ] && break
    [ "$i" -lt 600 ] || fail "no new state line"
    sleep 0.1
  done
  grep '^state ' "$log" | tail -n 1
}

cd "$base"
# Without a display the shell cannot be built: the fatal line and status 101.
status=0
env -u DISPLAY -u WAYLAND_DISPLAY "$zarni" 2>"$out/no-display.stderr" || status=$?
[ "$status" = 101 ] || fail "a start without a display ended with $status, not 101"
grep -q "^error while running Zarni: " "$out/no-display.stderr" || fail "no fatal line: $(cat "$out/no-display.stderr")"

ZARNI_SMOKE=$out "$zarni" >"$out/stdout" 2>"$out/stderr" &
pid=$!

# The page loads, invokes a command and gets the answer; the policy refuses both scripts.
wait_for "screenshot " 60
probe=$(grep '^probe ' "$log" | head -n 1)
for want in '"version":"0.1.34"' '"unknown":"Command Ask not found"' '"inline_ran":false' \
  'script-src-elem inline' 'script-src-elem https://example.org/remote.js' \
  '"asset_inside":"loaded"' '"asset_outside":"refused"' '"asset_encoded":"refused"' '"asset_encoded_slash":"refused"'; do
  [[ $probe == *"$want"* ]] || fail "probe lacks $want: $probe"
done
head -c 8 "$out/main.png" | od -An -tx1 | grep -q "89 50 4e 47 0d 0a 1a 0a" || fail "main.png is not a PNG"

# The capture window's page loads only once the main window's first load has finished, and the
# log tells the seconds from the start to that first page.
wait_for "load capture" 30
loads=$(grep -E '^load (main|capture)$' "$log" | head -n 2 | tr '\n' ' ')
[ "$loads" = "load main load capture " ] || fail "the first loads were, in order: $loads"
grep -qE '^first-page [0-9]+\.[0-9]{3} s$' "$log" || fail "no first-page line"

# The native texts follow "locale": "en".
s=$(state)
for want in 'main=shown' 'capture=hidden' 'tray.show="Open Zarni"' 'tray.capture="Quick capture"' 'tray.quit="Quit"' \
  'tooltip="Zarni — knowledge, organised with AI"' 'title="Zarni — quick capture"'; do
  [[ $s == *"$want"* ]] || fail "state lacks $want: $s"
done

# A second start with a web address hands it over and ends at once.
timeout 20 "$zarni" https://example.org/x || fail "the second start did not end with 0"
wait_for 'received capture capture-open "https://example.org/x"' 20
[[ $(state) == *"capture=shown"* ]] || fail "the capture window is not shown"
sleep 0.5
action smoke-shot capture
wait_for "screenshot $out/capture.png" 20

# A second start with other arguments sends them with its working folder.
mkdir -p "$base/elsewhere"
(cd "$base/elsewhere" && timeout 20 "$zarni" notes.md "two words") || fail "the second start did not end with 0"
wait_for "received main second-instance {\"args\":[\"$zarni\",\"notes.md\",\"two words\"],\"cwd\":\"$base/elsewhere\"}" 20

# Closing the main window hides it; the process keeps running.
action smoke-close main
wait_for "close-request main" 10
# The state's answer comes through the main loop after the close was handled there.
s=$(state)
kill -0 "$pid" 2>/dev/null || fail "closing the main window ended the program"
[[ $s == *"main=hidden"* ]] || fail "the main window is still shown after its close"

# The tray's quit ends the process with 0.
action smoke-tray quit
status=0
wait "$pid" || status=$?
pid=
[ "$status" = 0 ] || fail "quit ended with $status"
grep -qx "exit 0" "$log" || fail "no exit line"
echo "smoke: all checks passed; screenshots in $out/main.png and $out/capture.png"
