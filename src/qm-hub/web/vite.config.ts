import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { defineConfig, type Plugin } from "vite";

// The service worker names its cache after the build and lists the build's hashed files, so it
// is written once the bundle is known.
function serviceWorker(): Plugin {
  const template = readFileSync(fileURLToPath(new URL("./src/sw.js", import.meta.url)), "utf8");
  return {
    name: "qm-service-worker",
    apply: "build",
    generateBundle(_options, bundle) {
      const hashed = Object.keys(bundle)
        .filter((name) => name.startsWith("assets/"))
        .sort()
        .map((name) => "/" + name);
      const hash = createHash("sha256").update(hashed.join("\n")).digest("hex").slice(0, 12);
      const shell = ["/", "/manifest.webmanifest", "/icon.svg", "/icon-192.png", "/icon-512.png", ...hashed];
      const source = template
        .replace("__CACHE_NAME__", JSON.stringify("qm-web-" + hash))
        .replace("__SHELL__", JSON.stringify(shell));
      this.emitFile({ type: "asset", fileName: "sw.js", source });
    },
  };
}

export default defineConfig({
  plugins: [serviceWorker()],
  build: {
    target: "es2020",
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    sourcemap: false,
    reportCompressedSize: false,
  },
});
