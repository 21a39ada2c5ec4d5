// Server frames as a client receives them: `put` each one, `next(match)` waits for the first
// that matches (frames nobody waited for stay, in order, for a later `next`).
import { EVENTUALLY_MS } from "./timing.mjs";

export function frameInbox() {
  const inbox = [];
  const waiters = [];
  const put = (frame) => {
    const i = waiters.findIndex((w) => w.match(frame));
    if (i >= 0) waiters.splice(i, 1)[0].resolve(frame);
    else inbox.push(frame);
  };
  const next = (match = () => true) => {
    const i = inbox.findIndex(match);
    if (i >= 0) return Promise.resolve(inbox.splice(i, 1)[0]);
    return new Promise((resolve, reject) => {
      const waiter = { match, resolve: (f) => (clearTimeout(timer), resolve(f)) };
      // A waiter that gave up leaves, so that the frame it waited for goes to the next one.
      const timer = setTimeout(() => {
        waiters.splice(waiters.indexOf(waiter), 1);
        reject(new Error(`no matching frame within ${EVENTUALLY_MS} ms`));
      }, EVENTUALLY_MS);
      waiters.push(waiter);
    });
  };
  return { put, next };
}
