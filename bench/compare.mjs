// Side-by-side comparisons of ours against a peer, shared by the script benchmarks: the two run
// in alternating order (A B A B ...) for at least five rounds, each round's ratio ours/peer is
// kept, and the summary gives the minimum, median and maximum ratio with the 1-minute load, so
// that a busy moment falls on both sides alike and shows in the figures.
import { loadavg } from "node:os";

// With QM_BENCH_SMOKE set (CI), every benchmark runs once in a short form: one round, small counts,
// and only a run that cannot complete fails, never a goal missed.
export const smoke = Boolean(process.env.QM_BENCH_SMOKE);
// `n`, or `short` in the short form.
export const smokeOr = (n, short) => (smoke ? short : n);
const roundsOf = (rounds) => (smoke ? 1 : Math.max(rounds, 5));

export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// `ours` and `peer` are async functions giving one measurement each (milliseconds, or any
// quantity where less is better); `ours` goes first in even rounds, the peer in odd ones. `each`
// keeps every round's two measurements, for a figure that is not a ratio.
export async function compareRounds(rounds, ours, peer) {
  const n = roundsOf(rounds);
  const a = [];
  const b = [];
  for (let i = 0; i < n; i++) {
    if (i % 2 === 0) {
      a.push(await ours(i));
      b.push(await peer(i));
    } else {
      b.push(await peer(i));
      a.push(await ours(i));
    }
  }
  return summary(a, b);
}

// The same comparison call by call: within each round the two sides' calls alternate (A B, then
// B A), so that both meet the machine and its disk in the same moments, and the round's figure
// for each side is the median of its `calls` calls. `ours` and `peer` give one call's time each.
export async function compareCalls(rounds, calls, ours, peer) {
  const n = roundsOf(rounds);
  const a = [];
  const b = [];
  for (let r = 0; r < n; r++) {
    const ta = [];
    const tb = [];
    for (let i = 0; i < calls; i++) {
      if ((r + i) % 2 === 0) {
        ta.push(await ours());
        tb.push(await peer());
      } else {
        tb.push(await peer());
        ta.push(await ours());
      }
    }
    a.push(median(ta));
    b.push(median(tb));
  }
  return summary(a, b);
}

function summary(a, b) {
  const ratios = a.map((x, i) => x / b[i]);
  return {
    rounds: a.length,
    each: { ours: a, peer: b },
    ours: median(a),
    peer: median(b),
    min: Math.min(...ratios),
    median: median(ratios),
    max: Math.max(...ratios),
    load: loadavg()[0],
  };
}

export function formatRatios(what, r, goal, unit = "ms") {
  const f = (x) => x.toFixed(x < 10 ? 3 : 1);
  return (
    `${what}, ${r.rounds} alternating rounds (load ${r.load.toFixed(2)}): ours ${f(r.ours)} ${unit}, peer ${f(r.peer)} ${unit} ` +
    `(medians); ratio min / median / max ${r.min.toFixed(2)} / ${r.median.toFixed(2)} / ${r.max.toFixed(2)} (goal ${goal})`
  );
}
