// A conversation's messages, resolved approvals and streamed replies, following the newest line.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { INLINE_IMAGE_TYPES, sizeText } from "./files";
import { useEnv, useModel } from "./hooks";
import { BoltIcon } from "./icons";
import { MessageText } from "./MessageText";
import type { AttachmentInfo, ConversationInfo, MessageInfo, ResolvedApproval } from "./model";
import {
  authorOf,
  chipBody,
  chipLine,
  chipState,
  chipOpens,
  clockTime,
  paneOf,
  resolvedText,
  showsChannel,
  trustBadge,
} from "./views";

const RELAY_TITLE = "Files need a direct connection to the machine";
// Within this distance of the bottom counts as at the bottom.
const AT_BOTTOM_PX = 80;

type Item = { at: number; message?: MessageInfo; resolved?: ResolvedApproval };

export function Transcript({ conversation }: { conversation: ConversationInfo }) {
  const { model } = useEnv();
  const state = useModel();
  const id = conversation.id;
  const messages = state.messages[id] ?? [];
  const history = state.history[id];
  const streams = Object.entries(state.streams).filter(([, s]) => s.conversation === id);
  const items: Item[] = [
    ...messages.map((m) => ({ at: m.ts, message: m })),
    ...state.resolved.filter((r) => r.conversation === id).map((r) => ({ at: r.at, resolved: r })),
  ].sort((a, b) => a.at - b.at);

  const scroller = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  const lastTop = useRef(0);
  const [showLatest, setShowLatest] = useState(false);

  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    const atBottom = el.scrollHeight - el.scrollTop - el.clientHeight <= AT_BOTTOM_PX;
    if (atBottom) following.current = true;
    else if (el.scrollTop < lastTop.current - 2) following.current = false;
    lastTop.current = el.scrollTop;
    setShowLatest(!following.current);
  };

  const toBottom = () => {
    const el = scroller.current;
    if (!el) return;
    el.scrollTop = el.scrollHeight;
    lastTop.current = el.scrollTop;
  };

  useLayoutEffect(() => {
    if (following.current) toBottom();
  });

  useEffect(() => {
    following.current = true;
    setShowLatest(false);
  }, [id]);

  const pane = paneOf(conversation);
  const working = conversation.state === "working";
  const empty = items.length === 0 && streams.length === 0 && history !== "loading";

  return (
    <div className="transcript-wrap">
      <div className="transcript" ref={scroller} onScroll={onScroll} aria-live="polite">
        {history === "loading" && items.length === 0 && (
          <div className="placeholder" aria-label="Loading">
            <span />
            <span />
            <span />
          </div>
        )}
        {history === "error" && (
          <p className="error">
            Could not load the earlier messages.{" "}
            <button type="button" className="link" onClick={() => void model.loadHistory(id, true)}>
              Try again
            </button>
          </p>
        )}
        {empty && history !== "error" && (
          <div className="empty">
            {pane !== null ? (
              <>
                <h3>Talk to pane {pane}</h3>
                <p>What you write here is typed into that pane. Your machine asks you first, unless the mode lets it through.</p>
              </>
            ) : (
              <>
                <h3>Say what you need</h3>
                <p>
                  Claude runs on your machine, in Ask mode: it asks before it changes anything, and you answer right here.
                </p>
              </>
            )}
            <p className="help">Type / for commands. Drop a file anywhere to attach it.</p>
          </div>
        )}
        {items.map((it) =>
          it.message ? (
            <Message key={it.message.id} m={it.message} />
          ) : (
            <ResolvedNotice key={`r.${(it.resolved as ResolvedApproval).id}`} r={it.resolved as ResolvedApproval} />
          ),
        )}
        {streams.map(([mid, s]) => (
          <div key={mid} className="message assistant streaming">
            <div className="meta">
              <strong>Claude</strong>
            </div>
            <MessageText text={s.text} />
            <span className="caret" aria-hidden="true" />
          </div>
        ))}
        {working && streams.length === 0 && <p className="working">Working…</p>}
      </div>
      {showLatest && (
        <button
          type="button"
          className="latest"
          onClick={() => {
            following.current = true;
            setShowLatest(false);
            toBottom();
          }}
        >
          Latest
        </button>
      )}
    </div>
  );
}

function ResolvedNotice({ r }: { r: ResolvedApproval }) {
  const { model } = useEnv();
  return (
    <div className={`notice resolved ${r.state}`}>
      <span>{resolvedText(r.state, r.summary, r.by)}</span>
      <button type="button" className="icon" aria-label="Dismiss" onClick={() => model.dismissResolved(r.id)}>
        ×
      </button>
    </div>
  );
}

function ToolChip({ m }: { m: MessageInfo }) {
  const state = chipState(m.text, m.outcome);
  const className = `tool-chip${m.outcome ? " " + m.outcome : ""}`;
  const line = (
    <>
      <BoltIcon /> <strong>{m.sender}</strong>{" "}
      {state.label && <span className="chip-state">{state.label}</span>}{" "}
      <span className="chip-text">{chipLine(state.text)}</span>
    </>
  );
  if (!chipOpens(state.text)) return <div className={className}>{line}</div>;
  return (
    <details className={className}>
      <summary>{line}</summary>
      <MessageText text={chipBody(state.text)} />
    </details>
  );
}

function Message({ m }: { m: MessageInfo }) {
  if (m.role === "tool") return <ToolChip m={m} />;
  if (m.role === "system") return <MessageText className="notice system" text={m.text} />;
  const badge = trustBadge(m.trust);
  return (
    <div className={`message ${m.role}${m.sender === "owner" ? " own" : ""}`}>
      <div className="meta">
        <strong>{authorOf(m)}</strong>
        {showsChannel(m.channel) && <span> via {m.channel}</span>}
        {badge && <span className="badge">{badge}</span>}
        <time dateTime={new Date(m.ts).toISOString()} title={new Date(m.ts).toLocaleString()}>
          {clockTime(m.ts)}
        </time>
      </div>
      <MessageText text={m.text} />
      {m.attachments && m.attachments.length > 0 && (
        <div className="files">
          {m.attachments.map((f) => (
            <Attachment key={f.id} file={f} />
          ))}
        </div>
      )}
    </div>
  );
}

function Attachment({ file }: { file: AttachmentInfo }) {
  const { model } = useEnv();
  const allowed = model.filesAllowed;
  const [src, setSrc] = useState<string | null>(null);
  const [imageError, setImageError] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const image = INLINE_IMAGE_TYPES.has(file.mime);
  useEffect(() => {
    if (!image || !allowed) return;
    let live = true;
    model.imageUrl(file).then(
      (url) => live && setSrc(url),
      () => live && setImageError(true),
    );
    return () => {
      live = false;
    };
  }, [model, file, image, allowed]);
  return (
    <div className="file" title={allowed ? undefined : RELAY_TITLE}>
      {image && allowed && src && <img src={src} alt={file.name} className="preview" />}
      {image && allowed && imageError && <span className="error">Could not load the image.</span>}
      <button
        type="button"
        className="file-chip"
        disabled={!allowed}
        onClick={() => model.download(file).then(() => setError(null), () => setError("Could not download."))}
      >
        {file.name} <span>{sizeText(file.size)}</span>
      </button>
      {error && <span className="error">{error}</span>}
    </div>
  );
}
