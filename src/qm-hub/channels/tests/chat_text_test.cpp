/*
 * Checks the chat-text helpers against tables of cases. render_telegram_html turns the hub's light
 * markdown into Telegram HTML, with escape_html and bold_to_html as its pieces, and
 * split_chat_text cuts a long text into parts of at most `limit` characters. Each row pairs a
 * label with an input and its expected output, and the label goes into the failure message so that
 * a failing row names itself.
 */
#include "qm-hub/channels/chat_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::hub {
namespace {

// One HTML row: `what` labels it, `text` is the input and `html` is exactly what
// render_telegram_html must return.
struct HtmlCase {
  const char* what;
  std::string text;
  std::string html;
};

TEST(ChatText, TelegramHtml) {
  // The rows pin several rules. "&" is escaped first, so "&lt;" becomes "&amp;lt;". Quotes stay as
  // they are. "**" turns bold only in pairs and never across a code span. A fence becomes <pre>
  // without its language line or closing fence, and an unclosed fence runs to the end. CRLF
  // becomes LF while a lone CR stays, and trailing line feeds go.
  const HtmlCase cases[] = {
      {"empty", "", ""},
      {"line feeds only", "\n\n\n", ""},
      {"ampersand first, quotes kept", "a & b <c> \"q\" 'x' &lt;", "a &amp; b &lt;c&gt; \"q\" 'x' &amp;lt;"},
      {"pairs", "**bold** and **more**", "<b>bold</b> and <b>more</b>"},
      {"a marker without partner", "a ** b", "a ** b"},
      {"an empty pair ends bold in its piece", "**** then **x**", "**** then **x**"},
      {"bold never across code", "**a `code` b**", "**a <code>code</code> b**"},
      {"inside code", "`a<b **c**`", "<code>a&lt;b **c**</code>"},
      {"a lone backtick", "x **y** `a<b **c**", "x <b>y</b> `a&lt;b **c**"},
      {"two backticks are no fence", "``", "<code></code>"},
      {"a fence with a language", "```python\n  x = 1 **y**\n\n  z <\n```", "<pre>  x = 1 **y**\n\n  z &lt;</pre>"},
      {"an indented fence", "  ```\na<b\n  ```\nafter", "<pre>a&lt;b</pre>\nafter"},
      {"an empty block", "```\n```", "<pre></pre>"},
      {"an unclosed fence", "before\n```\nopen **x**\n\n", "before\n<pre>open **x**</pre>"},
      {"CRLF, and a carriage return elsewhere", "a\r\nb\rc\r\n", "a\nb\rc"},
      {"blank lines kept between lines", "one\n\ntwo", "one\n\ntwo"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_telegram_html(c.text), c.html) << c.what;
  // Both quote kinds pass through unescaped, and only <, & and > change.
  EXPECT_EQ(escape_html("<&>\"'"), "&lt;&amp;&gt;\"'");
  // Text inside a bold pair is escaped too.
  EXPECT_EQ(bold_to_html("**a<b** c"), "<b>a&lt;b</b> c");
}

struct SplitCase {
  const char* what;
  std::string text;
  std::size_t limit;
  std::vector<std::string> parts;
};

// Builds runs of multi-byte characters, so the split rows can show that the limit counts
// characters, not bytes.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ChatText, SplitChatText) {
  const std::string x2000(2000, 'x');
  const std::string y2995(2995, 'y');
  // The cut prefers a blank line, then a line feed, then a space, and cuts hard only as a last
  // resort. Blanks at the cut are dropped, but a tab after a space is kept. For example, ten "é"
  // with a limit of 4 give parts of 4, 4 and 2 characters, and a part never ends mid-character.
  const SplitCase cases[] = {
      {"empty", "", 4096, {""}},
      {"blank", " \n\t\u3000 ", 4096, {""}},
      {"exactly the limit after trailing blanks", "abcde  \n", 5, {"abcde"}},
      {"one more is cut hard", "abcdef", 5, {"abcde", "f"}},
      {"the blank line of 5000 characters", x2000 + "\n\n \n  " + y2995, 4096, {x2000, y2995}},
      {"a blank line at the least position does not count", "hello\n\nworld\nagain more", 16,
       {"hello\n\nworld", "again more"}},
      {"a blank line wins over a later line feed", "abcdefg\n\nhij\nklm nop", 18, {"abcdefg", "hij\nklm nop"}},
      {"a space when there is no line feed", "aaaa bbbb cccc", 10, {"aaaa bbbb", "cccc"}},
      {"tabs after the cut stay", "aaaa bbbb \tcc", 10, {"aaaa bbbb", "\tcc"}},
      {"a hard cut never inside a character", repeat("\u00e9", 10), 4,
       {repeat("\u00e9", 4), repeat("\u00e9", 4), repeat("\u00e9", 2)}},
      {"four-byte characters", repeat("\U0001F600", 5), 2,
       {repeat("\U0001F600", 2), repeat("\U0001F600", 2), "\U0001F600"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_chat_text(c.text, c.limit), c.parts) << c.what;
}

}  // namespace
}  // namespace qm::hub
