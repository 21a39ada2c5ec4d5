#!/bin/sh
# A 10 s spoken note through qm_hub_voice_note against the same ffmpeg and qm-stt commands run
# one after the other, under hyperfine in the same run: ROUNDS rounds (default 5) of five runs a
# side, the two sides in alternating order, with the same environment, working directory, model
# file and data directory. Prints min / median / max of the rounds' ratios (helper / commands)
# and the 1-minute load; the median should stay within 1.1x.
# The helper finds MODEL as the only model of a settings tree of its own. MODEL must hear words
# in the note, as the helper reports a note without words as a failure: without a real model,
# one written by src/qm-stt/tests/tools/make_whisper_model.py --english (not --settled).
# Usage: voice_note_bench.sh VOICE_NOTE QM_STT MODEL [ROUNDS]
set -eu
note_tool=$1; stt=$2; model=$3; rounds=${4:-5}
for p in hyperfine espeak-ng ffmpeg; do
  command -v "$p" >/dev/null || { echo "voice_note_bench: $p is missing (scripts/setup installs it)" >&2; exit 1; }
done
[ "$rounds" -ge 5 ] 2>/dev/null || rounds=5
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
espeak-ng -s 120 -w "$dir/spoken.wav" "This is a voice note of about ten seconds. It asks the machine to check \
the shop, to fix what is broken, and to write back when the tests pass again. Thank you."
ffmpeg -nostdin -v error -i "$dir/spoken.wav" -t 10 -c:a libopus "$dir/note.ogg"
# The helper's own places: its model, and the data directory it gives qm-stt (it converts into it).
models=$dir/data/quellmark/models; stt_dir=$dir/data/quellmark/hub/stt
mkdir -p "$models" "$stt_dir" "$dir/config"
cp "$model" "$models/ggml-bench.bin"
cd "$dir"
helper="$note_tool $dir/note.ogg"
commands="sh -c 'ffmpeg -nostdin -y -v error -protocol_whitelist file -i $dir/note.ogg -ar 16000 -ac 1 -f wav $stt_dir/n.wav \
&& $stt transcribe --model $models/ggml-bench.bin --wav $stt_dir/n.wav --device cpu --json --data-dir $stt_dir >/dev/null'"
# The helper must give words, or it would be timed failing.
XDG_DATA_HOME=$dir/data XDG_CONFIG_HOME=$dir/config QM_STT_BIN=$stt $helper >"$dir/words" \
  || { echo "voice_note_bench: the helper gave no words: $(cat "$dir/words")" >&2; exit 1; }
i=0
while [ "$i" -lt "$rounds" ]; do
  if [ $((i % 2)) -eq 0 ]; then first=$helper; second=$commands; else first=$commands; second=$helper; fi
  XDG_DATA_HOME=$dir/data XDG_CONFIG_HOME=$dir/config QM_STT_BIN=$stt hyperfine -N --style none --warmup 1 --runs 5 \
    --export-json "$dir/round$i.json" "$first" "$second" >/dev/null
  i=$((i + 1))
done
/usr/bin/python3 - "$dir" "$rounds" "$note_tool" <<'PY'
import json, statistics, sys
d, rounds, tool = sys.argv[1], int(sys.argv[2]), sys.argv[3]
ours, theirs, ratios, cpu = [], [], [], []
for i in range(rounds):
    r = json.load(open(f"{d}/round{i}.json"))["results"]
    a, b = (r[0], r[1]) if r[0]["command"].startswith(tool) else (r[1], r[0])
    ours.append(a["mean"]); theirs.append(b["mean"]); ratios.append(a["mean"] / b["mean"])
    cpu.append((a["user"] + a["system"]) / (b["user"] + b["system"]))
load = open("/proc/loadavg").read().split()[0]
med = statistics.median(ratios)
print(f"voice note, helper against ffmpeg + qm-stt, {rounds} alternating rounds of 5 runs (load {load}):")
print(f"  helper {statistics.median(ours) * 1000:.1f} ms, commands {statistics.median(theirs) * 1000:.1f} ms (medians); "
      f"ratio min / median / max {min(ratios):.3f} / {med:.3f} / {max(ratios):.3f} (goal <= 1.1)")
# Processor time moves less with the machine's load than wall time does.
print(f"  processor time ratio min / median / max {min(cpu):.3f} / {statistics.median(cpu):.3f} / {max(cpu):.3f}")
sys.exit(0 if med <= 1.1 else 1)
PY
