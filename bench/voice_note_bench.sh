#!/bin/sh
# A 10 s spoken note through qm_hub_voice_note against the same ffmpeg and qm-stt commands run
# one after the other, both under hyperfine in one run; the helper's mean should stay within
# 1.1x of the commands'. The helper finds MODEL as the only model of a settings tree of its own.
# Usage: voice_note_bench.sh VOICE_NOTE QM_STT MODEL
set -eu
note_tool=$1; stt=$2; model=$3
for p in hyperfine espeak-ng ffmpeg; do
  command -v "$p" >/dev/null || { echo "voice_note_bench: $p is missing (scripts/setup installs it)" >&2; exit 1; }
done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
espeak-ng -s 120 -w "$dir/spoken.wav" "This is a voice note of about ten seconds. It asks the machine to check \
the shop, to fix what is broken, and to write back when the tests pass again. Thank you."
ffmpeg -nostdin -v error -i "$dir/spoken.wav" -t 10 -c:a libopus "$dir/note.ogg"
mkdir -p "$dir/stt" "$dir/data/quellmark/models" "$dir/config"
cp "$model" "$dir/data/quellmark/models/ggml-bench.bin"
XDG_DATA_HOME=$dir/data XDG_CONFIG_HOME=$dir/config QM_STT_BIN=$stt hyperfine -N --warmup 1 --runs 5 --export-json "$dir/voice.json" \
  "$note_tool $dir/note.ogg" \
  "sh -c 'ffmpeg -nostdin -y -v error -protocol_whitelist file -i $dir/note.ogg -ar 16000 -ac 1 -f wav $dir/n.wav && $stt transcribe --model $model --wav $dir/n.wav --device cpu --json --data-dir $dir/stt >/dev/null'"
/usr/bin/python3 - "$dir/voice.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
ratio = r[0]["mean"] / r[1]["mean"]
print(f"voice note helper {r[0]['mean']:.3f} s, commands {r[1]['mean']:.3f} s, ratio {ratio:.3f}")
sys.exit(0 if ratio <= 1.1 else 1)
PY
