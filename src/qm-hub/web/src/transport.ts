// The channel the client protocol runs over: a WebSocket to the hub's own address in hub mode.

export type Transport = {
  send(text: string): void;
  close(code?: number, reason?: string): void;
  onmessage: ((text: string) => void) | null;
  onclose: ((e: { code: number; reason: string }) => void) | null;
};

export type OpenTransport = () => Promise<Transport>;

const OPEN_LIMIT_MS = 10000;

export function hubSocketUrl(loc: { protocol: string; host: string }): string {
  return (loc.protocol === "https:" ? "wss://" : "ws://") + loc.host + "/v1/ws";
}

export const openHubTransport: OpenTransport = () =>
  new Promise((resolve, reject) => {
    const ws = new WebSocket(hubSocketUrl(location));
    let opened = false;
    // The hub greets at once; what arrives before the engine listens is held for it.
    const held: string[] = [];
    let handler: ((text: string) => void) | null = null;
    const transport: Transport = {
      send: (text) => ws.send(text),
      close: (code = 1000, reason = "") => {
        try {
          ws.close(code, reason.slice(0, 100));
        } catch {
          ws.close();
        }
      },
      get onmessage() {
        return handler;
      },
      set onmessage(fn) {
        handler = fn;
        while (handler && held.length) handler(held.shift()!);
      },
      onclose: null,
    };
    const timer = setTimeout(() => {
      if (opened) return;
      ws.close();
      reject(new Error("timed out opening the connection"));
    }, OPEN_LIMIT_MS);
    ws.onopen = () => {
      opened = true;
      clearTimeout(timer);
      resolve(transport);
    };
    // The client protocol is text only.
    ws.onmessage = (e) => {
      if (typeof e.data !== "string") return;
      if (handler) handler(e.data);
      else held.push(e.data);
    };
    ws.onclose = (e) => {
      clearTimeout(timer);
      if (!opened) reject(new Error("could not open the connection"));
      else transport.onclose?.({ code: e.code, reason: e.reason });
    };
  });
