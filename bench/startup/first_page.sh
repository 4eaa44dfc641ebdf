#!/usr/bin/env bash
# The first page of the windowed program against a minimal WebKitGTK program showing the same
# page (bench-minimal-page): the two in turn, RUNS times each after one warm-up of each, every
# figure the seconds from the process's start to the page's first finished load (the windowed
# program's from its smoke log, "first-page S s"). Prints each run, the medians, their ratio and
# the median of the runs' own ratios (which holds when the machine's speed drifts between pairs).
#   bench/startup/first_page.sh ZARNI MINIMAL [RUNS]
# Needs a display (tools/test-env gives Xvfb); runs in a D-Bus session and folders of its own,
# with a vault open as at a user's start.
set -euo pipefail
source "$(dirname "$(realpath "$0")")/../../tools/smoke/private_session.sh"
private_session FIRST_PAGE "$0" "$@"
zarni=$(realpath "$1")
minimal=$(realpath "$2")
runs=${3:-9}
private_home first-page
printf '{"locale": "en", "vault": "%s", "capture_shortcut": "Ctrl+Alt+Shift+Z"}' "$base/vault" \
  >"$XDG_CONFIG_HOME/app.zarni.desktop/settings.json"
cd "$base"

# One start of the windowed program: its first-page figure, then the tray's quit.
zarni_once() {
  local out=$base/smoke-$1 i line
  rm -rf "$out"
  ZARNI_SMOKE=$out "$zarni" >/dev/null 2>&1 &
  pid=$!
  for ((i = 0; i < 600; i++)); do
    line=$(grep -m1 '^first-page ' "$out/smoke.log" 2>/dev/null || true)
    [ -n "$line" ] && break
    kill -0 "$pid" 2>/dev/null || { echo "first_page: the program ended before its first page" >&2; exit 1; }
    sleep 0.05
  done
  [ -n "$line" ] || { echo "first_page: no first page in 30 s" >&2; exit 1; }
  # The probe that follows the first page is let finish, so the quit meets a settled program.
  for ((i = 0; i < 200; i++)); do grep -q '^screenshot' "$out/smoke.log" 2>/dev/null && break; sleep 0.05; done
  gdbus call --session --dest app.zarni.desktop --object-path /app/zarni/desktop \
    --method org.gtk.Actions.Activate smoke-tray '[<"quit">]' '{}' >/dev/null || kill "$pid"
  wait "$pid" || true
  pid=
  echo "${line#first-page }" | cut -d' ' -f1
}
minimal_once() { "$minimal" 2>/dev/null | grep -m1 '^first-page ' | cut -d' ' -f2; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

zarni_once warm >/dev/null
minimal_once >/dev/null
: >"$base/zarni.txt"
: >"$base/minimal.txt"
: >"$base/ratio.txt"
for ((r = 1; r <= runs; r++)); do
  z=$(zarni_once "$r")
  m=$(minimal_once)
  echo "run $r: zarni $z s, minimal $m s"
  echo "$z" >>"$base/zarni.txt"
  echo "$m" >>"$base/minimal.txt"
  awk -v z="$z" -v m="$m" 'BEGIN { print z / m }' >>"$base/ratio.txt"
done
zm=$(median <"$base/zarni.txt")
mm=$(median <"$base/minimal.txt")
rm_=$(median <"$base/ratio.txt")
awk -v z="$zm" -v m="$mm" -v r="$rm_" -v n="$runs" 'BEGIN {
  printf "first page: zarni %.3f s, minimal WebKitGTK %.3f s (medians of %d), ratio %.2f, median ratio of the pairs %.2f\n", z, m, n, z / m, r }'
