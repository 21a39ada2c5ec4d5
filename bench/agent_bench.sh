#!/bin/sh
# The driving agent against the fake Messages API answering in 50 ms, with a 30-step history of
# 1280x800 screenshots: its own work per step (at most 30 ms at the median), and sending step
# 30's body through the agent's transport next to a plain curl of the same body to the same fake,
# both under hyperfine in one run (at most 1.1 times the plain curl).
# Usage: agent_bench.sh DRIVER
set -eu
driver=$1
command -v hyperfine >/dev/null || { echo "agent_bench: hyperfine is missing (scripts/setup installs it)" >&2; exit 1; }
# Hyperfine's warm-up and runs, or two runs in the short form (QM_BENCH_SMOKE, CI).
runs() { if [ -n "${QM_BENCH_SMOKE:-}" ]; then echo "--warmup 0 --runs 2"; else echo "--warmup $1 --runs $2"; fi; }
dir=$(mktemp -d)
mkfifo "$dir/hold"
trap 'exec 3>&-; rm -rf "$dir"' EXIT

"$driver" steps
"$driver" body "$dir/body.json"
echo "body: $(wc -c < "$dir/body.json") bytes"

# The fake runs until the held pipe closes at the end.
"$driver" serve < "$dir/hold" > "$dir/url" &
exec 3>"$dir/hold"
while [ ! -s "$dir/url" ]; do sleep 0.05; done
url=$(cat "$dir/url")

# The driver reads the body file in both of its modes, so the two differ only in how the body
# goes out; the bare curl shows what starting the driver and reading the file add.
hyperfine -N $(runs 3 40) --export-json "$dir/send.json" \
  "$driver send $dir/body.json $url" \
  "$driver plain $dir/body.json $url" \
  "curl --silent --data-binary @$dir/body.json -H content-type:application/json -o /dev/null $url/v1/messages"
/usr/bin/python3 - "$dir/send.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
agent, plain, bare = r[0]["median"], r[1]["median"], r[2]["median"]
ratio = agent / plain
print(f"sending step 30's body: agent's transport {agent*1000:.1f} ms, plain curl {plain*1000:.1f} ms "
      f"(bare {bare*1000:.1f} ms), ratio {ratio:.3f} ({'within' if ratio <= 1.1 else 'OVER'} 1.1)")
PY
