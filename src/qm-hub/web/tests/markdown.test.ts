import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, test } from "vitest";
import { type Block, type Inline, parseBlocks, parseInline } from "../src/markdown";
import { MessageText } from "../src/MessageText";

const html = (text: string) => renderToStaticMarkup(createElement(MessageText, { text }));

// Inline nodes as a compact text: emphasis as <em>…</em>, links as [text](href), the rest literal.
function flat(nodes: Inline[]): string {
  return nodes
    .map((n) => {
      switch (n.t) {
        case "text":
          return n.s;
        case "br":
          return "<br>";
        case "code":
          return `<code>${n.s}</code>`;
        case "link":
          return `<a ${n.href}>${flat(n.children)}</a>`;
        case "image":
          return `<a ${n.href}>Image: ${n.label}</a>`;
        case "url":
          return `<a ${n.href}>${n.label}</a>`;
        default:
          return `<${n.t}>${flat(n.children)}</${n.t}>`;
      }
    })
    .join("");
}
const inl = (s: string, depth = 0) => flat(parseInline(s, depth));

describe("inline", () => {
  test.each([
    ["snake_case_name stays", "snake_case_name stays"],
    ["a *word* here", "a <em>word</em> here"],
    ["**strong** and ***both***", "<strong>strong</strong> and <strongem>both</strongem>"],
    ["_under_ but not_in_words", "<em>under</em> but not_in_words"],
    ["** x**", "** x**"],
    ["* not * emphasis", "* not * emphasis"],
    ["****four****", "****four****"],
    ["~~gone~~ and ~~ spaced~~", "<del>gone</del> and ~~ spaced~~"],
    ["~~~~", "~~~~"],
    ["\\*not\\* \\[x\\] \\\\ \\q", "*not* [x] \\ \\q"],
    ["`a*b*c` then *d*", "<code>a*b*c</code> then <em>d</em>"],
    ["`` a ` b `` and ` `", "<code>a ` b</code> and <code> </code>"],
    ["```unclosed `` x", "```unclosed `` x"],
    ["line\nbreak", "line<br>break"],
    ["[text *em*](https://example.org/a)", "<a https://example.org/a>text <em>em</em></a>"],
    ['[t](<https://e.org/x> "title")', "<a https://e.org/x>t</a>"],
    ["[t](https://e.org/a_(b))", "<a https://e.org/a_(b)>t</a>"],
    ["[x](javascript:alert(1))", "[x](javascript:alert(1))"],
    ["[x](http://user:pw@e.org/)", "[x](http://user:pw@e.org/)"],
    ["[x](ftp://e.org/)", "[x](ftp://e.org/)"],
    // Not a link as a whole; the address inside is still a bare link.
    ["[x](https://e.org/a b)", "[x](<a https://e.org/a>https://e.org/a</a> b)"],
    ["[x](<ftp://e.org/>\n)", "[x](<ftp://e.org/><br>)"],
    ["![cat](http://e.org/c.png)", "<a http://e.org/c.png>Image: cat</a>"],
    ["![](http://e.org/c.png)", "<a http://e.org/c.png>Image: e.org</a>"],
    ["<https://e.org/x>", "<a https://e.org/x>https://e.org/x</a>"],
    ["<javascript:alert(1)> <b>", "<javascript:alert(1)> <b>"],
    ["see https://e.org/x.", "see <a https://e.org/x>https://e.org/x</a>."],
    ["(see https://e.org/x)", "(see <a https://e.org/x>https://e.org/x</a>)"],
    ["https://e.org/w_(a)), ok", "<a https://e.org/w_(a)>https://e.org/w_(a)</a>), ok"],
    ["Https://e.org/ ok", "<a https://e.org/>Https://e.org/</a> ok"],
    ["xhttps://e.org/ stays", "xhttps://e.org/ stays"],
    ["http://user:pw@e.org/ stays", "http://user:pw@e.org/ stays"],
    [
      "https://e.org/" + "a".repeat(70),
      `<a https://e.org/${"a".repeat(70)}>https://e.org/${"a".repeat(47)}…</a>`,
    ],
  ])("%j", (input, want) => {
    expect(inl(input)).toBe(want);
  });

  test("links and emphasis stop at depth 5 and past 20,000 characters; code spans and bare links do not", () => {
    expect(inl("*a* [b](https://e.org/)", 5)).toBe("*a* [b](<a https://e.org/>https://e.org/</a>)");
    expect(inl("`c` https://e.org/", 5)).toBe("<code>c</code> <a https://e.org/>https://e.org/</a>");
    const long = "*a* " + "x".repeat(20000);
    expect(inl(long).startsWith("*a* ")).toBe(true);
    expect(inl(long.slice(0, 20000))).toMatch(/^<em>a<\/em> /);
    expect(inl("`c` https://e.org/ " + "x".repeat(20000))).toMatch(/^<code>c<\/code> <a https:\/\/e.org\/>/);
  });

  test("addresses over 2000 characters are not links", () => {
    const ok = "https://e.org/" + "a".repeat(2000 - 14);
    const over = ok + "a";
    expect(inl(`[x](${ok})`)).toBe(`<a ${ok}>x</a>`);
    expect(inl(`[x](${over})`)).toBe(`[x](${over})`);
    expect(inl(`<${over}>`)).toBe(`<${over}>`);
    expect(inl(over)).toBe(over);
  });
});

