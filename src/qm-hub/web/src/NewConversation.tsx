// Starting a conversation: with Claude, with an open terminal pane, or as a work order.
import { useEffect, useState } from "react";
import { setDraft } from "./Composer";
import { useEnv } from "./hooks";
import { conversationPath, navigate } from "./routing";

type Kind = "claude" | "pane" | "ploverd";
type Pane = { id: number; name: string; agent: string | null; active: boolean };

const KINDS: { kind: Kind; label: string; text: string }[] = [
  { kind: "claude", label: "Claude", text: "A new Claude Code session on your machine." },
  { kind: "pane", label: "A pane", text: "Talk to a terminal pane that is already open." },
  { kind: "ploverd", label: "A work order", text: "Hand a task to Kelvane's agent daemon." },
];

function readPanes(list: unknown[]): Pane[] {
  const out: Pane[] = [];
  for (const raw of list) {
    if (typeof raw !== "object" || raw === null) continue;
    const t = raw as Record<string, unknown>;
    if (t.exited === true || typeof t.id !== "number" || !Number.isInteger(t.id) || t.id < 0) continue;
    const text = (v: unknown) => (typeof v === "string" && v ? v : null);
    out.push({
      id: t.id,
      name: text(t.title) ?? text(t.profile) ?? "pane",
      agent: text(t.agent),
      active: t.active === true,
    });
  }
  return out;
}

export function NewConversation({ onClose }: { onClose: () => void }) {
  const { model } = useEnv();
  const [kind, setKind] = useState<Kind>("claude");
  const [title, setTitle] = useState("");
  const [task, setTask] = useState("");
  const [panes, setPanes] = useState<Pane[] | null>(null);
  const [paneError, setPaneError] = useState<string | null>(null);
  const [pane, setPane] = useState<number | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (kind !== "pane" || panes !== null) return;
    let live = true;
    model.listPanes().then(
      (list) => {
        if (!live) return;
        const open = readPanes(list);
        setPanes(open);
        setPane(open[0]?.id ?? null);
      },
      () => live && setPaneError("Could not list the panes."),
    );
    return () => {
      live = false;
    };
  }, [kind, panes, model]);

  const ready = !busy && (kind !== "ploverd" || task.trim() !== "") && (kind !== "pane" || pane !== null);

  const start = async () => {
    if (!ready) return;
    setBusy(true);
    setError(null);
    try {
      const name = kind === "ploverd" ? task.trim().slice(0, 60) : title.trim();
      const conv = await model.newConversation({
        target: kind,
        title: name || undefined,
        pane: kind === "pane" ? (pane as number) : undefined,
      });
      if (kind === "ploverd") {
        try {
          await model.send(conv.id, task);
        } catch (e) {
          // Nothing the owner wrote is lost: it waits in the box of the new conversation.
          setDraft(conv.id, task);
          const why = e instanceof Error && e.message ? e.message : "the machine refused it";
          model.addNotice(conv.id, `The work order was not handed over: ${why}. Your words are in the box below.`);
        }
      }
      onClose();
      navigate(conversationPath(conv.id));
    } catch (e) {
      setError(e instanceof Error && e.message ? e.message : "Could not start it.");
      setBusy(false);
    }
  };

  return (
    <div className="dialog-backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby="new-title">
        <h2 id="new-title">New conversation</h2>
        <div className="kinds" role="radiogroup">
          {KINDS.map((k) => (
            <label key={k.kind} className={`kind${kind === k.kind ? " chosen" : ""}`}>
              <input type="radio" name="kind" checked={kind === k.kind} onChange={() => setKind(k.kind)} />
              <strong>{k.label}</strong>
              <span>{k.text}</span>
            </label>
          ))}
        </div>
        {kind === "pane" &&
          (paneError ? (
            <p className="error">{paneError}</p>
          ) : panes === null ? (
            <p className="note">Loading…</p>
          ) : panes.length === 0 ? (
            <p className="note">No panes are open on the machine. Open a terminal pane in Quellmark first.</p>
          ) : (
            <div className="panes" role="radiogroup" aria-label="Panes">
              {panes.map((p) => (
                <label key={p.id} className={`pane-choice${pane === p.id ? " chosen" : ""}`}>
                  <input type="radio" name="pane" checked={pane === p.id} onChange={() => setPane(p.id)} />
                  <span className="id">{p.id}</span> <span>{p.name}</span>
                  {p.agent && <span className="badge">{p.agent}</span>}
                  {p.active && <span className="badge">active</span>}
                </label>
              ))}
            </div>
          ))}
        {kind === "ploverd" ? (
          <label>
            What should it do?
            <textarea
              required
              value={task}
              placeholder="Describe the work. It becomes the first message of the order."
              onChange={(e) => setTask(e.target.value)}
            />
          </label>
        ) : (
          <label>
            Title (optional)
            <input
              value={title}
              maxLength={80}
              placeholder={kind === "pane" ? "Pane" : "New conversation"}
              onChange={(e) => setTitle(e.target.value)}
            />
          </label>
        )}
        {error && (
          <p className="error" role="alert">
            {error}
          </p>
        )}
        <div className="dialog-buttons">
          <button type="button" className="secondary" onClick={onClose}>
            Cancel
          </button>
          <button type="button" disabled={!ready} onClick={() => void start()}>
            {busy ? "Starting…" : "Start"}
          </button>
        </div>
      </div>
    </div>
  );
}
