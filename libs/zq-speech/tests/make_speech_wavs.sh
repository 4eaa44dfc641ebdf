#!/bin/sh
# Speech fixtures from espeak-ng and sox: two sentences with a pause between them as 16 kHz mono
# 16-bit, the same as 48 kHz stereo, and a minute of speech for the benchmarks.
set -eu
espeak=$1 sox=$2 out=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$espeak" -v en -s 150 -w "$tmp/a.wav" "The quick brown fox jumps over the lazy dog."
"$espeak" -v en -s 150 -w "$tmp/b.wav" "Dictation writes what is said into the note."
"$sox" -n -r 22050 -c 1 -b 16 "$tmp/gap.wav" trim 0 1.5
"$sox" "$tmp/a.wav" "$tmp/gap.wav" "$tmp/b.wav" "$tmp/ab.wav"
"$sox" "$tmp/ab.wav" -r 16000 -c 1 -b 16 "$out/speech-16k.wav"
"$sox" "$tmp/ab.wav" -r 48000 -c 2 -b 16 "$out/speech-48k-stereo.wav"
"$sox" "$tmp/ab.wav" "$tmp/ab.wav" "$tmp/ab.wav" "$tmp/ab.wav" "$tmp/ab.wav" "$tmp/ab.wav" "$tmp/ab.wav" "$tmp/ab.wav" "$tmp/long.wav"
"$sox" "$tmp/long.wav" -r 16000 -c 1 -b 16 "$out/speech-60s.wav" pad 0 60 trim 0 60
