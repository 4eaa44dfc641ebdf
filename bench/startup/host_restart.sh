#!/usr/bin/env bash
# A restart against the first index, each as a whole process: `zarni-host invoke --settle
# index_status` on a vault of NOTES notes (half Bengali, half English, a few thousand distinct
# words), first with an empty index (the first index), then again on the unchanged vault (the
# restart: start-up, the sync that finds nothing to read, the answer, the exit). RUNS pairs after
# one warm-up; prints each pair, the medians and the restart's share of the first index.
#   bench/startup/host_restart.sh ZARNI_HOST [NOTES] [RUNS]
set -euo pipefail
source "$(dirname "$(realpath "$0")")/../../tools/smoke/private_session.sh"
host=$(realpath "$1")
notes=${2:-10000}
runs=${3:-5}
private_home host-restart
printf '{"locale": "en", "vault": "%s"}' "$base/vault" >"$XDG_CONFIG_HOME/app.zarni.desktop/settings.json"

python3 - "$base/vault" "$notes" <<'PY'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
def word(first, last):
    return "".join(chr(rng.randint(first, last)) for _ in range(rng.randint(2, 7)))
words = [word(0x995, 0x9B9) for _ in range(4000)] + [word(0x61, 0x7A) for _ in range(4000)]
os.makedirs(os.path.join(root, "02-notes"), exist_ok=True)
for i in range(n):
    half = words[:4000] if i % 2 == 0 else words[4000:]
    body = " ".join(rng.choice(half) for _ in range(rng.randint(100, 200)))
    with open(os.path.join(root, "02-notes", f"note{i}.md"), "w", encoding="utf-8") as f:
        f.write(f"---\ntags: []\n---\n\n# Note {i}\n\n{body}\n")
PY

# Seconds of one whole run of the host on the index folder $1.
once() {
  local start end
  start=$(date +%s.%N)
  XDG_DATA_HOME=$1 "$host" invoke --settle index_status '{}' >/dev/null 2>&1
  end=$(date +%s.%N)
  python3 -c "print(f'{$end - $start:.3f}')"
}

# The warm-up also makes the vault's history folder, which a user's vault already has.
once "$base/warm" >/dev/null
firsts=() restarts=()
for ((i = 1; i <= runs; i++)); do
  rm -rf "$base/data"
  first=$(once "$base/data")
  restart=$(once "$base/data")
  firsts+=("$first") restarts+=("$restart")
  echo "run $i: first index $first s, restart $restart s"
done
python3 - "${firsts[*]}" "${restarts[*]}" <<'PY'
import statistics, sys
f = statistics.median(map(float, sys.argv[1].split()))
r = statistics.median(map(float, sys.argv[2].split()))
print(f"restart: {r:.3f} s against a first index of {f:.3f} s (medians), {r / f:.3f} of it (goal 0.05)")
PY
