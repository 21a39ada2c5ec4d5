import { defineConfig } from "vitest/config";

// The client's own logic in Node: WebCrypto is Node's, IndexedDB an in-memory stand-in.
export default defineConfig({
  test: {
    include: ["tests/**/*.test.ts"],
    environment: "node",
    setupFiles: ["tests/setup.ts"],
    testTimeout: 60000,
  },
});
