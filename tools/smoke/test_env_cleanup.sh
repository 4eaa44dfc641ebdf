#!/usr/bin/env bash
# tools/test-env gives a command its own temp folders and leaves none behind: after the command
# ends, with success or failure, its folder is gone and the command's exit code is test-env's.
set -u
env_script=$1
fail=0
for code in 0 3; do
  record=$(mktemp /tmp/zarni-test-env-check.XXXXXX)
  "$env_script" sh -c 'echo "$HOME" > "$1"; exit "$2"' sh "$record" "$code"
  got=$?
  home=$(cat "$record")
  rm -f "$record"
  if [ "$got" != "$code" ]; then
    echo "command exited $code, test-env answered $got"
    fail=1
  fi
  if [ -z "$home" ] || [ -e "$(dirname "$home")" ]; then
    echo "the temp folder of the run is left behind: $(dirname "$home")"
    fail=1
  fi
done
exit $fail
