# Shared by make-root and run: where the root lives and how to become root.
ZARNI_ROOT_DIR=${ZARNI_ROOT:-/var/cache/zarni/sid-root}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

# The Debian archive the host already uses, unless ZARNI_MIRROR says otherwise.
host_mirror() {
  if [ -n "${ZARNI_MIRROR:-}" ]; then echo "$ZARNI_MIRROR"; return; fi
  local m
  m=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      awk '$1=="deb" { for (i=2;i<=NF;i++) if ($i ~ /^https?:\/\//) { print $i; break } }' |
      grep -E '/debian/?$' | head -n 1)
  if [ -z "$m" ]; then
    m=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
        awk 'tolower($1)=="uris:" { for (i=2;i<=NF;i++) print $i }' | grep -E '/debian/?$' | head -n 1)
  fi
  [ -n "$m" ] || { echo "no Debian archive found in the host's apt sources; set ZARNI_MIRROR" >&2; exit 1; }
  echo "$m"
}
