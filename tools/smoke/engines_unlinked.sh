#!/usr/bin/env bash
# The programs load none of the engines that only some commands use: every library a program
# links is loaded at its start, and those engines are opened on first need instead. A program
# named after --windowless (the headless host) loads no window system either (GTK, WebKit and
# what only the windowed shell uses). Neither does any library of a program's start but glibc
# (and a sanitizer's runtime, which hands on to it) define POSIX regcomp or regexec: Oniguruma
# exports both under those names, and a library loaded before libc that defines them takes them
# over for the whole process. Fails naming the program and the libraries that its start would
# load.
#   tools/smoke/engines_unlinked.sh [--windowless PROGRAM]... PROGRAM...
set -euo pipefail
engines='lib(onig|onnxruntime|whisper|ggml|tesseract|leptonica|poppler|avformat|avcodec|avutil|swresample|mp3lame|pulse|sndfile|curl)[.-]'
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
  listing=$(ldd "$program")
  loaded=$(echo "$listing" | awk '{ print $1 }' | grep -E "$pattern" || true)
  if [ -n "$loaded" ]; then
    echo "$program loads at its start: $(echo $loaded)" >&2
    status=1
  fi
  for lib in $(echo "$listing" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }'); do
    case "$(basename "$lib")" in libc.so.*|lib[alt]san.so.*|libubsan.so.*) continue ;; esac
    posix=$(nm -D --defined-only "$lib" 2>/dev/null | awk '$3 ~ /^(regcomp|regexec|regerror|regfree)(@|$)/ { print $3 }' || true)
    if [ -n "$posix" ]; then
      echo "$program loads $lib, which defines POSIX regex in place of glibc's: $(echo $posix)" >&2
      status=1
    fi
  done
done
[ "$status" = 0 ] && echo "engines_unlinked: ${windowless[*]} $* load no engine at start"
exit $status
