import { lazy, Suspense, useEffect, useState, useSyncExternalStore } from "react";
import { issuerHost } from "./account";
import type { ConnState, HubClient } from "./hubclient";
import { defaultDeviceName, formatCodeInput, normaliseCode } from "./pairing";
import { currentPath, routeOf, subscribeRoute } from "./routing";
import type { WebApp } from "./webapp";

// Loaded only when shown: the audit screen and the terminal of the pane view.
const Audit = lazy(() => import("./Audit"));
const PanePanel = lazy(() => import("./PanePanel"));

export function App({ app }: { app: WebApp }) {
  const state = useSyncExternalStore(app.subscribe, app.getState);
  const screen = state.screen;
  switch (screen.name) {
    case "boot":
      return <Gate>Starting…</Gate>;
    case "unsupported":
      return (
        <Gate>
          <h2>This browser can't run the page</h2>
          <p>{screen.text}</p>
        </Gate>
      );
    case "unreachable":
      return (
        <Gate>
          <h2>Can't reach the machine</h2>
          <p>
            This page is served by your machine, and it isn't answering. Check that it is on and that Quellmark's
            connector is running.
          </p>
          <button type="button" onClick={() => void app.start()}>
            Try again
          </button>
        </Gate>
      );
    case "callback":
      return <Gate>Finishing sign-in…</Gate>;
    case "signin": {
      const host = issuerHost(screen.issuer);
      return (
        <Gate>
          <h2>Sign in to your account</h2>
          <p>
            This machine only talks to its owner. Sign in{host ? ` with ${host}` : ""}, then pair this browser with a
            code from the machine.
          </p>
          {screen.error && (
            <p className="error" role="alert">
              {screen.error}
            </p>
          )}
          {screen.issuer ? (
            <button type="button" onClick={() => void app.signIn()}>
              Continue to sign-in
            </button>
          ) : (
            <p className="error">The machine did not name a sign-in service this page can use.</p>
          )}
        </Gate>
      );
    }
    case "pair":
      return <PairScreen app={app} />;
    case "app":
      return state.client ? <SignedIn app={app} client={state.client} /> : <Gate>Starting…</Gate>;
  }
}

function Gate({ children }: { children: React.ReactNode }) {
  return (
    <div className="centered">
      <div className="card">
        <div className="brand">
          <img src="/icon.svg" alt="" width={40} height={40} />
          <h1>Quellmark</h1>
        </div>
        {children}
      </div>
    </div>
  );
}

function useNow(everyMs: number, active: boolean): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (!active) return;
    const t = setInterval(() => setNow(Date.now()), everyMs);
    return () => clearInterval(t);
  }, [everyMs, active]);
  return now;
}

function PairScreen({ app }: { app: WebApp }) {
  const state = useSyncExternalStore(app.subscribe, app.getState);
  const [code, setCode] = useState(() => (state.offer ? formatCodeInput(state.offer.code) : ""));
  const [name, setName] = useState("");
  const { busy, error, lockedUntil } = state.pairing;
  const now = useNow(1000, lockedUntil !== null);
  const locked = lockedUntil !== null && lockedUntil > now;
  const relayWithoutLink = state.mode === "relay" && !state.offer;
  const box = state.hub?.box ?? state.offer?.boxId ?? null;
  const disabled = busy || locked || normaliseCode(code) === null || relayWithoutLink;
  return (
    <Gate>
      <h2>Pair this browser</h2>
      <p>
        {relayWithoutLink
          ? "Open the pairing link or scan the QR code that the machine shows. It carries the machine's identity, so this page can check it is talking to the right one."
          : "On the machine, open Quellmark and show the pairing code. Type it here."}
      </p>
      {state.note && <p className="note">{state.note}</p>}
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (!disabled) void app.pair(code, name);
        }}
      >
        <label>
          Pairing code
          <input
            name="code"
            value={code}
            placeholder="XXXX-XXXX"
            maxLength={12}
            autoComplete="one-time-code"
            autoCapitalize="characters"
            spellCheck={false}
            onChange={(e) => setCode(formatCodeInput(e.target.value))}
          />
        </label>
        <label>
          Name for this browser
          <input
            name="name"
            value={name}
            placeholder={defaultDeviceName(navigator.userAgent)}
            maxLength={60}
            onChange={(e) => setName(e.target.value)}
          />
        </label>
        <p className="help">
          A key is made in this browser and stays here; it can sign but never be read out. The code works once and runs
          out after 5 minutes.
        </p>
        {error && (
          <p className="error" role="alert">
            {error}
          </p>
        )}
        <button type="submit" disabled={disabled}>
          {busy ? "Pairing…" : locked ? "Locked for now" : "Pair this browser"}
        </button>
      </form>
      {box && <p className="footer">Machine {box.slice(0, 8)}…</p>}
    </Gate>
  );
}

