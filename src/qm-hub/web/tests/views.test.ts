import { describe, expect, test } from "vitest";
import type { AuditEntryInfo, ConversationInfo } from "../src/protocol.gen";
import {
  answerChoices,
  auditData,
  chipBody,
  chipLine,
  chipOpens,
  chipState,
  composerHelp,
  countdown,
  durationText,
  isSlashCommand,
  mergeAudit,
  resolvedText,
  rowLine,
  slashMatches,
  timeSince,
} from "../src/views";

describe("screen rules", () => {
  test.each([
    [0, "now"],
    [44_999, "now"],
    [45_000, "1 min"],
    [59 * 60_000, "59 min"],
    [60 * 60_000, "1 h"],
    [23 * 3600_000 + 59 * 60_000, "23 h"],
    [24 * 3600_000, "1 d"],
    [6 * 86400_000, "6 d"],
  ])("%i ms ago reads %j", (ago, want) => {
    expect(timeSince(1_700_000_000_000 - ago, 1_700_000_000_000)).toBe(want);
  });

  test("a week or more ago is a date, not a count", () => {
    expect(timeSince(0, 8 * 86400_000)).not.toMatch(/^\d+ [dh]$|min|now/);
  });

  test.each([
    [0, null],
    [-5, null],
    [1, "0:01"],
    [59_001, "1:00"],
    [299_500, "5:00"],
    [61_000, "1:01"],
  ])("countdown with %i ms left is %j", (left, want) => {
    expect(countdown(left)).toBe(want);
  });

  test.each([
    [5, "5 minutes"],
    [30, "30 minutes"],
    [60, "1 hour"],
    [120, "2 hours"],
  ])("%i minutes of trusted mode read %j", (m, want) => {
    expect(durationText(m)).toBe(want);
  });

  test("slash commands are offered for '/' and a word, never for text with a space", () => {
    expect(slashMatches("/").length).toBe(8);
    expect(slashMatches("/mo").map((c) => c.text)).toEqual(["/mode watch", "/mode ask", "/mode trusted 10"]);
    expect(slashMatches("/MO").map((c) => c.text)).toEqual(["/mode watch", "/mode ask", "/mode trusted 10"]);
    expect(slashMatches("/st").map((c) => c.text)).toEqual(["/status", "/stop"]);
    expect(slashMatches("/mode a")).toEqual([]);
    expect(slashMatches("see /st")).toEqual([]);
    // Escape clears what is a command, never a sentence that starts with a path.
    expect(isSlashCommand("/mode trusted 10")).toBe(true);
    expect(isSlashCommand("/usr/bin is full")).toBe(false);
  });

  test.each([
    // tier, scope, deny, approve, phone
    [1, ["read"], false, null, true],
    [2, ["read", "chat"], true, null, true],
    [2, ["approve"], true, "plain", false],
    [3, ["approve"], true, null, true],
    [3, ["approve-destructive"], true, "signed", false],
    [4, ["approve-destructive", "chat"], true, null, false],
    [5, ["approve-destructive"], true, null, false],
  ])("tier %i under %j", (tier, scope, deny, approve, phone) => {
    expect(answerChoices(tier, scope)).toEqual({ deny, approve, phone });
  });

  test("tool chips: fences out and line breaks shown; long or multi-line ones open to a fenced block", () => {
    const text = "```bash\nls -la\n```";
    expect(chipLine(text)).toBe("ls -la");
    expect(chipLine("a\nb\r\nc")).toBe("a ⏎ b ⏎ c");
    expect(chipOpens("short")).toBe(false);
    expect(chipOpens("x".repeat(91))).toBe(true);
    expect(chipOpens("a\nb")).toBe(true);
    expect(chipBody(text)).toBe(text);
    expect(chipBody("echo ```")).toBe("````\necho ```\n````");
  });

  // A call reads as done only when it went ahead: without asking, or approved.
  test.each([
    ["Bash", "ran: touch a", undefined, null, "ran: touch a", true],
    ["Bash", "ran: touch a", null, null, "ran: touch a", true],
    ["Bash", "ran: touch a", "allowed", "Approved", "ran: touch a", true],
    ["Bash", "ran: touch a", "pending", "Waiting for your answer", "run: touch a", false],
    ["Bash", "ran: touch a", "denied", "Denied, not run", "run: touch a", false],
    ["Bash", "ran: touch a", "expired", "Ran out, not run", "run: touch a", false],
    ["WebFetch", "fetched https://x.test", "denied", "Denied, not run", "fetch https://x.test", false],
    ["WebSearch", "searched: cats", "pending", "Waiting for your answer", "search: cats", false],
    ["Write", "Write /tmp/f", "denied", "Denied, not run", "Write /tmp/f", false],
    // Only the leading verb is the hub's; the same word later in a command stays.
    ["Bash", "ran: echo ran: x", "denied", "Denied, not run", "run: echo ran: x", false],
  ] as const)("%s %j standing %s", (_tool, text, outcome, label, shown, done) => {
    expect(chipState(text, outcome)).toEqual({ label, text: shown, done });
  });

  test("resolved approvals say how they ended and who answered", () => {
    expect(resolvedText("allowed", "Run rm", "device:d_1")).toBe("Approved: Run rm · device d_1");
    expect(resolvedText("denied", "Run rm", "telegram:42")).toBe("Denied: Run rm · telegram:42");
    expect(resolvedText("expired", "Run rm", null)).toBe("Ran out, nothing was done: Run rm");
  });

  test("a row's second line", () => {
    const c = { target: { kind: "pane", reference: "3" }, last: "\n  first line\nsecond" } as ConversationInfo;
    expect(rowLine(c, 1)).toBe("Waiting for your answer");
    expect(rowLine(c, 3)).toBe("3 questions waiting");
    expect(rowLine(c, 0)).toBe("first line");
    expect(rowLine({ ...c, last: null }, 0)).toBe("Pane 3");
  });

  test("the composer's help line and its count above 90 percent of the limit", () => {
    expect(composerHelp({ pane: false, finePointer: true, online: true, length: 10 })).toBe(
      "Enter sends, Shift+Enter makes a new line, / shows the commands.",
    );
    expect(composerHelp({ pane: false, finePointer: false, online: false, length: 0 })).toBe(
      "Not connected. Your draft is kept; Send works when the machine is back.",
    );
    expect(composerHelp({ pane: true, finePointer: true, online: true, length: 65537 })).toBe(
      `This is typed into the pane. The machine asks you before anything goes in unless the mode allows it. ${(65537).toLocaleString()} / ${(65536).toLocaleString()} characters.`,
    );
    expect(composerHelp({ pane: false, finePointer: false, online: true, length: 58982 })).toBe("");
    expect(composerHelp({ pane: false, finePointer: false, online: true, length: 58983 })).toMatch(/characters\.$/);
  });

  test("the audit list merges by id and keeps the newest 400", () => {
    const e = (id: number): AuditEntryInfo => ({ id, ts: id, kind: "k", actor: "a", channel: "web", conversation: null, data: {} });
    let held: AuditEntryInfo[] = [];
    for (let start = 1; start <= 1000; start += 150) {
      held = mergeAudit(held, Array.from({ length: 200 }, (_, i) => e(start + i)));
      expect(held.length).toBeLessThanOrEqual(400);
    }
    expect(held.length).toBe(400);
    expect(held[0].id).toBe(701);
    expect(held.at(-1)?.id).toBe(1100);
    expect(mergeAudit([e(2), e(1)], [e(2)]).map((x) => x.id)).toEqual([1, 2]);
  });

  test.each([
    [{}, ""],
    [null, ""],
    [{ a: 1 }, '{"a":1}'],
    [{ t: "x".repeat(300) }, `{"t":"${"x".repeat(211)}…`],
    [{ t: "x".repeat(212) }, `{"t":"${"x".repeat(212)}"}`],
  ])("audit data %j", (data, want) => {
    expect(auditData(data)).toBe(want);
  });
});
