#!/usr/bin/env bash
# Makes the three sounds of the dictation from plain sine tones (sox) and encodes
# them as MP3 (lame). start: rising, done: higher and brighter, error: falling.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
tone() {  # out seconds frequency
  sox -q -n -r 44100 -c 1 -b 16 "$1" synth "$2" sine "$3" fade q 0.006 "$2" 0.04 gain -5
}
sound() {  # name seconds f1 f2
  tone "$tmp/a.wav" "$2" "$3"
  tone "$tmp/b.wav" "$2" "$4"
  sox -q "$tmp/a.wav" "$tmp/b.wav" "$tmp/$1.wav" pad 0 0.05
  lame --quiet --noreplaygain -b 96 -m m "$tmp/$1.wav" "$1.mp3"
}
sound start 0.08 660 990
sound done 0.09 880 1320
sound error 0.12 440 294