describe("blocks", () => {
  const cases: [string, string, Block[]][] = [
    [
      "a reply that ends inside a fence",
      "Here:\n```ts\nconst a = 1;\n\nlet b",
      [
        { kind: "p", text: "Here:" },
        { kind: "code", lang: "ts", text: "const a = 1;\n\nlet b", open: true },
      ],
    ],
    [
      "a fence closes only with as many of its own character",
      "~~~~\n```\n~~~\n  ~~~~~  \nafter",
      [
        { kind: "code", lang: "", text: "```\n~~~", open: false },
        { kind: "p", text: "after" },
      ],
    ],
    ["backticks in the info text make no fence", "```a`b```", [{ kind: "p", text: "```a`b```" }]],
    [
      "headings, closing hashes and rules",
      "# One #\n###### six ###\n####### seven\n#no\n- - -\n***\n__ _",
      [
        { kind: "h", level: 1, text: "One" },
        { kind: "h", level: 6, text: "six" },
        { kind: "p", text: "####### seven\n#no" },
        { kind: "hr" },
        { kind: "hr" },
        { kind: "hr" },
      ],
    ],
    [
      "a paragraph joins trimmed lines and ends at a block",
      "  one\n two  \n> quoted\nlazy\n\nthree",
      [
        { kind: "p", text: "one\ntwo" },
        { kind: "quote", blocks: [{ kind: "p", text: "quoted\nlazy" }] },
        { kind: "p", text: "three" },
      ],
    ],
    [
      "ordered lists keep their start; a blank line makes a new list",
      "3) c\n4) d\n\n- x\n+ y",
      [
        {
          kind: "list",
          ordered: true,
          start: 3,
          items: [
            { text: "c", children: [] },
            { text: "d", children: [] },
          ],
        },
        {
          kind: "list",
          ordered: false,
          start: 1,
          items: [
            { text: "x", children: [] },
            { text: "y", children: [] },
          ],
        },
      ],
    ],
    [
      "an item's continuation, children and a blank line inside them",
      "- a\n  more\n  - b\n\n    still b\n- c",
      [
        {
          kind: "list",
          ordered: false,
          start: 1,
          items: [
            {
              text: "a",
              children: [
                {
                  kind: "list",
                  ordered: false,
                  start: 1,
                  items: [{ text: "b", children: [{ kind: "p", text: "still b" }] }],
                },
              ],
            },
            { text: "c", children: [] },
          ],
        },
      ].map((b) => {
        // "more" is indented by two, so it is a child line: a paragraph before the nested list.
        const items = (b as Extract<Block, { kind: "list" }>).items;
        items[0].children.unshift({ kind: "p", text: "more" });
        return b;
      }) as Block[],
    ],
    [
      "a table with alignment, escaped bars, padded and cut rows",
      "| a | b | c | d |\n|:-|-:|:-:|---|\n| 1 \\| 2 | x |\n|1|2|3|4|5|",
      [
        {
          kind: "table",
          head: ["a", "b", "c", "d"],
          align: ["left", "right", "center", null],
          rows: [
            ["1 | 2", "x", "", ""],
            ["1", "2", "3", "4"],
          ],
        },
      ],
    ],
    [
      "a table whose delimiter row has another cell count is a paragraph",
      "| a | b |\n|---|\n| 1 | 2 |",
      [{ kind: "p", text: "| a | b |\n|---|\n| 1 | 2 |" }],
    ],
    ["a delimiter row needs a dash", "a | b\n: | :", [{ kind: "p", text: "a | b\n: | :" }]],
  ];
  test.each(cases)("%s", (_name, input, want) => {
    expect(parseBlocks(input.replace(/\n/g, "\r\n"))).toEqual(want);
  });

  test("a list nested six deep reads its deepest level as a paragraph", () => {
    const text = ["a", "b", "c", "d", "e", "f"].map((w, i) => " ".repeat(2 * i) + "- " + w).join("\n");
    let blocks = parseBlocks(text);
    for (const w of ["a", "b", "c", "d", "e"]) {
      const list = blocks[0] as Extract<Block, { kind: "list" }>;
      expect(list.kind).toBe("list");
      expect(list.items[0].text).toBe(w);
      blocks = list.items[0].children;
    }
    expect(blocks).toEqual([{ kind: "p", text: "- f" }]);
  });

  test("quotes deeper than five are paragraphs", () => {
    let blocks = parseBlocks(">>>>>> deep");
    for (let i = 0; i < 5; i++) blocks = (blocks[0] as Extract<Block, { kind: "quote" }>).blocks;
    expect(blocks).toEqual([{ kind: "p", text: "> deep" }]);
  });
});

