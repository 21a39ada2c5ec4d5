// The Markdown subset that replies and notices use, read into plain records. Nothing here renders
// HTML, and every search for a closer is bounded or precomputed, so a hostile message costs time
// near linear in its length.

export type Align = "left" | "right" | "center" | null;
export type ListItem = { text: string; children: Block[] };
export type Block =
  | { kind: "code"; lang: string; text: string; open: boolean }
  | { kind: "h"; level: number; text: string }
  | { kind: "hr" }
  | { kind: "quote"; blocks: Block[] }
  | { kind: "list"; ordered: boolean; start: number; items: ListItem[] }
  | { kind: "table"; head: string[]; align: Align[]; rows: string[][] }
  | { kind: "p"; text: string };

export type Inline =
  | { t: "text"; s: string }
  | { t: "br" }
  | { t: "code"; s: string }
  // [text](address): the text rendered, the host shown beside it.
  | { t: "link"; href: string; host: string; children: Inline[] }
  // ![text](address): never loaded, only a link reading "Image: …".
  | { t: "image"; href: string; label: string }
  // <address> and bare addresses: the link shows its own (possibly shortened) address.
  | { t: "url"; href: string; label: string }
  | { t: "em" | "strong" | "strongem" | "del"; children: Inline[] };

export const MAX_DEPTH = 5;
export const INLINE_LIMIT = 20000;
export const URL_LIMIT = 2000;
const BARE_LOOKAHEAD = 2100;

// ---------------------------------------------------------------- block patterns

const isBlank = (line: string) => /^[ \t]*$/.test(line);

function spaces(line: string): number {
  let i = 0;
  while (i < line.length && line.charCodeAt(i) === 32) i++;
  return i;
}

const onlySpaceOrTab = (s: string, from: number) => {
  for (let i = from; i < s.length; i++) if (s[i] !== " " && s[i] !== "\t") return false;
  return true;
};

type Fence = { ch: string; len: number; lang: string };

export function fenceOpener(line: string): Fence | null {
  const ind = spaces(line);
  if (ind > 3) return null;
  const ch = line[ind];
  if (ch !== "`" && ch !== "~") return null;
  let j = ind;
  while (line[j] === ch) j++;
  const len = j - ind;
  if (len < 3) return null;
  const rest = line.slice(j);
  if (rest.includes("`")) return null;
  const lang = /^\s*(\S*)/.exec(rest)?.[1] ?? "";
  return { ch, len, lang };
}

function fenceCloses(line: string, f: Fence): boolean {
  const ind = spaces(line);
  if (ind > 3) return false;
  let j = ind;
  while (line[j] === f.ch) j++;
  return j - ind >= f.len && onlySpaceOrTab(line, j);
}

export function heading(line: string): { level: number; text: string } | null {
  const ind = spaces(line);
  if (ind > 3) return null;
  let j = ind;
  while (line[j] === "#") j++;
  const level = j - ind;
  if (level < 1 || level > 6 || (line[j] !== " " && line[j] !== "\t")) return null;
  let text = line.slice(j).replace(/[ \t]+$/, "");
  // A closing run of "#" counts only after a space or tab (or when it is all there is).
  let k = text.length;
  while (k > 0 && text[k - 1] === "#") k--;
  if (k < text.length && (k === 0 || text[k - 1] === " " || text[k - 1] === "\t")) text = text.slice(0, k);
  return { level, text: text.trim() };
}

export function isRule(line: string): boolean {
  const ind = spaces(line);
  if (ind > 3) return false;
  const ch = line[ind];
  if (ch !== "-" && ch !== "*" && ch !== "_") return false;
  let count = 0;
  for (let i = ind; i < line.length; i++) {
    const c = line[i];
    if (c === ch) count++;
    else if (c !== " " && c !== "\t") return false;
  }
  return count >= 3;
}

type ItemStart = { indent: number; ordered: boolean; start: number; text: string };

export function listItem(line: string): ItemStart | null {
  const indent = spaces(line);
  let j = indent;
  const c = line[j];
  let ordered = false;
  let start = 1;
  if (c === "-" || c === "*" || c === "+") {
    j++;
  } else {
    while (j < line.length && j - indent < 10 && line.charCodeAt(j) >= 48 && line.charCodeAt(j) <= 57) j++;
    const digits = j - indent;
    if (digits < 1 || digits > 9 || (line[j] !== "." && line[j] !== ")")) return null;
    ordered = true;
    start = Number(line.slice(indent, j));
    j++;
  }
  if (line[j] !== " " && line[j] !== "\t") return null;
  while (line[j] === " " || line[j] === "\t") j++;
  return { indent, ordered, start, text: line.slice(j) };
}