function connectionLine(c: ConnState, now: number): string {
  switch (c.status) {
    case "online":
      return ["Connected", c.deviceName, c.via].filter(Boolean).join(" · ");
    case "idle":
    case "connecting":
      return "Connecting…";
    case "revoked":
      return "Revoked";
    case "stopped":
      return "Disconnected";
    case "reconnecting": {
      if (c.cut) return "Cut: remote access is off";
      if (c.retryAt === null || c.retryAt <= now) return "Reconnecting…";
      return `Reconnecting in ${Math.ceil((c.retryAt - now) / 1000)} s`;
    }
  }
}

// What shows once this browser holds a device identity; the full screens grow on this.
function SignedIn({ app, client }: { app: WebApp; client: HubClient }) {
  const state = useSyncExternalStore(app.subscribe, app.getState);
  const conn = useSyncExternalStore(client.subscribe, client.getState);
  const path = useSyncExternalStore(subscribeRoute, currentPath);
  const now = useNow(1000, conn.status === "reconnecting");

  useEffect(() => {
    const nudge = () => client.nudge();
    const visible = () => {
      if (document.visibilityState === "visible") client.nudge();
    };
    window.addEventListener("online", nudge);
    document.addEventListener("visibilitychange", visible);
    return () => {
      window.removeEventListener("online", nudge);
      document.removeEventListener("visibilitychange", visible);
    };
  }, [client]);

  if (conn.status === "revoked")
    return (
      <Gate>
        <h2>This device was revoked</h2>
        <p>The machine no longer accepts this browser. Anything you start again needs a new pairing code.</p>
        <button type="button" onClick={() => void app.forgetDevice()}>
          Forget it and pair again
        </button>
      </Gate>
    );
  if (conn.authFailures >= 2 && !conn.cut)
    return (
      <Gate>
        <h2>The machine no longer accepts this browser</h2>
        <p>
          It may have been revoked, or the machine forgot it. To use the machine from here again, pair this browser
          with a new code.
        </p>
        <button type="button" onClick={() => void app.forgetDevice()}>
          Forget it and pair again
        </button>
      </Gate>
    );

  const route = routeOf(path);
  const line = connectionLine(conn, now);
  return (
    <main className="app" data-mode={state.mode ?? undefined}>
      <header className="bar">
        <a href="/" className="brand">
          <img src="/icon.svg" alt="" width={28} height={28} />
          <span>Quellmark</span>
        </a>
        <nav>
          <a href="/devices">Devices</a>
          <a href="/audit">Audit log</a>
          {state.hub?.accountRequired && (
            <button type="button" onClick={() => void app.signOut()}>
              Sign out of the account
            </button>
          )}
          <button type="button" onClick={() => void app.forgetDevice()}>
            Forget this device
          </button>
        </nav>
      </header>
      <p className="connection" data-status={conn.status}>
        {line}
        {conn.status !== "online" && conn.lastError ? ` · ${conn.lastError}` : ""}
      </p>
      <Suspense fallback={<p>Loading…</p>}>
        {route.name === "audit" ? (
          <Audit />
        ) : route.name === "conversation" ? (
          <PanePanel />
        ) : route.name === "devices" ? (
          <h2>Devices</h2>
        ) : (
          <h2>Conversations</h2>
        )}
      </Suspense>
    </main>
  );
}
