// The channel the client protocol runs over: a WebSocket to the hub's own address in hub mode.

export type Transport = {
  send(text: string): void;
  close(code?: number, reason?: string): void;
  onmessage: ((text: string) => void) | null;
  onclose: ((e: { code: number; reason: string }) => void) | null;
};

export type OpenTransport = () => Promise<Transport>;

// The engine's side of a channel. The hub greets at once, so text that arrives before a
// handler is set is held for it.
export class TransportPort implements Transport {
  private handler: ((text: string) => void) | null = null;
  private closeHandler: ((e: { code: number; reason: string }) => void) | null = null;
  private held: string[] = [];

  constructor(
    private readonly sendText: (text: string) => void,
    private readonly closeChannel: (code: number, reason: string) => void,
  ) {}

  send(text: string): void {
    this.sendText(text);
  }
  close(code = 1000, reason = ""): void {
    this.closeChannel(code, reason);
  }
  get onmessage() {
    return this.handler;
  }
  set onmessage(fn) {
    this.handler = fn;
    while (this.handler && this.held.length) this.handler(this.held.shift()!);
  }
  get onclose() {
    return this.closeHandler;
  }
  set onclose(fn) {
    this.closeHandler = fn;
  }
  deliver(text: string): void {
    if (this.handler) this.handler(text);
    else this.held.push(text);
  }
  closed(code: number, reason: string): void {
    this.closeHandler?.({ code, reason });
  }
}

const OPEN_LIMIT_MS = 10000;

export function hubSocketUrl(loc: { protocol: string; host: string }): string {
  return (loc.protocol === "https:" ? "wss://" : "ws://") + loc.host + "/v1/ws";
}

export const openHubTransport: OpenTransport = () =>
  new Promise((resolve, reject) => {
    const ws = new WebSocket(hubSocketUrl(location));
    let opened = false;
    const port = new TransportPort(
      (text) => ws.send(text),
      (code, reason) => {
        try {
          ws.close(code, reason.slice(0, 100));
        } catch {
          ws.close();
        }
      },
    );
    const timer = setTimeout(() => {
      if (opened) return;
      ws.close();
      reject(new Error("timed out opening the connection"));
    }, OPEN_LIMIT_MS);
    ws.onopen = () => {
      opened = true;
      clearTimeout(timer);
      resolve(port);
    };
    // The client protocol is text only.
    ws.onmessage = (e) => {
      if (typeof e.data === "string") port.deliver(e.data);
    };
    ws.onclose = (e) => {
      clearTimeout(timer);
      if (!opened) reject(new Error("could not open the connection"));
      else port.closed(e.code, e.reason);
    };
  });
