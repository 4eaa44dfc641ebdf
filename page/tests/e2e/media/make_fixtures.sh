#!/bin/sh
# Fixtures of the media end-to-end tests, made from Debian tools: a two-page PDF of rendered English
# text (pango-view at 300 dpi; the second page repeats a word, and the last line of the first is
# waved so that Tesseract doubts its words), and espeak-ng speech as raw 16 kHz mono 16-bit samples
# with a second of silence, the format the tests' pipe microphone takes.
set -eu
out=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"
printf 'The quick brown fox jumps over the lazy dog.\nPack my box with five dozen liquor jugs.\n' > "$tmp/one.txt"
printf 'Xqvzt hmmrpf\n' > "$tmp/odd.txt"
printf 'Sphinx of black quartz, judge my vow.\nIt is the the best of pages.\n' > "$tmp/two.txt"
pango-view -q --dpi=300 --font='Noto Sans 12' --margin=80 --background=white --foreground=black -o "$tmp/one.png" "$tmp/one.txt"
pango-view -q --dpi=300 --font='Noto Serif Italic 9' --margin=20 --background=white --foreground=black -o "$tmp/odd.png" "$tmp/odd.txt"
pango-view -q --dpi=300 --font='Noto Sans 12' --margin=80 --background=white --foreground=black -o "$tmp/two.png" "$tmp/two.txt"
convert "$tmp/odd.png" -wave 6x90 "$tmp/odd-waved.png"
convert "$tmp/one.png" "$tmp/odd-waved.png" -background white -gravity west -append "$tmp/page1.png"
convert "$tmp/page1.png" "$tmp/two.png" -units PixelsPerInch -density 300 "$out/two-pages.pdf"
espeak-ng -v en -s 140 -w "$tmp/speech.wav" "Dictation writes what is said into the note."
sox "$tmp/speech.wav" -r 16000 -c 1 -b 16 -e signed-integer -t raw "$out/speech-16k.raw" pad 0.3 1.2
touch "$out/stamp"
