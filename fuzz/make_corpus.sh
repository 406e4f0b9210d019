#!/bin/bash
# Seeds the fuzz corpora in fuzz/corpus/<target> from the files the tests build and
# the shipped resources. Usage: fuzz/make_corpus.sh [BUILD_DIR] (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out=fuzz/corpus
rm -rf "$out"
mkdir -p "$out"/{safetensors,npz,onnx,model_config,manifest,preferences,sealed_state,appcast,zip_extract,text_passes,contacts,corrections}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A tiny speech model, float and 4-bit: weights and config.json.
"$build/tools/make_tiny_model" "$tmp/f" >/dev/null
"$build/tools/make_tiny_model" --bits 4 --float-type bf16 "$tmp/q" >/dev/null
cp "$tmp/f/model.safetensors" "$out/safetensors/float"
cp "$tmp/q/model.safetensors" "$out/safetensors/bf16-4bit"
cp "$tmp/f/config.json" "$out/model_config/float"
cp "$tmp/q/config.json" "$out/model_config/4bit"

# The shipped voice-activity model.
[ -f resources/DefaultConfig/silero_vad.onnx ] && cp resources/DefaultConfig/silero_vad.onnx "$out/onnx/silero_vad"

# An .npz of two small arrays, stored and deflated.
npy() {  # dtype shape bytes-as-printf
    local header="{'descr': '$1', 'fortran_order': False, 'shape': $2, }"
    while (( (${#header} + 11) % 64 )); do header+=" "; done
    printf '\x93NUMPY\x01\x00'
    printf "\\x$(printf %02x $(( (${#header} + 1) % 256 )))\\x$(printf %02x $(( (${#header} + 1) / 256 )))"
    printf '%s\n' "$header"
    printf "$3"
}
npy '<f4' '(2,)' '\x00\x00\x80\x3f\x00\x00\x00\x40' > "$tmp/w.npy"
npy '<i8' '(1,)' '\x05\x00\x00\x00\x00\x00\x00\x00' > "$tmp/ids.npy"
(cd "$tmp" && zip -q -0 stored.npz w.npy ids.npy && zip -q -9 deflated.npz w.npy ids.npy)
cp "$tmp/stored.npz" "$tmp/deflated.npz" "$out/npz/"
cp "$tmp/w.npy" "$out/npz/single.npy"

# ZIP archives for extraction: a model folder and nested folders.
(cd "$tmp" && mkdir -p pack/Models/tiny pack/a/b && cp f/config.json pack/Models/tiny/ && echo hi > pack/a/b/c.txt &&
    cd pack && zip -q -r ../model.zip . && zip -q -r -0 ../stored.zip a)
cp "$tmp/model.zip" "$tmp/stored.zip" "$out/zip_extract/"

# Preferences, the manifest and the appcast.
cp resources/DefaultConfig/context_rules.json "$out/preferences/context_rules"
printf '%s' '{"activeModelName":"parakeet-tdt-0.6b-v2-4bit","hotkey":61,"volume":0.5,"flags":[true,"x"]}' > "$out/preferences/typed"
printf '%s' '{"models":[{"name":"parakeet-tdt-0.6b-v2-4bit","url":"https://example.com/m.zip","size":600,"sha256":"00","minAppVersion":"1.0.0","category":"speech"}],"signature":"AAAA"}' > "$out/manifest/one"
cat > "$out/appcast/one" <<'XML'
<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
  <channel><title>Vocalet</title>
    <item><title>1.2.0</title><sparkle:version>1.2.0</sparkle:version>
      <enclosure url="https://example.com/vocalet-1.2.0.deb" length="100" type="application/octet-stream"/></item>
  </channel>
</rss>
XML
printf 'not sealed' > "$out/sealed_state/plain"

# Dictations with numbers, spelled letters, units and paths.
i=0
while IFS= read -r line; do printf '%s' "$line" > "$out/text_passes/$((i++))"; done <<'TEXT'
um call me at five five five one two one two and spell it k a t e
the one hundred twenty first day it grew by point five percent at ten to eleven pm
it costs twenty nine dollars fifty cents and the nut is ten millimeters
open slash usr slash local slash bin and main dot py with payment underscore service dot py
I think I think we should uh go to the go to the store on March third twenty twenty five
TEXT
# Address-book cards and the correction tracker's file and texts.
cp tests/fixtures/contacts/*.vcf "$out/contacts/"
printf 'BEGIN:VCARD\nN:Lost;Card\nBEGIN:VCARD\nN:Doe;Jane;;;\nX-PHONETIC-LAST-NAME:Doh\nEND:VCARD\n' > "$out/contacts/broken"
printf '%s' '{"receive":{"corrected":"receive","sources":["recieve"],"totalCount":1,"lastSeen":"2025-12-15T12:00:00Z"}}' > "$out/corrections/pending"
printf 'please send the report to john tomorrow\0Hello,\nplease send the report to Jon tomorrow.\n' > "$out/corrections/texts"
echo "corpora in $out"
