#!/bin/bash
# Seeds the fuzz corpora in OUT/<target> (default fuzz/corpus) from the files the tests
# build and the shipped resources. Usage: fuzz/make_corpus.sh [BUILD_DIR [OUT]]
# (BUILD_DIR default build). OUT is emptied first.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out=${2:-fuzz/corpus}
rm -rf "$out"
mkdir -p "$out"/{safetensors,npz,onnx,model_config,manifest,preferences,sealed_state,appcast,zip_extract,text_passes,contacts,corrections,correction_aligner,recordings,grammar_model,cloud_reply,screen_vocabulary}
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

# An .npz of two small arrays, stored and deflated, and single arrays in Fortran order.
npy() {  # dtype shape bytes-as-printf [fortran_order]
    local header="{'descr': '$1', 'fortran_order': ${4:-False}, 'shape': $2, }"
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
npy '<f4' '(2, 3)' '\x00\x00\x80\x3f\x00\x00\x80\x40\x00\x00\x00\x40\x00\x00\xa0\x40\x00\x00\x40\x40\x00\x00\xc0\x40' True > "$out/npz/fortran.npy"
npy '<f4' '(3037000500, 3037000500, 0)' '' True > "$out/npz/fortran-empty.npy"

# ZIP archives for extraction: a model folder and nested folders.
(cd "$tmp" && mkdir -p pack/Models/tiny pack/a/b && cp f/config.json pack/Models/tiny/ && echo hi > pack/a/b/c.txt &&
    cd pack && zip -q -r ../model.zip . && zip -q -r -0 ../stored.zip a)
cp "$tmp/model.zip" "$tmp/stored.zip" "$out/zip_extract/"
(cd "$tmp" && mkdir many && for i in $(seq 1 100); do echo "$i" > "many/f$i"; done && zip -q -r many.zip many)
cp "$tmp/many.zip" "$out/zip_extract/"

# ZIP archives no archiver writes, byte by byte: stored entries with the given Unix
# mode (octal) and declared size. Usage: rawzip FILE [NAME MODE SIZE DATA]...
le16() { printf '\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)); }
le32() { le16 $(($1 & 65535)); le16 $((($1 >> 16) & 65535)); }
rawzip() {
    local file=$1 local_part=$tmp/local.part central=$tmp/central.part count=0
    shift
    : > "$local_part"; : > "$central"
    while (( $# >= 4 )); do
        local name=$1 mode=$((8#$2)) declared=$3 data=$4
        shift 4
        local crc offset
        crc=$(printf '%s' "$data" | gzip -c | tail -c8 | head -c4 | od -An -tu4 | tr -d ' ')
        offset=$(stat -c %s "$local_part")
        { printf '\x50\x4b\x03\x04'; printf "$(le16 20)$(le16 0)$(le16 0)$(le16 0)$(le16 33)"
          printf "$(le32 "$crc")$(le32 ${#data})$(le32 "$declared")$(le16 ${#name})$(le16 0)"
          printf '%s%s' "$name" "$data"; } >> "$local_part"
        { printf '\x50\x4b\x01\x02'; printf "$(le16 $((3 * 256 + 20)))$(le16 20)$(le16 0)$(le16 0)$(le16 0)$(le16 33)"
          printf "$(le32 "$crc")$(le32 ${#data})$(le32 "$declared")$(le16 ${#name})$(le16 0)$(le16 0)$(le16 0)$(le16 0)"
          printf "$(le32 $((mode * 65536)))$(le32 "$offset")"; printf '%s' "$name"; } >> "$central"
        count=$((count + 1))
    done
    { cat "$local_part" "$central"; printf '\x50\x4b\x05\x06'
      printf "$(le16 0)$(le16 0)$(le16 $count)$(le16 $count)$(le32 "$(stat -c %s "$central")")"
      printf "$(le32 "$(stat -c %s "$local_part")")$(le16 0)"; } > "$file"
}
z=$out/zip_extract
rawzip "$z/chain" a 120777 1 . b 120777 4 a/.. config.json 120777 16 b/b/etc/passwd
rawzip "$z/deeper-chain" x/y/ 40755 0 "" x/y/p 120777 5 ../.. x/q 120777 6 y/p/.. \
    model.safetensors 120777 14 x/q/etc/passwd
rawzip "$z/through-link" real/ 40755 0 "" alias 120777 4 real alias/f.txt 100644 1 x
rawzip "$z/dev-zero" model.safetensors 100644 1 w config.json 120777 9 /dev/zero
rawzip "$z/escapes" ../evil.txt 100644 1 x /tmp/vocalet-abs.txt 100644 1 x a/../../up.txt 100644 1 x
rawzip "$z/devices" pipe 10644 0 "" char 20644 0 "" block 60644 0 ""
rawzip "$z/huge-sizes" a 100644 4294967280 a b 100644 4294967280 b c 100644 4294967280 c
rawzip "$z/lying-size" config.json 100644 1 "$(printf 'w%.0s' $(seq 1 4096))"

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
So, um, I think, uh, we should go. We, we paid sixty, uh, five dollars, hmm.
Th- the store is closed. I went to the, the st- store at ten, um, thirty, uh.
TEXT
# Address-book cards and the correction tracker's file and texts.
cp tests/fixtures/contacts/*.vcf "$out/contacts/"
printf 'BEGIN:VCARD\nN:Lost;Card\nBEGIN:VCARD\nN:Doe;Jane;;;\nX-PHONETIC-LAST-NAME:Doh\nEND:VCARD\n' > "$out/contacts/broken"
printf '%s' '{"receive":{"corrected":"receive","sources":["recieve"],"totalCount":1,"lastSeen":"2025-12-15T12:00:00Z"}}' > "$out/corrections/pending"
printf 'please send the report to john tomorrow\0Hello,\nplease send the report to Jon tomorrow.\n' > "$out/corrections/texts"
printf 'please send the report to john tomorrow\0Hello, please send the report to Jon tomorrow. The rest of the document follows here' > "$out/correction_aligner/texts"

# The recording history index, with a date at each end of what the clock holds.
entry() { printf '{"id":"%s","timestamp":"%s","transcription":"%s","context":"prose","wordCount":%s,"audioDuration":1.5,"hasAudio":false%s}' "$@"; }
printf '[%s,%s,%s]' "$(entry 0E5B1A2C-3D4E-4F60-8172-93A4B5C6D7E8 2025-06-14T12:00:00Z "hello world" 2 ',"cloudCostUSD":0.001,"cloudProvider":"Groq","cloudModel":"m"')" \
    "$(entry A 9999-12-31T23:59:59Z "" 0 "")" "$(entry B 1012-12-15T12:00:00+01:00 "a b c" 3 "")" > "$out/recordings/three"
printf '[]' > "$out/recordings/empty"

# The grammar model's tag_vocab.json as generated for the small model.
"$build/tools/make_tiny_gector" "$tmp/gector" >/dev/null
cp "$tmp/gector/tag_vocab.json" "$out/grammar_model/tiny"
printf '%s' '{"<OOV>":0,"$KEEP":1,"$DELETE":2,"$APPEND_the":7,"$REPLACE_a":-1}' > "$out/grammar_model/odd-indices"

# Cloud replies: the first byte picks the status (a: 200, e: 401, i: 500).
printf 'a%s' '{"choices":[{"message":{"content":"Please send the report to John tomorrow and copy Jane."},"finish_reason":"stop"}],"usage":{"prompt_tokens":120,"completion_tokens":14,"prompt_tokens_details":{"cached_tokens":100},"completion_tokens_details":{"reasoning_tokens":3}}}' > "$out/cloud_reply/ok"
printf 'a%s' '{"choices":[{"message":{"content":"Here is the cleaned text:\n\n```\n\"Please send the report.\"\n```\nNote: fixed case."},"finish_reason":"length"}]}' > "$out/cloud_reply/fenced"
printf 'e%s' '{"error":{"message":"Incorrect API key provided: sk-fuzz-0123456789abcdef"}}' > "$out/cloud_reply/bad-key"
printf 'i%s' 'upstream sk-fuzz-0123456789abcdef failed' > "$out/cloud_reply/plain-error"

# Window texts, one element a line; the first is the window title.
printf '%s\n' "index.ts — vocalet" "user_profile.py" "feature/login" "Ann Lee" "src/app/index.ts" \
    "function loadUserProfile() { return fetchUserProfile(); }" "report.PDF" "Jo" > "$out/screen_vocabulary/editor"
printf '%s\n' "((((((((((" "a.b.c.d.e.f.g.h" "\\E\\Q[" "$(printf 'x%.0s' $(seq 1 300)).py" "getHTTPResponseCodeXMLParser" > "$out/screen_vocabulary/hostile"
echo "corpora in $out"
