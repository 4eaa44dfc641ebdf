#!/usr/bin/env bash
# The programs load none of the engines that only some commands use: every library a program
# links is loaded at its start, and those engines are opened on first need instead. A program
# named after --windowless (the headless host) loads no window system either (GTK, WebKit and
# what only the windowed shell uses). Fails naming the program and the libraries that its start
# would load.
#   tools/smoke/engines_unlinked.sh [--windowless PROGRAM]... PROGRAM...
set -euo pipefail
engines='lib(onnxruntime|whisper|ggml|tesseract|leptonica|poppler|avformat|avcodec|avutil|swresample|mp3lame|pulse|sndfile|curl)[.-]'
window='lib(gtk-3|gdk-3|webkit2gtk|javascriptcoregtk|ayatana-appindicator|keybinder|qpdf)[.-]'
windowless=()
while [ "${1:-}" = --windowless ]; do
  windowless+=("$2")
  shift 2
done
status=0
for program in "${windowless[@]}" "$@"; do
  pattern="^$engines"
  for w in "${windowless[@]}"; do [ "$w" = "$program" ] && pattern="^($engines|$window)"; done
  loaded=$(ldd "$program" | awk '{ print $1 }' | grep -E "$pattern" || true)
  if [ -n "$loaded" ]; then
    echo "$program loads at its start: $(echo $loaded)" >&2
    status=1
  fi
done
[ "$status" = 0 ] && echo "engines_unlinked: ${windowless[*]} $* load no engine at start"
exit $status
