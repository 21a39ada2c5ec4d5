// The page's own paths: read at load and on every history step, changed by in-page links.

type Listener = () => void;
const listeners = new Set<Listener>();
let current = typeof location !== "undefined" ? location.pathname : "/";

function changed(): void {
  current = location.pathname;
  for (const fn of [...listeners]) fn();
}

export function currentPath(): string {
  return current;
}

export function subscribeRoute(fn: Listener): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

// A new history entry (or a replaced one) only when the path changes.
export function navigate(path: string, replace = false): void {
  if (path === location.pathname) return;
  if (replace) history.replaceState(null, "", path);
  else history.pushState(null, "", path);
  changed();
}

export type Route = { name: "list" } | { name: "conversation"; id: string } | { name: "devices" } | { name: "audit" };

export function routeOf(path: string): Route {
  if (path === "/devices") return { name: "devices" };
  if (path === "/audit") return { name: "audit" };
  const m = /^\/c\/([^/]+)$/.exec(path);
  if (m) {
    try {
      return { name: "conversation", id: decodeURIComponent(m[1]) };
    } catch {
      return { name: "list" };
    }
  }
  return { name: "list" };
}

export function conversationPath(id: string): string {
  return "/c/" + encodeURIComponent(id);
}

// Approval ids as the machine makes them, with room to spare; anything else names no approval.
const APPROVAL_ID = /^[A-Za-z0-9_.:-]{1,128}$/;

// The approval a chat's link names ("#approve={id}"). `present` says whether the fragment had the
// parameter at all: a link with a malformed id still goes from the address bar, and is shown as
// naming nothing the machine holds.
export function readApproveFragment(hash: string): { present: boolean; id: string | null } {
  const params = new URLSearchParams(hash.startsWith("#") ? hash.slice(1) : hash);
  if (!params.has("approve")) return { present: false, id: null };
  const id = params.get("approve") ?? "";
  return { present: true, id: APPROVAL_ID.test(id) ? id : null };
}

// Left to the browser: other buttons, modifier keys, other origins, new windows, downloads.
function onClick(e: MouseEvent): void {
  if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
  const target = e.target instanceof Element ? e.target.closest("a") : null;
  if (!target || !target.href || target.hasAttribute("download")) return;
  if (target.target && target.target !== "_self") return;
  const url = new URL(target.href);
  if (url.origin !== location.origin) return;
  e.preventDefault();
  navigate(url.pathname);
}

export function installRouting(): void {
  window.addEventListener("popstate", changed);
  document.addEventListener("click", onClick);
}
