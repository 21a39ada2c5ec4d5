// Debian's Chromium, headless, with its profile and caches under the test's own home.
import { existsSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "playwright-core";

export const CHROMIUM = process.env.QM_CHROMIUM || "/usr/bin/chromium";

// Fails loudly when the browser is missing rather than letting the tests pass unrun.
export async function launchChromium(home) {
  if (!existsSync(CHROMIUM)) throw new Error(`Chromium is needed at ${CHROMIUM} (scripts/setup installs it)`);
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu"],
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, ".config"), XDG_CACHE_HOME: join(home, ".cache") },
  });
}
