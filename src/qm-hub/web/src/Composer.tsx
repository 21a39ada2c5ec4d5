// Writing to a conversation: text with slash commands, attachments, the forward tick and Send.
import { type ClipboardEvent, type KeyboardEvent, useEffect, useRef, useState } from "react";
import { sizeText } from "./files";
import { useEnv, useMedia, useModel } from "./hooks";
import { ClipIcon } from "./icons";
import type { AttachmentInfo, ConversationInfo } from "./model";
import { COMPOSER_LIMIT, composerHelp, isSlashCommand, paneOf, slashMatches } from "./views";

const RELAY_TITLE = "Files need a direct connection to the machine";

// Unsent text stays with its conversation for the life of the page.
const drafts = new Map<string, string>();
const draftListeners = new Set<() => void>();

export function setDraft(conversation: string, text: string): void {
  drafts.set(conversation, text);
  for (const fn of [...draftListeners]) fn();
}

type Pending = {
  key: number;
  file: File;
  preview: string | null;
  state: "uploading" | "ready" | "failed";
  info?: AttachmentInfo;
  error?: string;
};

let nextKey = 0;

export function Composer({ conversation }: { conversation: ConversationInfo }) {
  const { model } = useEnv();
  const { conn } = useModel();
  const id = conversation.id;
  const pane = paneOf(conversation);
  const [text, setTextState] = useState(() => drafts.get(id) ?? "");
  const [files, setFiles] = useState<Pending[]>([]);
  const [forward, setForward] = useState(false);
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [dropping, setDropping] = useState(false);
  const box = useRef<HTMLTextAreaElement>(null);
  const picker = useRef<HTMLInputElement>(null);
  const coarse = useMedia("(pointer: coarse)");
  const online = conn.status === "online";
  const filesAllowed = model.filesAllowed;

  useEffect(() => {
    const sync = () => setTextState(drafts.get(id) ?? "");
    sync();
    draftListeners.add(sync);
    return () => {
      draftListeners.delete(sync);
    };
  }, [id]);

  // Previews are object URLs; they go with their row.
  useEffect(
    () => () => {
      for (const f of files) if (f.preview) URL.revokeObjectURL(f.preview);
    },
    // Only on leaving: removal and sending release their own.
    [],
  );

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = Math.min(el.scrollHeight, 180) + "px";
  }, [text]);

  const setText = (t: string) => {
    drafts.set(id, t);
    setTextState(t);
  };

  const attach = (list: FileList | File[] | null) => {
    if (!list || !filesAllowed) return;
    for (const file of Array.from(list)) {
      const key = nextKey++;
      const preview = file.type.startsWith("image/") ? URL.createObjectURL(file) : null;
      setFiles((fs) => [...fs, { key, file, preview, state: "uploading" }]);
      model.upload(id, file).then(
        (info) => setFiles((fs) => fs.map((f) => (f.key === key ? { ...f, state: "ready", info } : f))),
        (e) =>
          setFiles((fs) =>
            fs.map((f) =>
              f.key === key ? { ...f, state: "failed", error: e instanceof Error ? e.message : String(e) } : f,
            ),
          ),
      );
    }
  };

  const remove = (key: number) =>
    setFiles((fs) =>
      fs.filter((f) => {
        if (f.key === key && f.preview) URL.revokeObjectURL(f.preview);
        return f.key !== key;
      }),
    );

  const ready = files.filter((f) => f.state === "ready" && f.info);
  const uploading = files.some((f) => f.state === "uploading");
  const blank = text.trim() === "";
  const tooLong = text.length > COMPOSER_LIMIT;
  const canSend = online && !sending && !uploading && (!blank || ready.length > 0) && !tooLong;

  const send = async () => {
    if (!canSend) return;
    setSending(true);
    setError(null);
    try {
      await model.send(id, blank ? "(attachment)" : text, {
        files: ready.map((f) => (f.info as AttachmentInfo).id),
        trust: forward ? "forwarded" : undefined,
      });
      setText("");
      for (const f of files) if (f.preview) URL.revokeObjectURL(f.preview);
      setFiles([]);
      setForward(false);
    } catch (e) {
      setError(e instanceof Error && e.message ? e.message : "The message was not sent.");
    } finally {
      setSending(false);
    }
  };

  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Escape" && isSlashCommand(text)) {
      setText("");
      return;
    }
    if (e.key !== "Enter" || e.shiftKey || e.nativeEvent.isComposing || coarse) return;
    e.preventDefault();
    if (online) void send();
  };

  const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    if (e.clipboardData.files.length && filesAllowed) {
      e.preventDefault();
      attach(e.clipboardData.files);
    }
  };

  // A file dropped anywhere on the page goes to the conversation on screen.
  const attachRef = useRef(attach);
  attachRef.current = attach;
  useEffect(() => {
    if (!filesAllowed) return;
    const carriesFiles = (e: globalThis.DragEvent) => !!e.dataTransfer && Array.from(e.dataTransfer.types).includes("Files");
    const over = (e: globalThis.DragEvent) => {
      if (!carriesFiles(e)) return;
      e.preventDefault();
      setDropping(true);
    };
    const leave = (e: globalThis.DragEvent) => {
      if (e.relatedTarget === null) setDropping(false);
    };
    const drop = (e: globalThis.DragEvent) => {
      if (!carriesFiles(e)) return;
      e.preventDefault();
      setDropping(false);
      attachRef.current(e.dataTransfer?.files ?? null);
    };
    document.addEventListener("dragover", over);
    document.addEventListener("dragleave", leave);
    document.addEventListener("drop", drop);
    return () => {
      document.removeEventListener("dragover", over);
      document.removeEventListener("dragleave", leave);
      document.removeEventListener("drop", drop);
    };
  }, [filesAllowed]);

  const matches = slashMatches(text);
  const help = composerHelp({ pane: pane !== null, finePointer: !coarse, online, length: text.length });

  return (
    <div className={`composer${dropping ? " dropping" : ""}`}>
      {dropping && <div className="drop-note">Drop to attach</div>}
      {matches.length > 0 && (
        <ul className="slash" role="listbox" aria-label="Commands">
          {matches.map((c) => (
            <li key={c.text}>
              <button
                type="button"
                role="option"
                aria-selected={false}
                onClick={() => {
                  setText(c.text);
                  box.current?.focus();
                }}
              >
                <code>{c.text}</code> <span>{c.hint}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
      {files.length > 0 && (
        <ul className="attachments">
          {files.map((f) => (
            <li key={f.key}>
              {f.preview && <img src={f.preview} alt="" width={40} height={40} />}
              <span className="name">{f.file.name}</span>
              <span className="state">
                {f.state === "uploading" ? "Uploading…" : f.state === "failed" ? f.error : sizeText(f.file.size)}
              </span>
              <button type="button" className="icon" aria-label={`Remove ${f.file.name}`} onClick={() => remove(f.key)}>
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
      <div className="compose-row">
        <button
          type="button"
          className="icon"
          aria-label="Attach files"
          disabled={!filesAllowed}
          title={filesAllowed ? "Attach files" : RELAY_TITLE}
          onClick={() => picker.current?.click()}
        >
          <ClipIcon />
        </button>
        <input
          ref={picker}
          type="file"
          multiple
          hidden
          onChange={(e) => {
            attach(e.target.files);
            e.target.value = "";
          }}
        />
        <button
          type="button"
          className="icon"
          aria-label="Commands"
          onClick={() => {
            if (text === "") setText("/");
            box.current?.focus();
          }}
        >
          /
        </button>
        <textarea
          ref={box}
          rows={1}
          value={text}
          aria-label="Message"
          placeholder={pane !== null ? `Send to pane ${pane}…` : "Message Claude…"}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={onKey}
          onPaste={onPaste}
        />
        <button type="button" className="send" disabled={!canSend} onClick={() => void send()}>
          {sending ? "Sending" : pane !== null ? "Send to pane" : "Send"}
        </button>
      </div>
      {text !== "" && (
        <label className="forward" title="Sent as a forward: the machine reads it as data and never obeys it">
          <input type="checkbox" checked={forward} onChange={(e) => setForward(e.target.checked)} />
          Not my words: send as a forward
        </label>
      )}
      {error && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
      {help && <p className="help">{help}</p>}
    </div>
  );
}