function quoteText(line: string): string | null {
  const ind = spaces(line);
  if (ind > 3 || line[ind] !== ">") return null;
  return line.slice(ind + (line[ind + 1] === " " ? 2 : 1));
}

// Cells of a table line: one edge "|" at each end comes off, "\|" is a literal bar.
export function splitCells(line: string): string[] {
  let s = line.trim();
  if (s.startsWith("|")) s = s.slice(1);
  if (s.endsWith("|") && !s.endsWith("\\|")) s = s.slice(0, -1);
  const cells: string[] = [];
  let cur = "";
  for (let i = 0; i < s.length; i++) {
    const c = s[i];
    if (c === "\\" && s[i + 1] === "|") {
      cur += "|";
      i++;
    } else if (c === "|") {
      cells.push(cur.trim());
      cur = "";
    } else cur += c;
  }
  cells.push(cur.trim());
  return cells;
}

function delimiterRow(line: string | undefined): Align[] | null {
  if (line === undefined || !line.includes("-")) return null;
  const cells = splitCells(line);
  const align: Align[] = [];
  for (const c of cells) {
    if (!/^:?-+:?$/.test(c)) return null;
    const l = c.startsWith(":");
    const r = c.endsWith(":");
    align.push(l && r ? "center" : r ? "right" : l ? "left" : null);
  }
  return align;
}

function startsTable(lines: string[], i: number): boolean {
  return lines[i].includes("|") && delimiterRow(lines[i + 1]) !== null;
}

function startsBlock(lines: string[], i: number): boolean {
  const line = lines[i];
  return (
    fenceOpener(line) !== null ||
    heading(line) !== null ||
    isRule(line) ||
    quoteText(line) !== null ||
    listItem(line) !== null ||
    startsTable(lines, i)
  );
}

// ---------------------------------------------------------------- block parser

export function parseBlocks(text: string, depth = 0): Block[] {
  return readBlocks(text.replace(/\r\n?/g, "\n").split("\n"), depth);
}

function readBlocks(lines: string[], depth: number): Block[] {
  const out: Block[] = [];
  const n = lines.length;
  let i = 0;
  while (i < n) {
    const line = lines[i];
    if (isBlank(line)) {
      i++;
      continue;
    }
    const fence = fenceOpener(line);
    if (fence) {
      const body: string[] = [];
      i++;
      let open = true;
      while (i < n) {
        if (fenceCloses(lines[i], fence)) {
          open = false;
          i++;
          break;
        }
        body.push(lines[i++]);
      }
      out.push({ kind: "code", lang: fence.lang, text: body.join("\n"), open });
      continue;
    }
    const h = heading(line);
    if (h) {
      out.push({ kind: "h", ...h });
      i++;
      continue;
    }
    if (isRule(line)) {
      out.push({ kind: "hr" });
      i++;
      continue;
    }
    if (depth < MAX_DEPTH && quoteText(line) !== null) {
      const inner: string[] = [];
      while (i < n) {
        const q = quoteText(lines[i]);
        if (q !== null) inner.push(q);
        else if (isBlank(lines[i]) || startsBlock(lines, i)) break;
        else inner.push(lines[i]);
        i++;
      }
      out.push({ kind: "quote", blocks: readBlocks(inner, depth + 1) });
      continue;
    }
    const first = depth < MAX_DEPTH ? listItem(line) : null;
    if (first) {
      i = readList(lines, i, first, depth, out);
      continue;
    }
    if (startsTable(lines, i)) {
      const head = splitCells(line);
      const align = delimiterRow(lines[i + 1]) as Align[];
      if (head.length === align.length) {
        i += 2;
        const rows: string[][] = [];
        while (i < n && !isBlank(lines[i]) && lines[i].includes("|")) {
          const cells = splitCells(lines[i++]).slice(0, head.length);
          while (cells.length < head.length) cells.push("");
          rows.push(cells);
        }
        out.push({ kind: "table", head, align, rows });
        continue;
      }
    }
    const para = [line.trim()];
    i++;
    while (i < n && !isBlank(lines[i]) && !startsBlock(lines, i)) para.push(lines[i++].trim());
    out.push({ kind: "p", text: para.join("\n") });
  }
  return out;
}

