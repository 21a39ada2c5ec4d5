// Pages of the served web client in the tests: console errors collected, paired with a code from
// the hub's admin command, and the device id the page keeps.
import { pairingCode } from "./hub_device.mjs";

// A new page of `context` whose console errors (other than failed loads and WebSocket noise) and
// uncaught errors go to `problems`.
export async function watchedPage(context) {
  const page = await context.newPage();
  const problems = [];
  page.on("console", (m) => {
    if (m.type() === "error" && !/^Failed to load resource|WebSocket/.test(m.text())) problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(String(e)));
  return { page, problems };
}

// Opens the hub's web client on `page` and pairs it with a fresh code; waits until it is connected.
export async function pairPage(page, hub, wait) {
  await page.goto(`http://${hub.address}/`);
  await page.getByLabel("Pairing code").fill(await pairingCode(hub.env));
  await page.getByRole("button", { name: "Pair this browser" }).click();
  await page.getByText(/^Connected · /).waitFor(wait);
}

// The device id the page stored when it paired, or null.
export const storedDeviceId = (page) =>
  page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const open = indexedDB.open("qm-web", 1);
        open.onerror = () => reject(new Error("open failed"));
        open.onsuccess = () => {
          const get = open.result.transaction("kv").objectStore("kv").get("identity");
          get.onsuccess = () => {
            open.result.close();
            resolve(get.result?.deviceId ?? null);
          };
        };
      }),
  );
