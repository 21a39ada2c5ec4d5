// Time in the end-to-end tests on a machine that may be busy: every wait for something that
// normally happens at once gets the same patience, and every upper bound on a time-out the same
// room for a late scheduler (the C++ tests' tests/support/timing.hpp holds the same two).

// How long to wait for a frame, a line or a state before giving up; only a failure pays it.
export const EVENTUALLY_MS = 30000;

// How much later than its time-out a loaded machine may let a time-out show.
export const LATENESS_MS = 20000;

// What `check` gives once it gives something, polled every 50 ms; fails naming `what` after `ms`.
export async function waitFor(check, what = "the condition", ms = 4 * EVENTUALLY_MS) {
  const until = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > until) throw new Error(`not within the time: ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