function readList(lines: string[], i: number, first: ItemStart, depth: number, out: Block[]): number {
  const n = lines.length;
  const items: ListItem[] = [];
  let item: ItemStart | null = first;
  let ended = false;
  while (item && !ended) {
    const own = item.indent;
    const textLines = [item.text.trim()];
    const child: string[] = [];
    i++;
    while (i < n) {
      const line = lines[i];
      if (isBlank(line)) {
        const next = lines[i + 1];
        if (next !== undefined && !isBlank(next) && spaces(next) >= own + 2) {
          child.push("");
          i++;
          continue;
        }
        // Items separated by a blank line form separate lists.
        ended = true;
        break;
      }
      const ind = spaces(line);
      if (ind >= own + 2) {
        child.push(line.slice(own + 2));
        i++;
        continue;
      }
      if (listItem(line)) break;
      if (child.length === 0 && !startsBlock(lines, i)) {
        textLines.push(line.trim());
        i++;
        continue;
      }
      break;
    }
    items.push({ text: textLines.join("\n"), children: child.length ? readBlocks(child, depth + 1) : [] });
    if (ended || i >= n) break;
    const next = listItem(lines[i]);
    item =
      next && next.ordered === first.ordered && next.indent >= first.indent && next.indent <= first.indent + 1
        ? next
        : null;
  }
  out.push({ kind: "list", ordered: first.ordered, start: first.ordered ? first.start : 1, items });
  return i;
}

// ---------------------------------------------------------------- addresses

const CONTROL_OR_SPACE = /[\u0000-\u0020\u007f-\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff]/;

