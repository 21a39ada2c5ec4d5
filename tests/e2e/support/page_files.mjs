// The built web client as its stand-in servers hand it out: the page policy, and a file of the
// build, or the shell for every path whose last segment has no dot.
import { existsSync, readFileSync } from "node:fs";
import { extname, join, normalize } from "node:path";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".webmanifest": "application/manifest+json",
};

export function pagePolicy(issuerOrigin) {
  return (
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; " +
    `connect-src 'self'${issuerOrigin ? " " + issuerOrigin : ""}; worker-src 'self' blob:; ` +
    "frame-ancestors 'none'; base-uri 'none'; form-action 'self'"
  );
}

// Answers a GET of `url` from the build in `dist`, with `headers`.
export function servePageFile(dist, url, res, headers) {
  const last = url.pathname.split("/").pop();
  const rel = last.includes(".") ? normalize(url.pathname).replace(/^\/+/, "") : "index.html";
  const file = join(dist, rel);
  if (!file.startsWith(dist) || !existsSync(file)) return res.writeHead(404, headers).end("not found");
  res.writeHead(200, { ...headers, "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" });
  res.end(readFileSync(file));
}
