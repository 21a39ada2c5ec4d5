import { expect, test } from "vitest";
import { makeDeviceKey, NOTE_OTHER_BOX } from "../src/pairing";
import { askInfo, decideStart, type InfoAnswer, NOTE_OTHER_MACHINE } from "../src/startup";
import type { Identity, Mode } from "../src/storage";
import { makeBox } from "./keys";

async function identity(mode: Mode, boxId: string): Promise<Identity> {
  const key = await makeDeviceKey();
  return { v: 1, mode, deviceId: "d", boxId, boxKey: "", scope: [], name: "", ...key, pairedAt: 0 };
}

const hub = (box: string): InfoAnswer => ({
  kind: "hub",
  info: { box, boxKey: "", accountRequired: false, issuer: null, clientId: "quellmark" },
});

test("start-up decides between the application, pairing and the unreachable screen", async () => {
  const box = await makeBox();
  const other = await makeBox();
  const mine = await identity("hub", box.boxId);
  const relayed = await identity("relay", box.boxId);
  const offer = { v: 1 as const, ...box, code: "YBAX-F6JV", exp: Date.now() / 1000 + 300 };

  expect(await decideStart(null, { kind: "unreachable" }, null)).toEqual({ next: "unreachable" });
  expect(await decideStart(mine, { kind: "unreachable" }, null)).toEqual({ next: "unreachable" });
  expect(await decideStart(relayed, { kind: "unreachable" }, null)).toMatchObject({ next: "app", mode: "relay" });

  expect(await decideStart(mine, hub(box.boxId), null)).toMatchObject({ next: "app", mode: "hub", identity: mine });
  expect(await decideStart(null, hub(box.boxId), offer)).toMatchObject({ next: "pairing", mode: "hub", offer });
  expect(await decideStart(mine, hub(other.boxId), null)).toMatchObject({ next: "pairing", note: NOTE_OTHER_MACHINE });
  expect(await decideStart(relayed, hub(box.boxId), null)).toMatchObject({ next: "pairing", note: NOTE_OTHER_MACHINE });
  expect(await decideStart(null, hub(other.boxId), offer)).toMatchObject({ offer: null, note: NOTE_OTHER_BOX });

  expect(await decideStart(relayed, { kind: "not-hub" }, null)).toMatchObject({ next: "app", mode: "relay" });
  expect(await decideStart(mine, { kind: "not-hub" }, offer)).toMatchObject({ next: "pairing", mode: "relay", offer });
});

test("only a JSON answer with box, boxKey and an account object is a hub", async () => {
  const answer = (status: number, type: string, body: string) =>
    (async () => new Response(body, { status, headers: { "content-type": type } })) as unknown as typeof fetch;
  const good = JSON.stringify({
    protocol: 1,
    box: "b",
    boxKey: "k",
    account: { mode: "required", issuer: "https://id.example.com/", clientId: "quellmark" },
    relay: null,
  });
  expect(await askInfo(answer(200, "application/json", good))).toEqual({
    kind: "hub",
    info: { box: "b", boxKey: "k", accountRequired: true, issuer: "https://id.example.com", clientId: "quellmark" },
  });
  expect((await askInfo(answer(200, "text/html", good))).kind).toBe("not-hub");
  expect((await askInfo(answer(404, "application/json", good))).kind).toBe("not-hub");
  expect((await askInfo(answer(200, "application/json", '{"box":"b","boxKey":"k"}'))).kind).toBe("not-hub");
  expect((await askInfo(answer(200, "application/json", "<html>"))).kind).toBe("not-hub");
  const offline = (async () => {
    throw new TypeError("Failed to fetch");
  }) as unknown as typeof fetch;
  expect((await askInfo(offline)).kind).toBe("unreachable");
});
