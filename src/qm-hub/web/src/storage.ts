// What the page keeps in the browser: one IndexedDB store of keyed values (the device identity,
// the account session, a sign-in under way). Each access opens the database, runs one
// transaction and closes it again, so no tab holds it open against another's upgrade.

export type Mode = "hub" | "relay";

export type Identity = {
  v: 1;
  mode: Mode;
  deviceId: string;
  boxId: string;
  boxKey: string;
  scope: string[];
  name: string;
  publicKey: string;
  privateKey: CryptoKey;
  pairedAt: number;
};

export type StoredAccount = { issuer: string; token: string; at: number };

export type SignInState = {
  state: string;
  verifier: string;
  issuer: string;
  clientId: string;
  redirectUri: string;
  startedAt: number;
};

const DB_NAME = "qm-web";
const STORE = "kv";

export class StorageError extends Error {}

function openDb(): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    if (typeof indexedDB === "undefined" || !indexedDB) return reject(new StorageError("IndexedDB is not available"));
    let req: IDBOpenDBRequest;
    try {
      req = indexedDB.open(DB_NAME, 1);
    } catch {
      return reject(new StorageError("IndexedDB is not available"));
    }
    req.onupgradeneeded = () => {
      if (!req.result.objectStoreNames.contains(STORE)) req.result.createObjectStore(STORE);
    };
    req.onblocked = () => reject(new StorageError("IndexedDB is blocked by another tab"));
    req.onerror = () => reject(new StorageError("IndexedDB failed"));
    req.onsuccess = () => resolve(req.result);
  });
}

async function withStore<T>(mode: IDBTransactionMode, run: (store: IDBObjectStore) => IDBRequest<T>): Promise<T> {
  const db = await openDb();
  try {
    return await new Promise<T>((resolve, reject) => {
      let tx: IDBTransaction;
      let req: IDBRequest<T>;
      try {
        tx = db.transaction(STORE, mode);
        req = run(tx.objectStore(STORE));
      } catch {
        return reject(new StorageError("IndexedDB failed"));
      }
      tx.oncomplete = () => resolve(req.result);
      tx.onerror = () => reject(new StorageError("IndexedDB failed"));
      tx.onabort = () => reject(new StorageError(tx.error ? "IndexedDB failed" : "IndexedDB aborted"));
    });
  } finally {
    db.close();
  }
}

export function kvGet(key: string): Promise<unknown> {
  return withStore("readonly", (s) => s.get(key));
}

export async function kvPut(key: string, value: unknown): Promise<void> {
  await withStore("readwrite", (s) => s.put(value, key));
}

export async function kvDelete(key: string): Promise<void> {
  await withStore("readwrite", (s) => s.delete(key));
}

function isCryptoKey(v: unknown): v is CryptoKey {
  return typeof CryptoKey !== "undefined" && v instanceof CryptoKey;
}

// A stored identity counts only in its own version, with a device id and a usable key object.
export function asIdentity(v: unknown): Identity | null {
  if (typeof v !== "object" || v === null) return null;
  const o = v as Record<string, unknown>;
  if (o.v !== 1 || typeof o.deviceId !== "string" || !isCryptoKey(o.privateKey)) return null;
  return {
    v: 1,
    mode: o.mode === "relay" ? "relay" : "hub",
    deviceId: o.deviceId,
    boxId: typeof o.boxId === "string" ? o.boxId : "",
    boxKey: typeof o.boxKey === "string" ? o.boxKey : "",
    scope: Array.isArray(o.scope) ? o.scope.filter((s): s is string => typeof s === "string") : [],
    name: typeof o.name === "string" ? o.name : "",
    publicKey: typeof o.publicKey === "string" ? o.publicKey : "",
    privateKey: o.privateKey,
    pairedAt: typeof o.pairedAt === "number" ? o.pairedAt : 0,
  };
}

export async function readIdentity(): Promise<Identity | null> {
  return asIdentity(await kvGet("identity"));
}

export function storeIdentity(identity: Identity): Promise<void> {
  return kvPut("identity", identity);
}

export function deleteIdentity(): Promise<void> {
  return kvDelete("identity");
}

export async function readAccount(): Promise<StoredAccount | null> {
  const v = await kvGet("account");
  if (typeof v !== "object" || v === null) return null;
  const o = v as Record<string, unknown>;
  if (typeof o.issuer !== "string" || typeof o.token !== "string") return null;
  return { issuer: o.issuer, token: o.token, at: typeof o.at === "number" ? o.at : 0 };
}

export function storeAccount(account: StoredAccount): Promise<void> {
  return kvPut("account", account);
}

export function deleteAccount(): Promise<void> {
  return kvDelete("account");
}

export async function readSignInState(): Promise<SignInState | null> {
  const v = await kvGet("pkce");
  if (typeof v !== "object" || v === null) return null;
  const o = v as Record<string, unknown>;
  for (const k of ["state", "verifier", "issuer", "clientId", "redirectUri"])
    if (typeof o[k] !== "string") return null;
  if (typeof o.startedAt !== "number") return null;
  return o as unknown as SignInState;
}

export function storeSignInState(s: SignInState): Promise<void> {
  return kvPut("pkce", s);
}

export function deleteSignInState(): Promise<void> {
  return kvDelete("pkce");
}
