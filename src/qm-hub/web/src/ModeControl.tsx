// The conversation's mode: a chip, and a popup with the three modes and trusted mode's durations.
import { useState } from "react";
import { useEnv, useModel } from "./hooks";
import type { ConversationInfo } from "./model";
import { canChat, clockTime, durationText, MODES, modeLabel, type ModeWord, TRUSTED_DEFAULT, TRUSTED_MINUTES } from "./views";

export function ModeControl({ conversation }: { conversation: ConversationInfo }) {
  const { model } = useEnv();
  const { conn, trustedUntil } = useModel();
  const [open, setOpen] = useState(false);
  const [minutes, setMinutes] = useState(TRUSTED_DEFAULT);
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const until = trustedUntil[conversation.id];
  const allowed = canChat(conn.scope) && conversation.state !== "closed";

  const choose = async (mode: ModeWord) => {
    setBusy(true);
    setNote(null);
    try {
      const r = await model.setMode(conversation.id, mode, mode === "trusted" ? minutes : undefined);
      if (r.pending) setNote(r.message || "Approve on your phone to turn trusted mode on.");
      else setOpen(false);
    } catch (e) {
      setNote(e instanceof Error && e.message ? e.message : "The mode was not changed.");
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="mode">
      <button type="button" className="chip" aria-expanded={open} aria-haspopup="dialog" onClick={() => setOpen(!open)}>
        {modeLabel(conversation.mode)}
        {conversation.mode === "trusted" && until !== undefined && until > Date.now() ? ` until ${clockTime(until)}` : ""}
      </button>
      {open && (
        <div className="popup" role="dialog" aria-label="Mode">
          {MODES.map((m) => (
            <button
              key={m.mode}
              type="button"
              className="mode-choice"
              aria-pressed={conversation.mode === m.mode}
              disabled={!allowed || busy}
              onClick={() => void choose(m.mode)}
            >
              <strong>{m.label}</strong>
              <span>{m.text}</span>
            </button>
          ))}
          <label>
            Trusted for
            <select value={minutes} disabled={!allowed || busy} onChange={(e) => setMinutes(Number(e.target.value))}>
              {TRUSTED_MINUTES.map((n) => (
                <option key={n} value={n}>
                  {durationText(n)}
                </option>
              ))}
            </select>
          </label>
          {!allowed && <p className="note">This device can't change the mode.</p>}
          {note && (
            <p className="note" role="status">
              {note}
            </p>
          )}
        </div>
      )}
    </div>
  );
}
