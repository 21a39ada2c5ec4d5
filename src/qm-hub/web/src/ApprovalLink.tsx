// The approval a chat's link opened: its card while it waits, else how it ended or that it is gone.
import { useEffect, useMemo, useSyncExternalStore } from "react";
import { ApprovalCard } from "./ApprovalCard";
import { ApprovalLinkLookup } from "./approvallink";
import { useEnv } from "./hooks";
import { resolvedText } from "./views";

export function ApprovalLink({ id, onClose }: { id: string | null; onClose: () => void }) {
  const { model } = useEnv();
  const lookup = useMemo(() => new ApprovalLinkLookup(model, id), [model, id]);
  useEffect(() => {
    lookup.start();
    return () => lookup.stop();
  }, [lookup]);
  const view = useSyncExternalStore(lookup.subscribe, lookup.getView);

  let title: string;
  let body: React.ReactNode;
  switch (view.kind) {
    case "waiting":
      title = "A question from the machine";
      body = <p className="note">Looking for the question…</p>;
      break;
    case "pending":
      title = "A question from the machine";
      body = <ApprovalCard approval={view.approval} />;
      break;
    case "ended":
      title = view.ending.state === "expired" ? "This question ran out" : "This question is answered";
      body = <p className="ending">{resolvedText(view.ending.state, view.ending.summary, view.ending.by)}</p>;
      break;
    case "gone":
      title = "This question is gone";
      body = (
        <p>The machine holds no question for this link: it was answered or ran out long ago, or the link is wrong.</p>
      );
      break;
  }
  return (
    <div className="dialog-backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div className="dialog approval-link" role="dialog" aria-modal="true" aria-labelledby="approval-link-title">
        <h2 id="approval-link-title">{title}</h2>
        {body}
        <div className="dialog-buttons">
          <button type="button" className="secondary" onClick={onClose}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}
