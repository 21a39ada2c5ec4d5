// File transfer beside the client protocol: the hub grants a one-time address with "file.ticket",
// and the bytes go by plain HTTP to that address on the hub's own server.
import type { AttachmentInfo, FileTicketArgs } from "./protocol.gen";

export const RELAY_FILES_TEXT =
  "Files need a direct connection to the machine; this page reaches it through a relay, which carries messages only.";

// The one shape of address this page sends bytes to or fetches bytes from: a path on the page's
// own origin, so a hub answer can never point the browser elsewhere.
const FILE_URL = /^\/v1\/files\/[A-Za-z0-9_-]{8,128}$/;

// The image types shown inline in the transcript.
export const INLINE_IMAGE_TYPES = new Set(["image/png", "image/jpeg", "image/gif", "image/webp"]);

// An object URL is released this long after its download started.
const RELEASE_AFTER_MS = 30000;

export class FileError extends Error {}

// maxBytes is null when the hub did not say; its route still refuses what is too large.
export type Ticket = { url: string; maxBytes: number | null };

// What an upload needs of a file: the browser's File has all of it.
export type UploadFile = Blob & { name?: string };

export type FileDeps = {
  // Asks the hub for a ticket ("file.ticket" with these arguments) and gives its answer.
  ticket: (args: FileTicketArgs) => Promise<unknown>;
  fetch: typeof fetch;
  // Hands downloaded bytes to the user under a file name.
  save: (blob: Blob, name: string) => void;
};

export function isFileUrl(url: unknown): url is string {
  return typeof url === "string" && FILE_URL.test(url);
}

// "1023 B", "10.0 kB", "10 kB", "2.5 MB", "10 MB".
export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return bytes < 10240 ? `${(bytes / 1024).toFixed(1)} kB` : `${Math.round(bytes / 1024)} kB`;
  return bytes < 10485760 ? `${(bytes / 1048576).toFixed(1)} MB` : `${Math.round(bytes / 1048576)} MB`;
}

function printableAscii(text: string): string {
  return text.replace(/[^\x20-\x7e]/gu, "_");
}

// Header values must be plain ASCII; the hub keeps its own rules for what it stores.
export function uploadName(name: string | undefined): string {
  return printableAscii(name || "file").slice(0, 80);
}

export function uploadMime(type: string | undefined): string {
  return printableAscii(type || "application/octet-stream").slice(0, 80);
}

// The name a download is saved under: nothing that a file system or a shell could read as more.
export function saveName(name: string): string {
  const safe = Array.from(name.replace(/[^\p{L}\p{N}_. -]/gu, "_")).slice(0, 80).join("");
  return safe || "file";
}

function readTicket(answer: unknown, badUrl: string): Ticket {
  const o = (typeof answer === "object" && answer !== null ? answer : {}) as Record<string, unknown>;
  if (!isFileUrl(o.url)) throw new FileError(badUrl);
  const maxBytes = typeof o.maxBytes === "number" && o.maxBytes >= 0 ? o.maxBytes : null;
  return { url: o.url, maxBytes };
}

function displayName(file: UploadFile): string {
  return file.name || "file";
}

const NO_CREDENTIALS = { credentials: "omit", cache: "no-store" } as const;

// Stores a file with the hub for a conversation and gives its attachment record, whose id goes
// into the next "message.send".
export async function uploadFile(deps: FileDeps, conversation: string, file: UploadFile): Promise<AttachmentInfo> {
  const name = displayName(file);
  const ticket = readTicket(
    await deps.ticket({ kind: "put", conversation }),
    "The machine sent an upload address this page will not use.",
  );
  if (ticket.maxBytes !== null && file.size > ticket.maxBytes)
    throw new FileError(`${name} is ${sizeText(file.size)}; the most the machine takes is ${sizeText(ticket.maxBytes)}.`);
  let res: Response;
  try {
    res = await deps.fetch(ticket.url, {
      method: "POST",
      body: file,
      headers: { "X-Name": uploadName(file.name), "X-Mime": uploadMime(file.type) },
      ...NO_CREDENTIALS,
    });
  } catch {
    throw new FileError(`The machine could not store ${name} (the connection failed).`);
  }
  if (res.status === 413) throw new FileError(`${name} is too big for the machine.`);
  if (!res.ok) throw new FileError(`The machine could not store ${name} (${res.status}).`);
  let body: unknown;
  try {
    body = await res.json();
  } catch {
    body = null;
  }
  const o = (typeof body === "object" && body !== null ? body : {}) as Record<string, unknown>;
  if (typeof o.id !== "string" || !o.id) throw new FileError("The machine's answer to the upload was not understood.");
  return {
    id: o.id,
    name: typeof o.name === "string" ? o.name : name,
    mime: typeof o.mime === "string" ? o.mime : "application/octet-stream",
    size: typeof o.size === "number" ? o.size : file.size,
  };
}

// The stored file's bytes, through a fresh get ticket.
export async function fetchFile(deps: FileDeps, id: string): Promise<Blob> {
  const ticket = readTicket(
    await deps.ticket({ kind: "get", id }),
    "The machine sent a download address this page will not use.",
  );
  let res: Response;
  try {
    res = await deps.fetch(ticket.url, { method: "GET", ...NO_CREDENTIALS });
  } catch {
    throw new FileError("The machine could not give the file (the connection failed).");
  }
  if (!res.ok) throw new FileError(`The machine could not give the file (${res.status}).`);
  return res.blob();
}

export async function downloadFile(deps: FileDeps, file: AttachmentInfo): Promise<void> {
  deps.save(await fetchFile(deps, file.id), saveName(file.name));
}

// The browser's way of saving bytes: a link to a temporary object URL, clicked.
export function saveWithLink(blob: Blob, name: string): void {
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  a.rel = "noopener";
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), RELEASE_AFTER_MS);
}
