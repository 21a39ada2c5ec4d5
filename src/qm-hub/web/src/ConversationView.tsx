// One conversation: its header with the mode and Stop, the transcript, the docked approval cards
// and the composer; a pane conversation also shows the pane itself.
import { lazy, Suspense, useState } from "react";
import { ApprovalCard } from "./ApprovalCard";
import { Composer } from "./Composer";
import { useEnv, useModel, useNow, useWide } from "./hooks";
import { Menu } from "./Menu";
import { ModeControl } from "./ModeControl";
import type { ConversationInfo } from "./model";
import { navigate } from "./routing";
import { Transcript } from "./Transcript";
import { canChat, paneOf, stateText, targetLabel } from "./views";

const PanePanel = lazy(() => import("./PanePanel"));

export function ConversationView({ id }: { id: string }) {
  const state = useModel();
  const conversation =
    state.conversations[id] ??
    (state.closed.state === "loaded" ? state.closed.conversations.find((c) => c.id === id) : undefined);
  if (!conversation) {
    if (!state.ready)
      return (
        <section className="detail conversation">
          <h2>Loading…</h2>
        </section>
      );
    return (
      <section className="detail conversation not-found">
        <h2>Not found</h2>
        <h3>That conversation isn't open</h3>
        <p>It may have been closed from another device.</p>
        <button type="button" onClick={() => navigate("/")}>
          Back to the list
        </button>
      </section>
    );
  }
  return <Conversation key={id} conversation={conversation} />;
}

function Conversation({ conversation }: { conversation: ConversationInfo }) {
  const { model } = useEnv();
  const state = useModel();
  const wide = useWide();
  const now = useNow(30000);
  const [tab, setTab] = useState<"chat" | "screen">("chat");
  const [stopping, setStopping] = useState(false);
  const [confirmClose, setConfirmClose] = useState(false);
  const [closing, setClosing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const chat = canChat(state.conn.scope);
  const pane = paneOf(conversation);
  const closed = conversation.state === "closed";
  const approvals = model.pendingApprovals(conversation.id);

  const stop = async () => {
    setStopping(true);
    setError(null);
    try {
      await model.stop(conversation.id);
    } catch {
      setError("Could not stop.");
    } finally {
      setStopping(false);
    }
  };

  const close = async () => {
    setClosing(true);
    setError(null);
    try {
      await model.close(conversation.id);
      setConfirmClose(false);
      navigate("/");
    } catch {
      setError("Could not close.");
    } finally {
      setClosing(false);
    }
  };

  const chatColumn = (
    <div className="chat-column">
      <Transcript conversation={conversation} />
      {approvals.length > 0 && (
        <div className="docked" aria-label="Waiting for you">
          {approvals.map((a) => (
            <ApprovalCard key={a.id} approval={a} />
          ))}
        </div>
      )}
      {closed ? (
        <p className="closed-note">This conversation is closed.</p>
      ) : chat ? (
        <Composer conversation={conversation} />
      ) : (
        <p className="note read-only">This device can read but not write.</p>
      )}
    </div>
  );

  return (
    <section className="detail conversation">
      <header className="conv-head">
        <div className="conv-title">
          <h2>{conversation.title}</h2>
          <p className="sub">
            {targetLabel(conversation)} · started on {conversation.origin} · {stateText(conversation, now)}
          </p>
        </div>
        <ModeControl conversation={conversation} />
        {chat && (conversation.state === "working" || conversation.state === "waiting") && (
          <button type="button" className="stop" disabled={stopping} onClick={() => void stop()}>
            {stopping ? "Stopping" : "Stop"}
          </button>
        )}
        <Menu label="Conversation menu">
          {(close) => [
            !closed && chat && (
              <button
                key="close"
                type="button"
                role="menuitem"
                onClick={() => {
                  close();
                  setConfirmClose(true);
                }}
              >
                Close this conversation
              </button>
            ),
            <a key="devices" href="/devices" role="menuitem" onClick={close}>
              Devices
            </a>,
            <a key="audit" href="/audit" role="menuitem" onClick={close}>
              Audit log
            </a>,
          ]}
        </Menu>
      </header>
      {confirmClose && (
        <div className="confirm" role="alertdialog" aria-label="Close this conversation">
          <p>Close this conversation? Its worker stops and pending questions are dropped.</p>
          <button type="button" className="secondary" onClick={() => setConfirmClose(false)}>
            Keep it
          </button>
          <button type="button" className="danger" disabled={closing} onClick={() => void close()}>
            Close it
          </button>
        </div>
      )}
      {error && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
      {pane !== null && !wide && (
        <div className="tabs" role="tablist">
          <button type="button" role="tab" aria-selected={tab === "chat"} onClick={() => setTab("chat")}>
            Chat
          </button>
          <button type="button" role="tab" aria-selected={tab === "screen"} onClick={() => setTab("screen")}>
            Screen
          </button>
        </div>
      )}
      <div className={`conv-body${pane !== null && wide ? " with-pane" : ""}`}>
        {(pane === null || wide || tab === "chat") && chatColumn}
        {pane !== null && (wide || tab === "screen") && (
          <Suspense fallback={<p className="note">Loading the screen…</p>}>
            <PanePanel tab={pane} />
          </Suspense>
        )}
      </div>
    </section>
  );
}
