#!/bin/sh
# Two qm-desktop commands against the outside programs doing the same job, each pair under
# hyperfine in one run:
#   ocr:  recognising a 1920x1080 screen through the tesseract engine (PNG encoding, the run and
#         the parsing of its table) against `tesseract stdin stdout --psm 11 tsv` on the PNG that
#         the engine makes;
#         the median should stay within 1.1 times the direct run on one thread. Tesseract with its
#         own thread count is timed beside them.
#   hook: `qm-desktop hook pre-tool-use` with a terminal application that answers at once against
#         `jq -c .` on the same input (both a process start and a small JSON job); the median
#         should stay within 2 times jq's.
# Usage: desktop_cli_bench.sh DRIVER QM_DESKTOP
set -eu
driver=$1
desktop=$2
for tool in hyperfine tesseract convert jq; do
  command -v $tool >/dev/null || { echo "desktop_cli_bench: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
dir=$(mktemp -d)
app=
trap '[ -z "$app" ] || kill "$app" 2>/dev/null; rm -rf "$dir"' EXIT

# Hyperfine's warm-up and runs, or two runs in the short form (QM_BENCH_SMOKE, CI).
runs() { if [ -n "${QM_BENCH_SMOKE:-}" ]; then echo "--warmup 0 --runs 2"; else echo "--warmup $1 --runs $2"; fi; }

# The first command's median wall time against the second's, from hyperfine's export, with the
# means and the processor time beside them (on a shared machine a slow outlier moves the mean).
ratio() {
  /usr/bin/python3 - "$1" "$2" "$3" <<'PY'
import json, sys
path, name, limit = sys.argv[1], sys.argv[2], float(sys.argv[3])
r = json.load(open(path))["results"]
ours, theirs = r[0]["median"], r[1]["median"]
print(f"{name}: median qm-desktop {ours*1000:.1f} ms, outside program {theirs*1000:.1f} ms, "
      f"ratio {ours/theirs:.2f} ({'within' if ours <= limit * theirs else 'OVER'} {limit:g}x); "
      f"means {r[0]['mean']*1000:.1f} and {r[1]['mean']*1000:.1f} ms; "
      f"user time {r[0]['user']*1000:.1f} and {r[1]['user']*1000:.1f} ms")
PY
}

# A full-HD screen of text: lines of words in two sizes, as a busy window shows them.
words="Submit order Cancel Settings Display Keyboard Network Privacy Search files Open recent"
text=""
for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30; do
  text="$text$words $i
"
done
convert -size 1920x1080 xc:white -font DejaVu-Sans -fill black \
  -pointsize 18 -annotate +40+40 "$text" -pointsize 24 -annotate +1000+60 "$text" "$dir/screen.png"
# The engine gets the picture as a capture gives it, raw; tesseract gets the PNG that the engine
# makes of it (truecolour, as a screen is).
convert "$dir/screen.png" -depth 8 "rgba:$dir/screen.rgba"
"$driver" png 1920 1080 "$dir/screen.rgba" > "$dir/engine.png"
echo "screen: $($driver ocr 1920 1080 "$dir/screen.rgba") recognised"

# The engine runs tesseract on one thread (its OpenMP threads crawl on a busy machine); the
# direct run gets the same, and then, for comparison, one run with tesseract's own thread count,
# cut at 60 s as the engine's time limit would.
env -u OMP_THREAD_LIMIT hyperfine $(runs 1 10) --export-json "$dir/ocr.json" \
  "$driver ocr 1920 1080 $dir/screen.rgba" "OMP_THREAD_LIMIT=1 tesseract stdin stdout --psm 11 tsv < $dir/engine.png"
ratio "$dir/ocr.json" "ocr" 1.1
# Only for comparison: the short form leaves it out.
if [ -z "${QM_BENCH_SMOKE:-}" ]; then
env -u OMP_THREAD_LIMIT hyperfine --ignore-failure --runs 1 --export-json "$dir/ocr_threads.json" \
  "timeout 60 tesseract stdin stdout --psm 11 tsv < $dir/engine.png"
/usr/bin/python3 - "$dir/ocr_threads.json" "$(nproc)" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"][0]
cut = sum(1 for code in r.get("exit_codes", []) if code != 0)
print(f"tesseract with its own threads ({sys.argv[2]} processors, load {open('/proc/loadavg').read().split()[0]}): "
      f"mean {r['mean']:.1f} s, {cut} of {len(r['times'])} runs cut at 60 s")
PY
fi

mkdir -m 700 "$dir/run"
mkfifo "$dir/hold"
"$driver" app "$dir/run/quellmark.sock" < "$dir/hold" > "$dir/app.out" &
app=$!
exec 3> "$dir/hold"
for _ in $(seq 100); do grep -q ready "$dir/app.out" 2>/dev/null && break; sleep 0.05; done
grep -q ready "$dir/app.out" || { echo "desktop_cli_bench: the terminal application did not start" >&2; exit 1; }
printf '%s' '{"session_id":"s-1","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"touch notes.txt","description":"Make the notes file"}}' > "$dir/input.json"
echo "hook answers: $(HOME=$dir XDG_RUNTIME_DIR=$dir/run "$desktop" hook pre-tool-use < "$dir/input.json")"
# Both read standard input through the same small sh, so that no shell start is estimated away.
HOME=$dir XDG_RUNTIME_DIR=$dir/run hyperfine -N $(runs 20 200) --export-json "$dir/hook.json" \
  "sh -c 'exec $desktop hook pre-tool-use < $dir/input.json'" "sh -c 'exec jq -c . < $dir/input.json'"
ratio "$dir/hook.json" "hook" 2
exec 3>&-
