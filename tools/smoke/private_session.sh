# Sourced by the scripts that start the windowed program on their own (the smoke test, the
# first-page benchmark): a D-Bus session of their own that starts no services, so no other
# test's instance can take the hand-over, and a home and XDG folders of their own.

# Runs the calling script again inside such a session, once: private_session TAG "$0" "$@".
# TAG names the marker that tells the inner run (ZARNI_<TAG>_INNER).
private_session() {
  local tag=$1
  shift
  local inner=ZARNI_${tag}_INNER conf_var=ZARNI_${tag}_BUS_CONF
  if [ -z "${!inner:-}" ]; then
    local conf
    conf=$(mktemp /tmp/zarni-session-bus.XXXXXX)
    cat >"$conf" <<'CONF'
<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
CONF
    exec env "$inner=1" "$conf_var=$conf" dbus-run-session --config-file="$conf" -- "$@"
  fi
  rm -f "${!conf_var:-}"
}

# Makes $base, a new temp folder holding HOME, the XDG folders and an empty folder "vault", and
# removes it at exit, after ending the process in $pid if it still runs: private_home NAME.
private_home() {
  base=$(mktemp -d "/tmp/zarni-$1.XXXXXX")
  pid=
  trap private_home_cleanup EXIT
  export HOME=$base/home XDG_CONFIG_HOME=$base/config XDG_DATA_HOME=$base/data XDG_CACHE_HOME=$base/cache
  export XDG_RUNTIME_DIR=$base/run GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null NO_AT_BRIDGE=1
  mkdir -p "$HOME" "$XDG_CONFIG_HOME/app.zarni.desktop" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$base/vault"
  chmod 700 "$XDG_RUNTIME_DIR"
}

private_home_cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid"; fi
  # The web view's helper processes may still be writing their caches for a moment.
  rm -rf "$base" 2>/dev/null || { sleep 1; rm -rf "$base" 2>/dev/null || true; }
}