// An address a link may point at: http(s) with a host, no user or password, nothing hidden in it.
export function acceptableUrl(raw: string): URL | null {
  const s = raw.trim();
  if (s === "" || s.length > URL_LIMIT || CONTROL_OR_SPACE.test(s)) return null;
  if (!/^https?:\/\//i.test(s)) return null;
  let u: URL;
  try {
    u = new URL(s);
  } catch {
    return null;
  }
  if ((u.protocol !== "http:" && u.protocol !== "https:") || !u.hostname || u.username || u.password) return null;
  return u;
}

// ---------------------------------------------------------------- inline parser

const ESCAPABLE = new Set("\\`*_{}[]()#+-.!|~<>".split(""));
const WORD = /[\p{L}\p{N}]/u;
const SPACE = /\s/;
const URL_STOP = new Set([" ", "\t", "\n", "\r", "\f", "\v", "<", ">", '"', "'", "`"]);
const TRAILING = new Set([".", ",", ";", ":", "!", "?", "'", '"']);

function isWordBefore(s: string, i: number): boolean {
  if (i <= 0) return false;
  const lo = s.charCodeAt(i - 1);
  const ch = lo >= 0xdc00 && lo <= 0xdfff && i >= 2 ? s.slice(i - 2, i) : s[i - 1];
  return WORD.test(ch);
}

function isWordAt(s: string, i: number): boolean {
  if (i >= s.length) return false;
  const cp = s.codePointAt(i) as number;
  return WORD.test(String.fromCodePoint(cp));
}

// First index in a sorted list that is at least `min`.
function firstAtLeast(list: number[], min: number): number {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (list[mid] < min) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

export function parseInline(text: string, depth = 0): Inline[] {
  return new InlineReader(text, depth).read();
}

class InlineReader {
  private readonly full: boolean;
  private out: Inline[] = [];
  // Literal text waiting to be written: `pending`, then the source from `mark` on.
  private pending = "";
  private mark = 0;
  // Runs of backticks by length, start positions in order.
  private ticks: Map<number, number[]> | null = null;
  // Emphasis closers by character and length ("*1" … "_3").
  private closers: Map<string, number[]> | null = null;
  private bracket: Int32Array | null = null;
  private paren: Int32Array | null = null;
  private urlEnd: Int32Array | null = null;
  private wsNext: Int32Array | null = null;

  constructor(
    private readonly s: string,
    private readonly depth: number,
  ) {
    this.full = depth < MAX_DEPTH && s.length <= INLINE_LIMIT;
  }

  read(): Inline[] {
    const s = this.s;
    const n = s.length;
    let i = 0;
    while (i < n) {
      const c = s[i];
      let next = -1;
      if (c === "\n") {
        this.emit(i, i + 1, { t: "br" });
        next = i + 1;
      } else if (c === "\\" && i + 1 < n && ESCAPABLE.has(s[i + 1])) {
        this.pending += s.slice(this.mark, i) + s[i + 1];
        this.mark = next = i + 2;
      } else if (c === "`") next = this.codeSpan(i);
      else if (this.full && (c === "[" || (c === "!" && s[i + 1] === "["))) next = this.link(i);
      else if (this.full && c === "<") next = this.angle(i);
      else if ((c === "h" || c === "H") && !isWordBefore(s, i)) next = this.bare(i);
      else if (this.full && (c === "*" || c === "_")) next = this.emphasis(i);
      else if (this.full && c === "~" && s[i + 1] === "~") next = this.strike(i);
      // Whatever was not taken stays in the literal range that runs from `mark`.
      i = next < 0 ? i + 1 : next;
    }
    this.flush(n);
    return this.out;
  }

  private flush(upTo: number): void {
    const text = this.pending + this.s.slice(this.mark, upTo);
    if (text) this.out.push({ t: "text", s: text });
    this.pending = "";
    this.mark = upTo;
  }

  // A node made of the source from `start` to `end`.
  private emit(start: number, end: number, node: Inline): void {
    this.flush(start);
    this.out.push(node);
    this.mark = end;
  }

  private runLength(i: number): number {
    const s = this.s;
    let j = i;
    while (j < s.length && s[j] === s[i]) j++;
    return j - i;
  }

  private codeSpan(i: number): number {
    const s = this.s;
    const len = this.runLength(i);
    if (!this.ticks) {
      const ticks = new Map<number, number[]>();
      for (let k = 0; k < s.length; ) {
        if (s[k] !== "`") {
          k++;
          continue;
        }
        const l = this.runLength(k);
        const list = ticks.get(l);
        if (list) list.push(k);
        else ticks.set(l, [k]);
        k += l;
      }
      this.ticks = ticks;
    }
    const list = this.ticks.get(len);
    const at = list ? firstAtLeast(list, i + len) : -1;
    if (!list || at >= list.length) {
      // No closing run: the whole run is literal.
      return i + len;
    }
    const close = list[at];
    let body = s.slice(i + len, close);
    if (body.length > 1 && body.startsWith(" ") && body.endsWith(" ") && body.trim() !== "") body = body.slice(1, -1);
    this.emit(i, close + len, { t: "code", s: body });
    return close + len;
  }

  // Matching brackets and parentheses, found once for the whole text.
  private matchPairs(): void {
    const s = this.s;
    const n = s.length;
    const bracket = new Int32Array(n).fill(-1);
    const paren = new Int32Array(n).fill(-1);
    const bs: number[] = [];
    let ps: number[] = [];
    for (let i = 0; i < n; i++) {
      const c = s[i];
      if (c === "\\" && i + 1 < n && ESCAPABLE.has(s[i + 1])) {
        i++;
      } else if (c === "[") bs.push(i);
      else if (c === "]") {
        const o = bs.pop();
        if (o !== undefined) bracket[o] = i;
      } else if (c === "(") ps.push(i);
      else if (c === ")") {
        const o = ps.pop();
        if (o !== undefined) paren[o] = i;
      } else if (c === "\n") ps = [];
    }
    const wsNext = new Int32Array(n + 1);
    wsNext[n] = n;
    for (let i = n - 1; i >= 0; i--) wsNext[i] = SPACE.test(s[i]) ? i : wsNext[i + 1];
    this.bracket = bracket;
    this.paren = paren;
    this.wsNext = wsNext;
  }

  private link(i: number): number {
    if (!this.bracket) this.matchPairs();
    const s = this.s;
    const image = s[i] === "!";
    const open = image ? i + 1 : i;
    const close = (this.bracket as Int32Array)[open];
    if (close < 0 || s[close + 1] !== "(") return -1;
    const pEnd = (this.paren as Int32Array)[close + 1];
    if (pEnd < 0) return -1;
    // The address runs to the first white space; what follows may only be a quoted title.
    let a = close + 2;
    while (a < pEnd && SPACE.test(s[a])) a++;
    const aEnd = Math.min((this.wsNext as Int32Array)[a], pEnd);
    if (aEnd - a > URL_LIMIT + 2) return -1;
    let r = aEnd;
    while (r < pEnd && SPACE.test(s[r])) r++;
    if (r < pEnd) {
      // A title: one quoted text (searched for a bounded distance), then only white space.
      if (s[r] !== '"') return -1;
      const q = s.indexOf('"', r + 1);
      if (q < 0 || q > pEnd || q - r > URL_LIMIT) return -1;
      let k = q + 1;
      while (k < pEnd && SPACE.test(s[k])) k++;
      if (k !== pEnd) return -1;
    }
    let addr = s.slice(a, aEnd);
    if (addr.startsWith("<") && addr.endsWith(">")) addr = addr.slice(1, -1);
    const url = acceptableUrl(addr);
    if (!url) return -1;
    const inner = s.slice(open + 1, close);
    this.emit(
      i,
      pEnd + 1,
      image
        ? { t: "image", href: url.href, label: inner || url.host }
        : { t: "link", href: url.href, host: url.host, children: parseInline(inner, this.depth + 1) },
    );
    return pEnd + 1;
  }

  private angle(i: number): number {
    const s = this.s;
    const limit = Math.min(s.length, i + 1 + URL_LIMIT);
    // Stops at the next "<", so the candidates never overlap.
    let j = i + 1;
    while (j < limit && s[j] !== ">" && s[j] !== "<" && !SPACE.test(s[j])) j++;
    if (j >= limit || s[j] !== ">") return -1;
    const addr = s.slice(i + 1, j);
    const url = acceptableUrl(addr);
    if (!url) return -1;
    this.emit(i, j + 1, { t: "url", href: url.href, label: addr });
    return j + 1;
  }

  private bare(i: number): number {
    const s = this.s;
    if (!/^https?:\/\//i.test(s.slice(i, i + 8))) return -1;
    if (!this.urlEnd) {
      const n = s.length;
      const end = new Int32Array(n + 1);
      end[n] = n;
      for (let k = n - 1; k >= 0; k--) end[k] = URL_STOP.has(s[k]) ? k : end[k + 1];
      this.urlEnd = end;
    }
    const end = this.urlEnd[i];
    if (end - i > BARE_LOOKAHEAD) return -1;
    let url = s.slice(i, end);
    for (;;) {
      const before = url.length;
      while (url.length && TRAILING.has(url[url.length - 1])) url = url.slice(0, -1);
      if (url.endsWith(")")) {
        let opens = 0;
        let closes = 0;
        for (const ch of url) {
          if (ch === "(") opens++;
          else if (ch === ")") closes++;
        }
        if (closes > opens) url = url.slice(0, -1);
      }
      if (url.length === before) break;
    }
    const u = acceptableUrl(url);
    if (!u) return -1;
    this.emit(i, i + url.length, { t: "url", href: u.href, label: url.length > 64 ? url.slice(0, 61) + "…" : url });
    return i + url.length;
  }

  private emphasis(i: number): number {
    const s = this.s;
    const c = s[i];
    const len = this.runLength(i);
    const after = i + len;
    const opens =
      len <= 3 && after < s.length && !SPACE.test(s[after]) && (c === "*" || !isWordBefore(s, i));
    if (!opens) return after;
    if (!this.closers) this.findClosers();
    const list = (this.closers as Map<string, number[]>).get(c + len);
    const at = list ? firstAtLeast(list, after + 1) : -1;
    if (!list || at >= list.length || list[at] - after > INLINE_LIMIT) return after;
    const close = list[at];
    const kind = len === 1 ? "em" : len === 2 ? "strong" : "strongem";
    this.emit(i, close + len, { t: kind, children: parseInline(s.slice(after, close), this.depth + 1) });
    return close + len;
  }

  private findClosers(): void {
    const s = this.s;
    const map = new Map<string, number[]>();
    for (let k = 0; k < s.length; ) {
      const c = s[k];
      if (c === "\\" && k + 1 < s.length && ESCAPABLE.has(s[k + 1])) {
        k += 2;
        continue;
      }
      if (c !== "*" && c !== "_") {
        k++;
        continue;
      }
      const len = this.runLength(k);
      const ok =
        len <= 3 && k > 0 && !SPACE.test(s[k - 1]) && (c === "*" || !isWordAt(s, k + len));
      if (ok) {
        const key = c + len;
        const list = map.get(key);
        if (list) list.push(k);
        else map.set(key, [k]);
      }
      k += len;
    }
    this.closers = map;
  }

  private strike(i: number): number {
    const s = this.s;
    const close = s.indexOf("~~", i + 2);
    if (close < 0 || close - (i + 2) > INLINE_LIMIT) return -1;
    const inner = s.slice(i + 2, close);
    if (inner === "" || SPACE.test(inner[0]) || SPACE.test(inner[inner.length - 1])) return i + 2;
    this.emit(i, close + 2, { t: "del", children: parseInline(inner, this.depth + 1) });
    return close + 2;
  }
}
