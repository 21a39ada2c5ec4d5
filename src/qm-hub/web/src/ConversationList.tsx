// The list column: header with its menu, alerts, the approvals waiting, the open conversations,
// the closed ones on demand, and the connection line.
import { useState } from "react";
import { ApprovalCard } from "./ApprovalCard";
import { useEnv, useModel, useNow } from "./hooks";
import type { ConnState } from "./hubclient";
import { Menu } from "./Menu";
import type { ConversationInfo } from "./model";
import { conversationPath } from "./routing";
import { applyTheme, readTheme, type ThemeChoice } from "./theme";
import { canChat, rowLine, timeSince } from "./views";

const THEMES: { choice: ThemeChoice; label: string }[] = [
  { choice: "system", label: "Theme: follow system" },
  { choice: "light", label: "Theme: light" },
  { choice: "dark", label: "Theme: dark" },
];

export function connectionLine(c: ConnState, now: number): string {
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

export function ConversationList({ home, wide }: { home: boolean; wide: boolean }) {
  const { app, model, startNew } = useEnv();
  const state = useModel();
  const appState = app.getState();
  const now = useNow(30000);
  const [theme, setTheme] = useState<ThemeChoice>(readTheme);
  const [moreShown, setMoreShown] = useState(false);
  const chat = canChat(state.conn.scope);
  const open = model.openConversations();
  // In the wide layout the conversation on screen shows its own questions.
  const waiting = model
    .pendingApprovals()
    .filter((a) => !(wide && state.active !== null && a.conversation === state.active));
  const pendingOf = (id: string) => model.pendingApprovals(id).length;
  const shownWaiting = moreShown ? waiting : waiting.slice(0, 2);

  return (
    <nav className="list-column" aria-label={home ? "Quellmark: conversations" : "Conversations"}>
      <header className="list-head">
        <a href="/" className="brand">
          <img src="/icon.svg" alt="" width={28} height={28} />
          <span>Quellmark</span>
        </a>
        {chat && (
          <button type="button" onClick={startNew}>
            New
          </button>
        )}
        <Menu label="Menu">
          {(close) => [
            <a key="devices" href="/devices" role="menuitem" onClick={close}>
              Devices
            </a>,
            <a key="audit" href="/audit" role="menuitem" onClick={close}>
              Audit log
            </a>,
            ...THEMES.map((t) => (
              <button
                key={t.choice}
                type="button"
                role="menuitemradio"
                aria-checked={theme === t.choice}
                onClick={() => {
                  applyTheme(t.choice);
                  setTheme(t.choice);
                  close();
                }}
              >
                {theme === t.choice ? "✓ " : ""}
                {t.label}
              </button>
            )),
            appState.hub?.accountRequired && (
              <button key="signout" type="button" role="menuitem" onClick={() => void app.signOut()}>
                Sign out of the account
              </button>
            ),
            <button key="forget" type="button" role="menuitem" onClick={() => void app.forgetDevice()}>
              Forget this device
            </button>,
          ]}
        </Menu>
      </header>

      {state.alerts.map((a) => (
        <div key={a.id} className="alert" role="alert">
          <strong>{a.source}</strong> <span>{a.text}</span>
          <button type="button" className="icon" aria-label="Dismiss" onClick={() => model.dismissAlert(a.id)}>
            ×
          </button>
        </div>
      ))}

      {waiting.length > 0 && (
        <section className="waiting" aria-label="Waiting for you">
          <h3>
            Waiting for you <span className="count">{waiting.length}</span>
          </h3>
          {shownWaiting.map((a) => (
            <ApprovalCard key={a.id} approval={a} compact />
          ))}
          {waiting.length > 2 && (
            <button type="button" className="link" onClick={() => setMoreShown(!moreShown)}>
              {moreShown ? "Show fewer" : `Show ${waiting.length - 2} more`}
            </button>
          )}
        </section>
      )}

      {!state.ready ? (
        <ul className="rows placeholder" aria-label="Loading">
          <li />
          <li />
          <li />
        </ul>
      ) : open.length === 0 ? (
        <div className="empty">
          <h3>No conversations yet</h3>
          <p>
            Start one and Claude works on your machine while you watch from here. Conversations that begin on your phone or
            in Telegram show up here too.
          </p>
          {chat && (
            <button type="button" onClick={startNew}>
              Start a conversation
            </button>
          )}
        </div>
      ) : (
        <ul className="rows">
          {open.map((c) => (
            <Row key={c.id} c={c} pending={pendingOf(c.id)} now={now} />
          ))}
        </ul>
      )}

      <ClosedConversations now={now} />

      <p className="connection" data-status={state.conn.status}>
        <ConnectionText />
      </p>
    </nav>
  );
}

function Row({ c, pending, now }: { c: ConversationInfo; pending: number; now: number }) {
  const { model } = useEnv();
  const state = useModel();
  const unread = model.isUnread(c.id);
  return (
    <li className={`row${state.active === c.id ? " active" : ""}`}>
      <a href={conversationPath(c.id)} aria-current={state.active === c.id ? "page" : undefined}>
        <span className={`dot state-${c.state}`} aria-label={c.state} />
        <span className="row-title">{c.title}</span>
        <span className="row-origin">{c.origin}</span>
        <span className="row-time">{timeSince(c.updated, now)}</span>
        <span className={`row-line${pending ? " asking" : ""}`}>{rowLine(c, pending)}</span>
        {unread && <span className="unread" aria-label="unread" />}
      </a>
    </li>
  );
}

function ClosedConversations({ now }: { now: number }) {
  const { model } = useEnv();
  const { closed } = useModel();
  const shown = closed.state !== "idle";
  return (
    <section className="closed">
      <button type="button" className="link" onClick={() => (shown ? model.hideClosed() : void model.loadClosed())}>
        {shown ? "Hide closed conversations" : "Show closed conversations"}
      </button>
      {closed.state === "error" && <p className="error">Could not load them.</p>}
      {closed.state === "loaded" &&
        (closed.conversations.length === 0 ? (
          <p className="note">No closed conversations.</p>
        ) : (
          <ul className="rows">
            {closed.conversations.map((c) => (
              <Row key={c.id} c={c} pending={0} now={now} />
            ))}
          </ul>
        ))}
    </section>
  );
}

// Counts down each second while a reconnection waits.
export function ConnectionText() {
  const { conn } = useModel();
  const now = useNow(1000, conn.status === "reconnecting");
  return (
    <>
      {connectionLine(conn, now)}
      {conn.status !== "online" && conn.lastError ? ` · ${conn.lastError}` : ""}
    </>
  );
}