describe("rendered page elements", () => {
  test("raw HTML is text and images are never loaded", () => {
    const out = html('<img src="http://e.org/x.png" onerror="alert(1)"> <script>x</script>\n\n![x](http://e.org/x.png)');
    expect(out).not.toMatch(/<img|<script/);
    expect(out).toContain("&lt;img src=");
    expect(out).toContain(
      '<a href="http://e.org/x.png" target="_blank" rel="noopener noreferrer" referrerPolicy="no-referrer">Image: x</a>',
    );
  });

  test("links open in a new tab without referrer and name their host", () => {
    expect(html("[docs](https://docs.e.org/a?b=1)")).toBe(
      '<div class="md"><p><span class="md-link"><a href="https://docs.e.org/a?b=1" target="_blank" rel="noopener noreferrer" referrerPolicy="no-referrer">docs</a><span class="md-host"> (docs.e.org)</span></span></p></div>',
    );
  });

  test("code blocks carry their language, a copy button and the open marker; headings stay below the page's", () => {
    const out = html("##### H\n```py\nprint(1)\n");
    expect(out).toContain('role="heading" aria-level="6"');
    expect(out).toContain('class="md-h md-h4"');
    expect(out).toContain("<span>py</span>");
    expect(out).toContain(">Copy</button>");
    expect(out).toContain('<code>print(1)\n</code><span class="md-open"');
    expect(html("```\nx\n```")).toContain("<span>text</span>");
    expect(html("```\nx\n```")).not.toContain("md-open");
  });

  test("a table is a focusable region labelled Table with aligned cells", () => {
    const out = html("| a | b |\n|--:|---|\n| *1* | 2 |");
    expect(out).toContain('role="region" aria-label="Table" tabindex="0"');
    expect(out).toContain('<td style="text-align:right"><em>1</em></td>');
  });
});

