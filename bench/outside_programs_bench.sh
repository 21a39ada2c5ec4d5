#!/bin/sh
# The hub's clients of outside programs against the same stand-in run directly, both under
# hyperfine in one run: resolving a vault reference whose stand-in answers at once, and the
# tailnet status with a stand-in that prints a 200 KB status. The difference of the means is the
# cost of the client (spawning, reading, the wait for the end); it should stay within 5 ms.
# Usage: outside_programs_bench.sh DRIVER
set -eu
driver=$1
command -v hyperfine >/dev/null || { echo "outside_programs_bench: hyperfine is missing (scripts/setup installs it)" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

printf '#!/bin/sh\nprintf "s3cret\\n"\n' > "$dir/vault"
# A status of about 200 KB: many peers, as a large tailnet has.
/usr/bin/python3 - "$dir/status.json" <<'PY'
import json, sys
peers = {f"nodekey:{i:064x}": {"HostName": f"peer-{i}", "DNSName": f"peer-{i}.tail0.ts.net.", "Online": i % 2 == 0}
         for i in range(1280)}
status = {"BackendState": "Running", "Self": {"DNSName": "box.tail0.ts.net.", "UserID": 1},
          "User": {"1": {"LoginName": "owner@example.org"}}, "Peer": peers}
open(sys.argv[1], "w").write(json.dumps(status))
PY
printf '#!/bin/sh\ncat "%s"\n' "$dir/status.json" > "$dir/tailscale"
chmod 755 "$dir/vault" "$dir/tailscale"
echo "status size: $(wc -c < "$dir/status.json") bytes"

# Hyperfine's warm-up and runs, or two runs in the short form (QM_BENCH_SMOKE, CI).
runs() { if [ -n "${QM_BENCH_SMOKE:-}" ]; then echo "--warmup 0 --runs 2"; else echo "--warmup $1 --runs $2"; fi; }

compare() {
  name=$1; shift
  hyperfine -N $(runs 20 300) --export-json "$dir/$name.json" "$@"
  /usr/bin/python3 - "$dir/$name.json" "$name" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
client, direct = r[0]["mean"], r[1]["mean"]
diff_ms = (client - direct) * 1000
# The client's figure includes starting the driver program itself (about a millisecond).
print(f"{sys.argv[2]}: client {client*1000:.2f} ms, stand-in alone {direct*1000:.2f} ms, "
      f"difference {diff_ms:.2f} ms ({'within' if diff_ms <= 5 else 'OVER'} 5 ms); "
      f"fastest runs {r[0]['min']*1000:.2f} and {r[1]['min']*1000:.2f} ms")
PY
}

QM_KELVANE_VAULT_BIN="$dir/vault" compare vault \
  "$driver secret vault:bench/token" "$dir/vault get token --service bench --reveal"
QM_TAILSCALE_BIN="$dir/tailscale" compare tailnet_status \
  "$driver status" "$dir/tailscale status --json"
