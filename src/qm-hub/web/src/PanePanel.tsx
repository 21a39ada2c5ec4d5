// A terminal pane, read only: its text is read every 1500 ms while the page is visible and the
// view is shown, and written into a terminal that follows its box and the page's theme.
import { useEffect, useRef, useState } from "react";
import { Terminal, type ITheme } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import "@xterm/xterm/css/xterm.css";
import { useEnv, useVisible } from "./hooks";
import { PANE_LINES, PANE_POLL_MS } from "./views";

function pageTheme(): ITheme {
  const css = getComputedStyle(document.documentElement);
  const v = (name: string, fallback: string) => css.getPropertyValue(name).trim() || fallback;
  const background = v("--term-bg", "#041010");
  const foreground = v("--fg", "#e4efee");
  return { background, foreground, cursor: background, selectionBackground: v("--teal", "#00a6ac") };
}

// Line breaks as the terminal wants them, without the trailing blanks of each line.
export function screenText(text: string): string {
  return text
    .replace(/\r\n?/g, "\n")
    .split("\n")
    .map((l) => l.replace(/\s+$/, ""))
    .join("\r\n")
    .replace(/(\r\n)+$/, "");
}

export default function PanePanel({ tab }: { tab: number }) {
  const { model } = useEnv();
  const visible = useVisible();
  const [shown, setShown] = useState(true);
  const [note, setNote] = useState<"reading" | "live" | "failed">("reading");
  const [error, setError] = useState<string | null>(null);
  const box = useRef<HTMLDivElement>(null);
  const term = useRef<Terminal | null>(null);
  const last = useRef<string | null>(null);

  useEffect(() => {
    const el = box.current;
    if (!el || !shown) return;
    const t = new Terminal({
      disableStdin: true,
      cursorBlink: false,
      scrollback: 2000,
      convertEol: true,
      fontSize: 12.5,
      lineHeight: 1.25,
      fontFamily: 'ui-monospace, "SFMono-Regular", "Cascadia Mono", "DejaVu Sans Mono", Menlo, Consolas, monospace',
      theme: pageTheme(),
    });
    const fit = new FitAddon();
    t.loadAddon(fit);
    t.open(el);
    const refit = () => {
      try {
        fit.fit();
      } catch {
        // Not laid out yet.
      }
    };
    refit();
    const observer = new ResizeObserver(refit);
    observer.observe(el);
    const scheme = matchMedia("(prefers-color-scheme: dark)");
    const retheme = () => (t.options.theme = pageTheme());
    scheme.addEventListener("change", retheme);
    term.current = t;
    if (last.current !== null) t.write(last.current);
    return () => {
      scheme.removeEventListener("change", retheme);
      observer.disconnect();
      term.current = null;
      t.dispose();
    };
  }, [shown]);

  useEffect(() => {
    if (!visible || !shown) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const read = async () => {
      try {
        const text = screenText(await model.readPane(tab, PANE_LINES));
        if (!live) return;
        setNote("live");
        setError(null);
        if (text !== last.current) {
          last.current = text;
          const t = term.current;
          if (t) {
            t.reset();
            t.write(text, () => t.scrollToBottom());
          }
        }
      } catch (e) {
        if (!live) return;
        setNote("failed");
        setError(e instanceof Error && e.message ? e.message : "Could not read the pane.");
      }
      if (live) timer = setTimeout(() => void read(), PANE_POLL_MS);
    };
    void read();
    return () => {
      live = false;
      if (timer !== null) clearTimeout(timer);
    };
  }, [model, tab, visible, shown]);

  const noteText = !visible
    ? "paused (tab hidden)"
    : note === "failed"
      ? "can't read"
      : note === "reading"
        ? "reading…"
        : "live · view only";
  return (
    <section className="pane-view" aria-label={`Pane ${tab}`}>
      <header>
        <strong>Pane {tab}</strong> <span className="note">{noteText}</span>
        <button type="button" className="link" onClick={() => setShown(!shown)}>
          {shown ? "Hide" : "Show"}
        </button>
      </header>
      {error && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
      {shown && <div className="pane" ref={box} />}
    </section>
  );
}
