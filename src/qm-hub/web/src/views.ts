// The screens' texts and the small rules behind them, kept apart from React so they are checked
// on their own.
import type { AuditEntryInfo, ConversationInfo, MessageInfo } from "./protocol.gen";

export const WIDE_MIN_PX = 860;
export const COMPOSER_LIMIT = 65536;
export const EVIDENCE_SHOWN = 600;
export const AUDIT_KEEP = 400;
export const AUDIT_LIMIT = 200;
export const AUDIT_POLL_MS = 5000;
export const PANE_LINES = 120;
export const PANE_POLL_MS = 1500;
export const CHIP_SHORT = 90;

export function documentTitle(pending: number): string {
  return pending > 0 ? `(${pending}) Quellmark` : "Quellmark";
}

export function tierLabel(tier: number): string {
  switch (tier) {
    case 1:
      return "Read";
    case 2:
      return "Change";
    case 3:
      return "Needs your device";
    case 4:
      return "Never allowed";
    default:
      return `Tier ${tier}`;
  }
}

export type ModeWord = "watch" | "ask" | "trusted";
export const MODES: { mode: ModeWord; label: string; text: string }[] = [
  { mode: "watch", label: "Watch", text: "Looks, never touches. Screenshots and read-only commands only." },
  { mode: "ask", label: "Ask", text: "The default. Every change and every command outside the safe list needs a yes." },
  {
    mode: "trusted",
    label: "Trusted",
    text: "Acts without asking for a time. Deletes, sudo, deploys, payments and anything that leaves the machine still ask.",
  },
];
export const TRUSTED_MINUTES = [5, 10, 30, 60, 120];
export const TRUSTED_DEFAULT = 10;

export function modeLabel(mode: string): string {
  return MODES.find((m) => m.mode === mode)?.label ?? mode;
}

export function durationText(minutes: number): string {
  if (minutes < 60) return `${minutes} minutes`;
  const hours = minutes / 60;
  return minutes === 60 ? "1 hour" : `${hours} hours`;
}

export function targetLabel(c: Pick<ConversationInfo, "target">): string {
  switch (c.target?.kind) {
    case "claude":
      return "Claude session";
    case "pane":
      return `Pane ${c.target.reference ?? ""}`;
    case "ploverd":
      return "Work order";
    default:
      return String(c.target?.kind ?? "");
  }
}

// The pane number of a pane conversation, else null.
export function paneOf(c: Pick<ConversationInfo, "target">): number | null {
  if (c.target?.kind !== "pane" || !c.target.reference || !/^\d+$/.test(c.target.reference)) return null;
  return Number(c.target.reference);
}

export function trustBadge(trust: string): string | null {
  switch (trust) {
    case "forwarded":
      return "Forwarded";
    case "attachment":
      return "From an attachment";
    case "web":
      return "From the web";
    case "tool-output":
      return "Tool output";
    default:
      return null;
  }
}

export const SLASH_COMMANDS: { text: string; hint: string }[] = [
  { text: "/new", hint: "Start another conversation" },
  { text: "/list", hint: "Show the open conversations" },
  { text: "/status", hint: "How this one is doing" },
  { text: "/stop", hint: "Stop what is running" },
  { text: "/mode watch", hint: "Look, never touch" },
  { text: "/mode ask", hint: "Ask before every change" },
  { text: "/mode trusted 10", hint: "Act without asking for 10 minutes" },
  { text: "/tail", hint: "The pane's last lines" },
];

// "/" and a word being typed, or one of the commands as offered.
export const isSlashCommand = (text: string) => /^\/\S*$/.test(text) || SLASH_COMMANDS.some((c) => c.text === text);

// The commands offered for unsent text: none unless it is "/" and non-space characters.
export function slashMatches(text: string): { text: string; hint: string }[] {
  if (!/^\/\S*$/.test(text)) return [];
  const typed = text.toLowerCase();
  return SLASH_COMMANDS.filter((c) => c.text.startsWith(typed));
}

// "now", "{} min", "{} h", "{} d", then the local short date.
export function timeSince(then: number, now: number): string {
  const s = (now - then) / 1000;
  if (s < 45) return "now";
  if (s < 3600) return `${Math.max(1, Math.floor(s / 60))} min`;
  if (s < 86400) return `${Math.floor(s / 3600)} h`;
  if (s < 7 * 86400) return `${Math.floor(s / 86400)} d`;
  return new Date(then).toLocaleDateString(undefined, { month: "short", day: "numeric" });
}

// Minutes, ":" and two-digit seconds; null once nothing is left.
export function countdown(msLeft: number): string | null {
  if (msLeft <= 0) return null;
  const s = Math.ceil(msLeft / 1000);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

export function clockTime(ts: number, seconds = false): string {
  const d = new Date(ts);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(d.getHours())}:${two(d.getMinutes())}${seconds ? ":" + two(d.getSeconds()) : ""}`;
}

export function authorOf(m: Pick<MessageInfo, "role" | "sender">): string {
  if (m.sender === "owner") return "You";
  if (m.role === "assistant") return m.sender.charAt(0).toUpperCase() + m.sender.slice(1);
  return m.sender;
}

export function showsChannel(channel: string): boolean {
  return channel !== "web" && channel !== "worker";
}

const FENCE_LINE = /^ {0,3}(`{3,}|~{3,}).*$/gm;

