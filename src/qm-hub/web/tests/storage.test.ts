import { beforeEach, expect, test } from "vitest";
import { IDBFactory } from "fake-indexeddb";
import { makeDeviceKey } from "../src/pairing";
import {
  asIdentity,
  deleteIdentity,
  type Identity,
  kvPut,
  readAccount,
  readIdentity,
  storeAccount,
  storeIdentity,
} from "../src/storage";
import { base64urlDecode } from "../src/encoding";

beforeEach(() => {
  globalThis.indexedDB = new IDBFactory();
});

async function identity(): Promise<Identity> {
  const key = await makeDeviceKey();
  return {
    v: 1,
    mode: "hub",
    deviceId: "d_1",
    boxId: "abcdefghijklmnop",
    boxKey: "k",
    scope: ["read", "chat"],
    name: "Chrome on Linux",
    publicKey: key.publicKey,
    privateKey: key.privateKey,
    pairedAt: 1700000000000,
  };
}

test("the device key survives storage, still signs, and can never be read out", async () => {
  const id = await identity();
  await storeIdentity(id);
  const back = await readIdentity();
  expect(back).not.toBeNull();
  expect(back!.deviceId).toBe("d_1");
  expect(back!.scope).toEqual(["read", "chat"]);
  expect(back!.privateKey.extractable).toBe(false);
  expect(back!.privateKey.usages).toEqual(["sign"]);
  await expect(crypto.subtle.exportKey("pkcs8", back!.privateKey)).rejects.toThrow();
  await expect(crypto.subtle.exportKey("jwk", back!.privateKey)).rejects.toThrow();

  // The stored key signs what the public half (as sent to the hub) verifies.
  const message = new TextEncoder().encode("qm-hub/1 connect\nbox\nnonce\nd_1");
  const sig = await crypto.subtle.sign({ name: "ECDSA", hash: "SHA-256" }, back!.privateKey, message);
  expect(sig.byteLength).toBe(64);
  const pub = await crypto.subtle.importKey(
    "raw",
    base64urlDecode(id.publicKey)!,
    { name: "ECDSA", namedCurve: "P-256" },
    false,
    ["verify"],
  );
  expect(await crypto.subtle.verify({ name: "ECDSA", hash: "SHA-256" }, pub, sig, message)).toBe(true);

  await deleteIdentity();
  expect(await readIdentity()).toBeNull();
});

test("an identity counts only in version 1, with a device id and a key object", async () => {
  const id = await identity();
  expect(asIdentity(id)).not.toBeNull();
  for (const broken of [
    { ...id, v: 2 },
    { ...id, deviceId: 7 },
    { ...id, privateKey: "not a key" },
    { ...id, privateKey: undefined },
    null,
    "identity",
  ])
    expect(asIdentity(broken)).toBeNull();
  await kvPut("identity", { ...id, v: 2 });
  expect(await readIdentity()).toBeNull();
});

test("the account record is read back only when whole", async () => {
  await storeAccount({ issuer: "https://id.example", token: "t", at: 5 });
  expect(await readAccount()).toEqual({ issuer: "https://id.example", token: "t", at: 5 });
  await kvPut("account", { issuer: "https://id.example" });
  expect(await readAccount()).toBeNull();
});

test("without IndexedDB every access fails with its sentence", async () => {
  // @ts-expect-error: a browser without IndexedDB
  globalThis.indexedDB = undefined;
  await expect(readIdentity()).rejects.toThrow("IndexedDB is not available");
});
