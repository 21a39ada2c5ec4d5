// The audit log, newest first: polled while the page is visible, at most 400 entries held.
import { useEffect, useRef, useState } from "react";
import { useEnv, useVisible } from "./hooks";
import type { AuditEntryInfo } from "./protocol.gen";
import { AUDIT_LIMIT, AUDIT_POLL_MS, auditData, clockTime, mergeAudit } from "./views";

export default function Audit() {
  const { model } = useEnv();
  const visible = useVisible();
  const [entries, setEntries] = useState<AuditEntryInfo[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [kind, setKind] = useState("");
  const held = useRef<AuditEntryInfo[]>([]);
  const started = useRef(false);

  useEffect(() => {
    if (!visible && started.current) return;
    let live = true;
    const poll = async () => {
      const top = held.current.length ? held.current[held.current.length - 1].id : undefined;
      try {
        const more = await model.auditTail(AUDIT_LIMIT, started.current ? top : undefined);
        if (!live) return;
        started.current = true;
        held.current = mergeAudit(held.current, more);
        setEntries(held.current);
        setError(null);
      } catch {
        if (live) setError("Could not load the audit log.");
      }
    };
    void poll();
    if (!visible) return;
    const timer = setInterval(() => void poll(), AUDIT_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [model, visible]);

  const kinds = [...new Set(entries.map((e) => e.kind))].sort();
  const shown = entries.filter((e) => kind === "" || e.kind === kind).reverse();
  return (
    <section className="detail audit">
      <h2>Audit log</h2>
      <p className="lead">Every sign-in, message, approval and stop, newest first. The log can only be added to.</p>
      <label className="filter">
        <span className="visually-hidden">Kind</span>
        <select value={kind} onChange={(e) => setKind(e.target.value)}>
          <option value="">All kinds</option>
          {kinds.map((k) => (
            <option key={k} value={k}>
              {k}
            </option>
          ))}
        </select>
      </label>
      {error && <p className="error">{error}</p>}
      {shown.length === 0 ? (
        <p className="note">Nothing of this kind yet.</p>
      ) : (
        <ol className="audit-list">
          {shown.map((e) => (
            <li key={e.id} data-id={e.id}>
              <time dateTime={new Date(e.ts).toISOString()}>{clockTime(e.ts, true)}</time> <strong>{e.kind}</strong>{" "}
              <span>{e.actor}</span> <span>{e.channel}</span> <code>{auditData(e.data)}</code>
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}
