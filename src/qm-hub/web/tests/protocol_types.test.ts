// The client reads the hub's frames and answers, and builds its calls' arguments, through the
// types generated from the hub's field tables: renaming a field there must fail the client's type
// check where the client reads or writes it.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";
import { beforeEach, describe, expect, test } from "vitest";

const web = join(dirname(fileURLToPath(import.meta.url)), "..");
const generated = join(web, "src", "protocol.gen.ts");

// The type check of the whole client with protocol.gen.ts replaced by `text`; with `only`, the
// errors of that one file (a check of one file is a fraction of the whole, and a busy machine
// made eight whole checks outlast the time a test may take).
function typeErrors(text: string, old?: ts.Program, only?: string): { errors: string[]; program: ts.Program } {
  const config = ts.getParsedCommandLineOfConfigFile(join(web, "tsconfig.json"), {}, {
    ...ts.sys,
    onUnRecoverableConfigFileDiagnostic: () => {},
  })!;
  const host = ts.createCompilerHost(config.options);
  const read = host.getSourceFile.bind(host);
  host.getSourceFile = (file, language, onError, fresh) =>
    file === generated ? ts.createSourceFile(file, text, language) : read(file, language, onError, fresh);
  const program = ts.createProgram(config.fileNames, config.options, host, old);
  let diagnostics: readonly ts.Diagnostic[];
  if (only === undefined) {
    diagnostics = ts.getPreEmitDiagnostics(program);
  } else {
    const file = program.getSourceFile(join(web, only));
    expect(file, only).toBeDefined();
    diagnostics = [...program.getSyntacticDiagnostics(file), ...program.getSemanticDiagnostics(file)];
  }
  const errors = diagnostics
    .map((d) => `${d.file ? d.file.fileName.slice(web.length + 1) : ""}: ${ts.flattenDiagnosticMessageText(d.messageText, "\n")}`);
  return { errors, program };
}

// Renames one field of one generated type, as a renamed C++ field would after regeneration.
function renamed(text: string, type: string, field: string): string {
  const start = text.indexOf(`export type ${type} =`);
  const end = text.indexOf("};", start);
  expect(start).toBeGreaterThanOrEqual(0);
  const block = text.slice(start, end);
  expect(block).toContain(`\n  ${field}`);
  return text.slice(0, start) + block.replace(`\n  ${field}`, `\n  ${field}Renamed`) + text.slice(end);
}

describe("the generated protocol types", () => {
  // Each type check holds the worker for seconds (tens of seconds on a loaded machine): a turn of
  // the event loop between them lets the worker answer the runner, which otherwise gives up on it.
  beforeEach(() => new Promise<void>((resolve) => setImmediate(resolve)));
  const text = readFileSync(generated, "utf8");
  const base = typeErrors(text);

  test("the client type-checks against them as generated", () => {
    expect(base.errors).toEqual([]);
  });

  test.each([
    ["ConnectedFrame", "deviceName", "src/hubclient.ts"],
    ["HelloFrame", "nonce", "src/hubclient.ts"],
    ["HubInfo", "boxId", "src/hubclient.ts"],
    ["InfoResult", "boxKey", "src/startup.ts"],
    ["PairResult", "boxKey", "src/pairing.ts"],
    ["PairOffer", "exp", "src/pairing.ts"],
    ["PairResult", "device", "src/e2e.ts"],
    ["CallFrame", "idempotencyKey", "src/hubclient.ts"],
    ["SnapshotResult", "approvals", "src/model.ts"],
    ["ApprovalAnsweredEvent", "by", "src/model.ts"],
    ["MessageSendArgs", "conversation", "src/model.ts"],
    ["ConversationNewArgs", "target", "src/model.ts"],
    ["ModeSetArgs", "minutes", "src/model.ts"],
    ["ApprovalAnswerArgs", "hash", "src/model.ts"],
    ["ConversationHistoryArgs", "limit", "src/model.ts"],
    ["FileTicketArgs", "kind", "src/files.ts"],
  ])("renaming %s.%s fails the check in %s", (type, field, where) => {
    const { errors } = typeErrors(renamed(text, type, field), base.program, where);
    expect(errors.some((e) => e.startsWith(where) && e.includes(`'${field}'`))).toBe(true);
  });
});
