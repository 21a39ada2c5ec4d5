import { lazy, Suspense, useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { issuerHost } from "./account";
import { ApprovalLink } from "./ApprovalLink";
import { ConversationList } from "./ConversationList";
import { ConversationView } from "./ConversationView";
import { Devices } from "./Devices";
import { EnvContext, useEnv, useModel, useNow, useWide } from "./hooks";
import type { HubClient } from "./hubclient";
import type { HubModel } from "./model";
import { NewConversation } from "./NewConversation";
import { defaultDeviceName, formatCodeInput, normaliseCode } from "./pairing";
import { currentPath, routeOf, subscribeRoute } from "./routing";
import { canChat, documentTitle } from "./views";
import type { WebApp } from "./webapp";

// Loaded only when shown; the pane view's terminal is loaded by the conversation screen.
const Audit = lazy(() => import("./Audit"));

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
      return state.client && state.model ? (
        <SignedIn app={app} client={state.client} model={state.model} />
      ) : (
        <Gate>Starting…</Gate>
      );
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

// What shows once this browser holds a device identity.
function SignedIn({ app, client, model }: { app: WebApp; client: HubClient; model: HubModel }) {
  const state = useSyncExternalStore(model.subscribe, model.getState);
  const { approvalLink } = useSyncExternalStore(app.subscribe, app.getState);
  const conn = state.conn;
  const path = useSyncExternalStore(subscribeRoute, currentPath);
  const wide = useWide();
  const [dialog, setDialog] = useState(false);
  const env = useMemo(() => ({ app, client, model, startNew: () => setDialog(true) }), [app, client, model]);
  const route = routeOf(path);
  const activeId = route.name === "conversation" ? route.id : null;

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

  // The conversation on screen is the model's active one: opening it marks it read.
  useEffect(() => {
    model.open(activeId);
    return () => model.open(null);
  }, [model, activeId]);

  const pending = Object.keys(state.approvals).length;
  useEffect(() => {
    document.title = documentTitle(pending);
  }, [pending]);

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

  const detail =
    route.name === "audit" ? (
      <Audit />
    ) : route.name === "devices" ? (
      <Devices />
    ) : route.name === "conversation" ? (
      <ConversationView id={route.id} />
    ) : null;
  const strip = conn.cut ? "Remote access is cut" : conn.status === "reconnecting" ? "Reconnecting…" : "Not connected";
  return (
    <EnvContext.Provider value={env}>
      <main className={`app ${wide ? "wide" : "narrow"}`}>
        {(wide || route.name === "list") && <ConversationList home={route.name === "list"} wide={wide} />}
        {detail ? (
          <div className="detail-wrap">
            {!wide && (
              <div className="back-bar">
                <a href="/" className="back">
                  ← Back
                </a>
                {conn.status !== "online" && <span className="offline">{strip}</span>}
              </div>
            )}
            <Suspense fallback={<p className="note">Loading…</p>}>{detail}</Suspense>
          </div>
        ) : (
          wide && <Quiet />
        )}
        {dialog && <NewConversation onClose={() => setDialog(false)} />}
        {approvalLink && <ApprovalLink id={approvalLink.id} onClose={() => app.closeApprovalLink()} />}
      </main>
    </EnvContext.Provider>
  );
}

function Quiet() {
  const { model, startNew } = useEnv();
  const state = useModel();
  const any = model.openConversations().length > 0;
  return (
    <section className="detail quiet">
      <h2>{any || !state.ready ? "Pick a conversation" : "Everything is quiet"}</h2>
      <p>See what is happening on your machine, answer what it asks, and send it off to work.</p>
      {canChat(state.conn.scope) && (
        <button type="button" onClick={startNew}>
          New conversation
        </button>
      )}
    </section>
  );
}
