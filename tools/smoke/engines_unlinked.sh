#!/usr/bin/env bash
# The programs load none of the engines that only some commands use: every library a program
# links is loaded at its start, and those engines are opened on first need instead. Fails naming
# the program and the engine libraries that its start would load.
#   tools/smoke/engines_unlinked.sh PROGRAM...
set -euo pipefail
engines='lib(onnxruntime|whisper|ggml|tesseract|leptonica|poppler|avformat|avcodec|avutil|swresample|mp3lame|pulse|sndfile)[.-]'
status=0
for program in "$@"; do
  loaded=$(ldd "$program" | awk '{ print $1 }' | grep -E "^$engines" || true)
  if [ -n "$loaded" ]; then
    echo "$program loads at its start: $(echo $loaded)" >&2
    status=1
  fi
done
[ "$status" = 0 ] && echo "engines_unlinked: $* load no engine at start"
exit $status
