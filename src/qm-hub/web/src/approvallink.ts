// A chat's link to one approval ("#approve={id}"): the question while it waits, how it ended once
// it is answered, or that the machine holds nothing of that id.
import type { ApprovalInfo, HubModel, ModelState } from "./model";
import type { AuditEntryInfo } from "./protocol.gen";

/** How an approval ended: "allowed", "denied" or "expired", who answered and what it was about. */
export type ApprovalEnding = { state: string; by: string | null; summary: string };

export type ApprovalLinkView =
  | { kind: "waiting" }
  | { kind: "pending"; approval: ApprovalInfo }
  | { kind: "ended"; ending: ApprovalEnding }
  | { kind: "gone" };

// The machine keeps only waiting approvals; how one ended is in its audit log, and a link is opened
// soon after the question was sent, so the newest entries the log gives at once are enough.
export const LOOKUP_ENTRIES = 500;

function text(v: unknown): string | null {
  return typeof v === "string" ? v : null;
}

/** The ending of approval `id` among audit entries (oldest first, as the log gives them). */
export function endingFromAudit(entries: readonly AuditEntryInfo[], id: string): ApprovalEnding | null {
  for (let i = entries.length - 1; i >= 0; i--) {
    const e = entries[i];
    const data = typeof e.data === "object" && e.data !== null ? (e.data as Record<string, unknown>) : null;
    if (!data || data.approval !== id) continue;
    const summary = text(data.summary) ?? "";
    if (e.kind === "approval.answered") return { state: text(data.state) ?? "allowed", by: e.actor || null, summary };
    if (e.kind === "approval.expired") return { state: "expired", by: null, summary };
  }
  return null;
}

/**
 * What the link shows, from the live model and the audit look-up: `looked` is undefined while no
 * look-up has answered since the approval was last seen waiting, null when it found nothing.
 */
export function approvalLinkView(
  s: ModelState,
  id: string | null,
  looked: ApprovalEnding | null | undefined,
): ApprovalLinkView {
  if (id === null) return { kind: "gone" };
  if (!s.ready) return { kind: "waiting" };
  const pending = s.approvals[id];
  if (pending) return { kind: "pending", approval: pending };
  const resolved = s.resolved.find((r) => r.id === id);
  if (resolved) return { kind: "ended", ending: { state: resolved.state, by: resolved.by, summary: resolved.summary } };
  if (looked === undefined) return { kind: "waiting" };
  return looked === null ? { kind: "gone" } : { kind: "ended", ending: looked };
}

/**
 * Follows one approval link over the live model: looks the approval up in the audit log whenever
 * the model no longer holds it, and again after it was seen waiting and then went.
 */
export class ApprovalLinkLookup {
  private looked: ApprovalEnding | null | undefined = undefined;
  private inFlight = false;
  // Grows each time the approval is seen waiting: a look-up begun before then answers nothing.
  private seen = 0;
  private view: ApprovalLinkView = { kind: "waiting" };
  private listeners = new Set<() => void>();
  private unsubscribe: (() => void) | null = null;

  constructor(
    private readonly model: HubModel,
    readonly id: string | null,
  ) {}

  getView = (): ApprovalLinkView => this.view;

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  start(): void {
    if (this.unsubscribe) return;
    this.unsubscribe = this.model.subscribe(() => this.update());
    this.update();
  }

  stop(): void {
    this.unsubscribe?.();
    this.unsubscribe = null;
  }

  private update(): void {
    const s = this.model.getState();
    // A waiting approval that goes later may have ended in a way this page did not see.
    if (this.id !== null && s.approvals[this.id]) {
      this.looked = undefined;
      this.seen++;
    }
    const view = approvalLinkView(s, this.id, this.looked);
    if (view.kind === "waiting" && s.ready && !this.inFlight && this.unsubscribe) void this.lookUp();
    if (!sameView(view, this.view)) {
      this.view = view;
      for (const fn of [...this.listeners]) fn();
    }
  }

  private async lookUp(): Promise<void> {
    const id = this.id;
    if (id === null) return;
    this.inFlight = true;
    const seen = this.seen;
    let found: ApprovalEnding | null;
    try {
      found = endingFromAudit(await this.model.auditTail(LOOKUP_ENTRIES), id);
    } catch {
      // The log could not be read: the link can only say the approval is not waiting.
      found = null;
    }
    this.inFlight = false;
    if (!this.unsubscribe) return;
    if (seen === this.seen) this.looked = found;
    this.update();
  }
}

function sameView(a: ApprovalLinkView, b: ApprovalLinkView): boolean {
  if (a.kind !== b.kind) return false;
  if (a.kind === "pending" && b.kind === "pending") return a.approval === b.approval;
  if (a.kind === "ended" && b.kind === "ended")
    return a.ending.state === b.ending.state && a.ending.by === b.ending.by && a.ending.summary === b.ending.summary;
  return true;
}
