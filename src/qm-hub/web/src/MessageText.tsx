// Message text as page elements. Only what the reader in markdown.ts recognised becomes markup;
// everything else stays text, so raw HTML in a message is shown, never run.
import { type ReactNode, useEffect, useMemo, useRef, useState } from "react";
import { type Block, type Inline, parseBlocks, parseInline } from "./markdown";

export function MessageText({ text, className }: { text: string; className?: string }) {
  const blocks = useMemo(() => parseBlocks(text), [text]);
  return <div className={className ? `md ${className}` : "md"}>{renderBlocks(blocks, "b")}</div>;
}

export function renderBlocks(blocks: Block[], key: string): ReactNode[] {
  return blocks.map((b, i) => renderBlock(b, `${key}.${i}`));
}

// Links open in a new tab and tell the other site nothing about this page.
function External({ href, children }: { href: string; children: ReactNode }) {
  return (
    <a href={href} target="_blank" rel="noopener noreferrer" referrerPolicy="no-referrer">
      {children}
    </a>
  );
}

export function renderInline(nodes: Inline[], key: string): ReactNode[] {
  return nodes.map((n, i) => {
    const k = `${key}.${i}`;
    switch (n.t) {
      case "text":
        return n.s;
      case "br":
        return <br key={k} />;
      case "code":
        return <code key={k}>{n.s}</code>;
      case "link":
        return (
          <span key={k} className="md-link">
            <External href={n.href}>{renderInline(n.children, k)}</External>
            <span className="md-host"> ({n.host})</span>
          </span>
        );
      case "image":
        return (
          <External key={k} href={n.href}>
            Image: {n.label}
          </External>
        );
      case "url":
        return (
          <External key={k} href={n.href}>
            {n.label}
          </External>
        );
      case "em":
        return <em key={k}>{renderInline(n.children, k)}</em>;
      case "strong":
        return <strong key={k}>{renderInline(n.children, k)}</strong>;
      case "strongem":
        return (
          <strong key={k}>
            <em>{renderInline(n.children, k)}</em>
          </strong>
        );
      case "del":
        return <del key={k}>{renderInline(n.children, k)}</del>;
    }
  });
}

const inline = (text: string, key: string, depth = 0) => renderInline(parseInline(text, depth), key);

function renderBlock(b: Block, key: string): ReactNode {
  switch (b.kind) {
    case "p":
      return <p key={key}>{inline(b.text, key)}</p>;
    case "h": {
      // Message headings never outrank the page's own.
      const level = Math.min(b.level, 4);
      return (
        <p key={key} className={`md-h md-h${level}`} role="heading" aria-level={Math.min(b.level + 2, 6)}>
          {inline(b.text, key)}
        </p>
      );
    }
    case "code":
      return <CodeBlock key={key} lang={b.lang} text={b.text} open={b.open} />;
    case "hr":
      return <hr key={key} />;
    case "quote":
      return <blockquote key={key}>{renderBlocks(b.blocks, key)}</blockquote>;
    case "list": {
      const items = b.items.map((it, i) => (
        <li key={`${key}.${i}`}>
          {inline(it.text, `${key}.${i}`)}
          {renderBlocks(it.children, `${key}.${i}.c`)}
        </li>
      ));
      return b.ordered ? (
        <ol key={key} start={b.start}>
          {items}
        </ol>
      ) : (
        <ul key={key}>{items}</ul>
      );
    }
    case "table":
      return (
        <div key={key} className="md-table" role="region" aria-label="Table" tabIndex={0}>
          <table>
            <thead>
              <tr>
                {b.head.map((c, i) => (
                  <th key={i} style={b.align[i] ? { textAlign: b.align[i] as "left" } : undefined}>
                    {inline(c, `${key}.h${i}`, 1)}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {b.rows.map((row, r) => (
                <tr key={r}>
                  {row.map((c, i) => (
                    <td key={i} style={b.align[i] ? { textAlign: b.align[i] as "left" } : undefined}>
                      {inline(c, `${key}.${r}.${i}`, 1)}
                    </td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      );
  }
}

type CopyLabel = "Copy" | "Copied" | "Could not copy";

export function CodeBlock({ lang, text, open }: { lang: string; text: string; open: boolean }) {
  const [label, setLabel] = useState<CopyLabel>("Copy");
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  const copy = async () => {
    let next: CopyLabel = "Copied";
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      next = "Could not copy";
    }
    setLabel(next);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setLabel("Copy"), 1600);
  };
  return (
    <figure className="md-code">
      <figcaption>
        <span>{lang || "text"}</span>
        <button type="button" className="md-copy" onClick={() => void copy()}>
          {label}
        </button>
      </figcaption>
      <pre>
        <code>{text}</code>
        {open && (
          <span className="md-open" title="Still being written">
            ▍
          </span>
        )}
      </pre>
    </figure>
  );
}