describe("hostile inputs render in time linear in their length", () => {
  const inputs: [string, (n: number) => string][] = [
    ["stars", (n) => "*".repeat(n)],
    ["stars and letters", (n) => "*a".repeat(n / 2)],
    ["paragraph of openers", (n) => "x *a _b **c ".repeat(n / 12)],
    ["nested brackets", (n) => "[".repeat(n / 2) + "]".repeat(n / 2)],
    ["nested links", (n) => "[a](".repeat(n / 4) + ")".repeat(n / 4)],
    ["link chains with titles", (n) => '[a](http://e.org "'.repeat(n / 18)],
    ["backtick runs", (n) => Array.from({ length: Math.sqrt(n) }, (_, i) => "`".repeat(i + 1)).join(" ")],
    ["long backtick runs", (n) => "`".repeat(n / 2) + " " + "`".repeat(n / 2 - 1)],
    ["unclosed fences", (n) => Array.from({ length: n / 1000 }, (_, i) => "`".repeat(10003 - i)).join("\n")],
    ["10,000 unclosed fences", (n) => Array.from({ length: (n / 100000) * 10000 }, () => "```x\n").join("~~~~\n")],
    ["a 1 MiB line", (n) => "word http://e.org/x ".repeat(n / 20)],
    ["bare links that stay text", (n) => "http://@".repeat(n / 8)],
    ["angle brackets", (n) => "<".repeat(n / 2) + "http://e.org>".repeat(n / 26)],
    ["quotes and lists", (n) => "> - > 1. ".repeat(n / 9)],
    ["strike", (n) => "~~ a".repeat(n / 4)],
  ];
  // The reader's whole work: every block, and every text in it read inline.
  function read(text: string): number {
    let nodes = 0;
    const walk = (blocks: Block[]) => {
      for (const b of blocks) {
        if (b.kind === "p" || b.kind === "h") nodes += parseInline(b.text).length;
        else if (b.kind === "quote") walk(b.blocks);
        else if (b.kind === "list")
          for (const it of b.items) {
            nodes += parseInline(it.text).length;
            walk(it.children);
          }
        else if (b.kind === "table")
          for (const row of [b.head, ...b.rows]) for (const c of row) nodes += parseInline(c, 1).length;
      }
    };
    walk(parseBlocks(text));
    return nodes;
  }

  test.each(inputs)("%s", (name, make) => {
    // The process's CPU time, not the clock's: on a busy machine the clock also counts the time
    // the reader waited for a core, which made a linear reader look quadratic.
    const cpu = (text: string) => {
      const t0 = process.cpuUsage();
      read(text);
      const used = process.cpuUsage(t0);
      return (used.user + used.system) / 1000;
    };
    const n = name === "a 1 MiB line" ? 1 << 20 : 1 << 18;
    const smallText = make(n / 8);
    const bigText = make(n);
    read(make(1 << 14));
    // Taken in turns, the best of five each: a spell of load (a sibling core's work, the
    // collector's threads) then weighs on both sizes alike instead of on one.
    let small = Infinity;
    let big = Infinity;
    for (let i = 0; i < 5; i++) {
      small = Math.min(small, cpu(smallText));
      big = Math.min(big, cpu(bigText));
    }
    // Eight times the input: linear work takes about eight times as long, quadratic sixty-four
    // times (and minutes at these sizes). Between the two there is room for a busy machine's
    // collector, whose threads' time the process's CPU time counts, and for a big text that no
    // longer fits the caches. The floor, over a microsecond a character and three times the worst
    // a loaded run has shown, keeps a tiny small run from deciding.
    expect(big).toBeLessThan(Math.max(small * 24, (300 * n) / (1 << 18)));
  });

  test("a 1 MiB line becomes page elements", () => {
    const out = html("word http://e.org/x ".repeat(1 << 16));
    expect(out.length).toBeGreaterThan(1 << 20);
  });
});
