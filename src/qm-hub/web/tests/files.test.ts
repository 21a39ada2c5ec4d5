import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { FileError, isFileUrl, RELAY_FILES_TEXT, saveName, sizeText, uploadMime, uploadName } from "../src/files";
import { HubModel } from "../src/model";
import type { Identity } from "../src/storage";
import { makeIdentity, ScriptedHub, until } from "./scripted";

const TICKET = "/v1/files/AbCdEfGhIjKlMnOpQrStUvWxYz012-_9";

type Sent = { url: string; init: RequestInit };

let identity: Identity;
let hub: ScriptedHub;
let model: HubModel;
let sent: Sent[];
let answer: () => Response;
let saved: { blob: Blob; name: string }[];

async function start(mode: "hub" | "relay" = "hub", via = "loopback") {
  identity = await makeIdentity(mode);
  hub = new ScriptedHub(identity);
  sent = [];
  saved = [];
  answer = () => new Response(JSON.stringify({ id: "f_abcdefgh", name: "cat.png", mime: "image/png", size: 3 }));
  model = new HubModel({
    client: hub.client,
    identity,
    storage: null,
    fetch: async (url, init) => {
      sent.push({ url: String(url), init: init ?? {} });
      return answer();
    },
    save: (blob, name) => saved.push({ blob, name }),
  });
  model.attach();
  hub.client.start();
  await hub.signIn(0, { via });
  await until(() => hub.client.getState().status === "online");
}

// Runs an upload, answering its ticket call with `ticket`.
async function upload(file: Blob & { name?: string }, ticket: unknown) {
  const done = model.upload("c1", file).then(
    (v) => v,
    (e: unknown) => e,
  );
  const call = await hub.next("file.ticket");
  expect(call.args).toEqual({ kind: "put", conversation: "c1" });
  hub.reply(call, ticket);
  return done;
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
});
afterEach(() => {
  model?.detach();
  hub?.client.stop();
  vi.useRealTimers();
});

test("sizes read in bytes, kilobytes and megabytes", () => {
  const table: [number, string][] = [
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 kB"],
    [10239, "10.0 kB"],
    [10240, "10 kB"],
    [1048576, "1.0 MB"],
    [10485759, "10.0 MB"],
    [10485760, "10 MB"],
    [20971520, "20 MB"],
  ];
  for (const [bytes, text] of table) expect([bytes, sizeText(bytes)]).toEqual([bytes, text]);
});

test("only a file path of the hub's own shape is used", () => {
  for (const url of [TICKET, "/v1/files/abcdefgh", "/v1/files/" + "a".repeat(128)]) expect(isFileUrl(url)).toBe(true);
  for (const url of [
    "/v1/files/abcdefg",
    "/v1/files/" + "a".repeat(129),
    "https://evil.example/v1/files/abcdefgh",
    "//evil.example/v1/files/abcdefgh",
    "/v1/files/abcdefgh/../../x",
    "/v1/files/abcd%2Fefgh",
    "/v1/files/abcdefgh?x=1",
    "/v1/files/abcdefgh\n",
    42,
  ])
    expect([url, isFileUrl(url)]).toEqual([url, false]);
});

test("names and types sent, and the name a download is saved under", () => {
  expect(uploadName(undefined)).toBe("file");
  expect(uploadName("")).toBe("file");
  expect(uploadName("Grüße 📷.png")).toBe("Gr__e _.png");
  expect(uploadName("a".repeat(200))).toBe("a".repeat(80));
  expect(uploadMime("")).toBe("application/octet-stream");
  expect(uploadMime("image/png")).toBe("image/png");
  expect(uploadMime("x/" + "y".repeat(100))).toHaveLength(80);
  expect(saveName("../../etc/passwd")).toBe(".._.._etc_passwd");
  expect(saveName("Grüße (1).png")).toBe("Grüße _1_.png");
  expect(saveName("")).toBe("file");
  expect(saveName("é".repeat(100))).toBe("é".repeat(80));
});