// A tool call in one line: fences out, line breaks shown as " ⏎ ".
export function chipLine(text: string): string {
  return text
    .replace(FENCE_LINE, "")
    .trim()
    .replace(/\r\n?|\n/g, " ⏎ ");
}

export function chipOpens(text: string): boolean {
  return /[\r\n]/.test(text) || text.length > CHIP_SHORT;
}

// The whole tool call as a code block, unless it already holds one.
export function chipBody(text: string): string {
  if (/^ {0,3}(`{3,}|~{3,})/m.test(text)) return text;
  let fence = "```";
  while (text.includes(fence)) fence += "`";
  return `${fence}\n${text}\n${fence}`;
}

// How a tool call stands once it asked the owner. A call still waiting, refused or run out reads
// in the plain form ("run:", not "ran:") under a label that says so; one that went ahead without
// asking carries no outcome and reads as the hub wrote it.
export type ToolOutcome = "pending" | "allowed" | "denied" | "expired";
const OUTCOME_LABELS: Record<ToolOutcome, string> = {
  pending: "Waiting for your answer",
  allowed: "Approved",
  denied: "Denied, not run",
  expired: "Ran out, not run",
};
const UNDONE_VERBS: [RegExp, string][] = [
  [/^ran: /, "run: "],
  [/^fetched /, "fetch "],
  [/^searched: /, "search: "],
];

export function chipState(
  text: string,
  outcome: ToolOutcome | null | undefined,
): { label: string | null; text: string; done: boolean } {
  if (!outcome) return { label: null, text, done: true };
  const done = outcome === "allowed";
  let shown = text;
  if (!done) for (const [past, plain] of UNDONE_VERBS) shown = shown.replace(past, plain);
  return { label: OUTCOME_LABELS[outcome] ?? null, text: shown, done };
}

export function resolvedText(state: string, summary: string, by: string | null): string {
  const head = state === "allowed" ? "Approved" : state === "denied" ? "Denied" : "Ran out, nothing was done";
  const who = by ? " · " + by.replace(/^device:/, "device ") : "";
  return `${head}: ${summary}${who}`;
}

export function cutEvidence(text: string): { text: string; cut: boolean } {
  return text.length > EVIDENCE_SHOWN ? { text: text.slice(0, EVIDENCE_SHOWN) + "…", cut: true } : { text, cut: false };
}

// What a row says under its title.
export function rowLine(c: ConversationInfo, pending: number): string {
  if (pending === 1) return "Waiting for your answer";
  if (pending > 1) return `${pending} questions waiting`;
  const last = c.last?.split(/\r\n?|\n/).find((l) => l.trim() !== "");
  return last ? last.trim() : targetLabel(c);
}

export function stateText(c: ConversationInfo, now: number): string {
  switch (c.state) {
    case "idle":
      return `idle · ${timeSince(c.updated, now)}`;
    case "working":
      return "working";
    case "waiting":
      return "waiting for you";
    default:
      return "closed";
  }
}

export type Scope = readonly string[];
export const canChat = (s: Scope) => s.includes("chat");
export const canAdmin = (s: Scope) => s.includes("admin");

// Which answers a card offers for a tier under the connection's scope.
export function answerChoices(tier: number, scope: Scope): { deny: boolean; approve: "plain" | "signed" | null; phone: boolean } {
  const deny = scope.includes("chat") || scope.includes("approve") || scope.includes("approve-destructive");
  let approve: "plain" | "signed" | null = null;
  if (tier <= 2 && (scope.includes("approve") || scope.includes("approve-destructive"))) approve = "plain";
  else if (tier === 3 && scope.includes("approve-destructive")) approve = "signed";
  return { deny, approve, phone: tier < 4 && approve === null };
}

export function composerHelp(opts: { pane: boolean; finePointer: boolean; online: boolean; length: number }): string {
  let s = "";
  if (opts.pane) s = "This is typed into the pane. The machine asks you before anything goes in unless the mode allows it.";
  else if (opts.finePointer) s = "Enter sends, Shift+Enter makes a new line, / shows the commands.";
  if (!opts.online) s += " Not connected. Your draft is kept; Send works when the machine is back.";
  if (opts.length > COMPOSER_LIMIT * 0.9)
    s += ` ${opts.length.toLocaleString()} / ${COMPOSER_LIMIT.toLocaleString()} characters.`;
  return s.trim();
}

// Audit entries merged by id, ordered by id, the newest kept.
export function mergeAudit(held: readonly AuditEntryInfo[], more: readonly AuditEntryInfo[]): AuditEntryInfo[] {
  const byId = new Map<number, AuditEntryInfo>();
  for (const e of held) byId.set(e.id, e);
  for (const e of more) if (e && typeof e.id === "number") byId.set(e.id, e);
  return [...byId.values()].sort((a, b) => a.id - b.id).slice(-AUDIT_KEEP);
}

export function auditData(data: unknown): string {
  if (data === undefined || data === null) return "";
  if (typeof data === "object" && !Array.isArray(data) && Object.keys(data as object).length === 0) return "";
  const s = JSON.stringify(data) ?? "";
  return s.length > 220 ? s.slice(0, 217) + "…" : s;
}
