// One question of the machine's: what it would do, how long it waits, and the answers this
// device may give.
import { type MouseEvent, useState } from "react";
import { useEnv, useModel, useNow } from "./hooks";
import { ShieldIcon } from "./icons";
import type { ApprovalInfo } from "./model";
import { answerChoices, countdown, cutEvidence, tierLabel } from "./views";

export function ApprovalCard({ approval, compact = false }: { approval: ApprovalInfo; compact?: boolean }) {
  const { model } = useEnv();
  const { conn } = useModel();
  const now = useNow(1000);
  const [busy, setBusy] = useState<"deny" | "approve" | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [showAll, setShowAll] = useState(false);
  // The deadline is on the hub's clock: the browser's time plus the measured skew.
  const left = approval.expires - (now + conn.skew);
  const clock = countdown(left);
  const expired = clock === null;
  const choices = answerChoices(approval.tier, conn.scope);
  const signed = choices.approve === "signed";
  const evidence = approval.evidence ? cutEvidence(approval.evidence) : null;

  const answer = async (allow: boolean) => {
    setBusy(allow ? "approve" : "deny");
    setError(null);
    try {
      await model.answer(approval, allow);
    } catch (e) {
      setError(e instanceof Error && e.message ? e.message : "The machine did not take the answer.");
      setBusy(null);
    }
  };
  // Only a person's own click approves: a script on the page must never press Approve or make
  // the device key sign.
  const approve = (e: MouseEvent<HTMLButtonElement>) => {
    if (!e.nativeEvent.isTrusted) return;
    void answer(true);
  };

  return (
    <article className={`approval${compact ? " compact" : ""}`} data-tier={approval.tier} aria-label={approval.summary}>
      <div className="approval-head">
        <span className="badge tier">
          {approval.tier >= 3 && <ShieldIcon />} 
          {tierLabel(approval.tier)}
        </span>
        {approval.tainted && (
          <span
            className="badge tainted"
            title="Untrusted content (a forward, a web page, an attachment) came earlier in this turn, so this asks one level higher."
          >
            After untrusted content
          </span>
        )}
        <span className={`countdown${!expired && left < 30000 ? " urgent" : ""}`} role="timer">
          {clock ?? "Expired"}
        </span>
      </div>
      <p className="summary">{approval.summary}</p>
      {evidence && (
        <div className="evidence">
          <span className="label">Exactly what would run</span>
          <pre>{showAll ? approval.evidence : evidence.text}</pre>
          {evidence.cut && (
            <button type="button" className="link" onClick={() => setShowAll(!showAll)}>
              {showAll ? "Show less" : "Show all"}
            </button>
          )}
        </div>
      )}
      <div className="answers">
        {choices.deny && (
          <button type="button" className="secondary" disabled={expired || busy !== null} onClick={() => void answer(false)}>
            {busy === "deny" ? "Denying…" : "Deny"}
          </button>
        )}
        {choices.approve && (
          <button type="button" className="approve" disabled={expired || busy !== null} onClick={approve}>
            {busy === "approve" ? (signed ? "Signing…" : "Approving…") : signed ? "Approve with this device" : "Approve"}
          </button>
        )}
        {choices.phone && <span className="phone"> Approve this on your phone</span>}
      </div>
      {signed && !compact && (
        <p className="help">Your approval is signed with this browser's device key, for exactly this action.</p>
      )}
      {error && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
    </article>
  );
}