describe("upload", () => {
  test("a good upload posts the bytes with their name and type, without credentials", async () => {
    await start();
    const file = new File([new Uint8Array([1, 2, 3])], "Grüße.png", { type: "image/png" });
    const att = await upload(file, { url: TICKET, expiresIn: 60, maxBytes: 3 });
    expect(att).toEqual({ id: "f_abcdefgh", name: "cat.png", mime: "image/png", size: 3 });
    expect(sent).toHaveLength(1);
    expect(sent[0].url).toBe(TICKET);
    expect(sent[0].init).toMatchObject({
      method: "POST",
      credentials: "omit",
      cache: "no-store",
      headers: { "X-Name": "Gr__e.png", "X-Mime": "image/png" },
    });
    expect(sent[0].init.body).toBe(file);
  });

  test("refusals before any request: over maxBytes, a foreign address, the relay", async () => {
    await start();
    const big = new File([new Uint8Array(4)], "big.bin");
    const e1 = await upload(big, { url: TICKET, expiresIn: 60, maxBytes: 3 });
    expect(e1).toBeInstanceOf(FileError);
    expect((e1 as Error).message).toBe("big.bin is 4 B; the most the machine takes is 3 B.");
    const e2 = await upload(new Blob(["x"]), { url: "https://elsewhere.example/v1/files/abcdefgh", maxBytes: 10 });
    expect((e2 as Error).message).toBe("The machine sent an upload address this page will not use.");
    expect(sent).toEqual([]);
    model.detach();
    hub.client.stop();

    for (const [mode, via] of [
      ["relay", "relay"],
      ["hub", "relay"],
    ] as const) {
      await start(mode, via);
      await expect(model.upload("c1", new Blob(["x"]))).rejects.toThrow(RELAY_FILES_TEXT);
      await expect(model.download({ id: "f_1", name: "a", mime: "text/plain", size: 1 })).rejects.toThrow(RELAY_FILES_TEXT);
      expect(hub.calls("file.ticket")).toEqual([]);
      model.detach();
      hub.client.stop();
    }
  });

  test("the hub's refusals and answers it does not understand", async () => {
    await start();
    const cases: [() => Response, string][] = [
      [() => new Response("too large", { status: 413 }), "pic.png is too big for the machine."],
      [() => new Response("cannot store", { status: 500 }), "The machine could not store pic.png (500)."],
      [() => new Response("no such ticket", { status: 403 }), "The machine could not store pic.png (403)."],
      [() => new Response("{}"), "The machine's answer to the upload was not understood."],
      [() => new Response("not json"), "The machine's answer to the upload was not understood."],
      [() => new Response(JSON.stringify({ id: 7 })), "The machine's answer to the upload was not understood."],
    ];
    for (const [reply, text] of cases) {
      answer = reply;
      const e = await upload(new File(["abc"], "pic.png"), { url: TICKET, maxBytes: 10 });
      expect([text, (e as Error).message]).toEqual([text, text]);
    }
  });
});

describe("download", () => {
  test("fetches through a get ticket and saves under a safe name; failures say so", async () => {
    await start();
    answer = () => new Response("hello");
    const done = model.download({ id: "f_1", name: "../notes?.txt", mime: "text/plain", size: 5 });
    const call = await hub.next("file.ticket");
    expect(call.args).toEqual({ kind: "get", id: "f_1" });
    hub.reply(call, { url: TICKET, expiresIn: 60, maxBytes: 10 });
    await done;
    expect(sent[0]).toMatchObject({ url: TICKET, init: { method: "GET", credentials: "omit", cache: "no-store" } });
    expect(saved.map((s) => s.name)).toEqual([".._notes_.txt"]);
    expect(await saved[0].blob.text()).toBe("hello");

    answer = () => new Response("gone", { status: 404 });
    const failed = model.download({ id: "f_2", name: "x", mime: "text/plain", size: 1 });
    hub.reply(await hub.next("file.ticket"), { url: TICKET });
    await expect(failed).rejects.toThrow("The machine could not give the file (404).");

    const foreign = model.download({ id: "f_3", name: "x", mime: "text/plain", size: 1 });
    hub.reply(await hub.next("file.ticket"), { url: "/v1/pair" });
    await expect(foreign).rejects.toThrow("The machine sent a download address this page will not use.");
    expect(sent).toHaveLength(2);
  });

  test("an inline image is fetched once per file id; other types are not fetched as images", async () => {
    await start();
    answer = () => new Response(new Uint8Array([137, 80, 78, 71]), { headers: { "Content-Type": "image/png" } });
    const pic = { id: "f_p", name: "p.png", mime: "image/png", size: 4 };
    const a = model.imageUrl(pic);
    const b = model.imageUrl(pic);
    hub.reply(await hub.next("file.ticket"), { url: TICKET });
    const [ua, ub] = await Promise.all([a, b]);
    expect(ua).toBe(ub);
    expect(ua).toMatch(/^blob:/);
    expect(hub.calls("file.ticket")).toHaveLength(1);
    await expect(model.imageUrl({ ...pic, id: "f_h", mime: "text/html" })).rejects.toBeInstanceOf(FileError);
    expect(hub.calls("file.ticket")).toHaveLength(1);
    URL.revokeObjectURL(ua);
  });
});
