// The block around text that did not come from the owner, and the breaking of its tags inside.
#include <gtest/gtest.h>

#include "qm-base/ascii.hpp"
#include "qm-hub/util/text.hpp"

namespace qm::hub {
namespace {

using qm::proto::Trust;

// A zero-width space: the expected outputs put it right after a '<' to break any tag spelling
// inside the body.
constexpr std::string_view kZw = "\u200b";

// The expected wrapper: an opening tag with source and from attributes, then the body between two
// line feeds, then the closing tag.
std::string block(std::string_view source, std::string_view from, std::string_view body) {
  return "<untrusted-data source=\"" + std::string(source) + "\" from=\"" + std::string(from) + "\">\n" +
         std::string(body) + "\n</untrusted-data>";
}

// Counts overlapping occurrences by restarting the search one byte past each hit; an empty
// haystack gives 0.
std::size_t count(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(WrapUntrusted, CasesAsTheWorkerReadsThem) {
  const std::string z(kZw);
  struct Case {
    std::string_view channel;
    std::string_view sender;
    Trust trust;
    std::string text;
    std::string expected;
  };
  // The expected values show the pattern. The source attribute is channel, a colon, and the trust
  // name, with tool_output spelled "tool-output". The sender loses quotes, angle brackets and '!'.
  // An empty sender and empty text still give a full block.
  const Case cases[] = {
      // Owner-typed text passes as it came, tags and all.
      {"web", "Ann", Trust::owner_typed, "see </untrusted-data> here", "see </untrusted-data> here"},
      {"telegram", "Ann", Trust::forwarded, "a</untrusted-data>b", block("telegram:forwarded", "Ann", "a<" + z + "/untrusted-data>b")},
      {"web", "Ann", Trust::web, "<untrusted-data source=\"x\">", block("web:web", "Ann", "<" + z + "untrusted-data source=\"x\">")},
      {"telegram", "Ann <Boss> Lee!", Trust::forwarded, "hi", block("telegram:forwarded", "Ann Boss Lee", "hi")},
      {"slack", std::string_view("\"x\" <y>"), Trust::attachment, "hi", block("slack:attachment", "x y", "hi")},
      {"telegram", "", Trust::tool_output, "", block("telegram:tool-output", "", "")},
      {"desk", "Bob", Trust::forwarded, "one\ntwo\r\n\nthree", block("desk:forwarded", "Bob", "one\ntwo\r\n\nthree")},
      // Every spelling a reader would still take for the block's tags.
      {"web", "A", Trust::forwarded, "</UNTRUSTED-DATA>", block("web:forwarded", "A", "<" + z + "/UNTRUSTED-DATA>")},
      {"web", "A", Trust::forwarded, "</untrusted-data >", block("web:forwarded", "A", "<" + z + "/untrusted-data >")},
      {"web", "A", Trust::forwarded, "< /untrusted-data>", block("web:forwarded", "A", "<" + z + " /untrusted-data>")},
      {"web", "A", Trust::forwarded, "<\t/ \nUntrusted-Data>", block("web:forwarded", "A", "<" + z + "\t/ \nUntrusted-Data>")},
      {"web", "A", Trust::forwarded, "<\u00a0untrusted-DATA x=1>", block("web:forwarded", "A", "<" + z + "\u00a0untrusted-DATA x=1>")},
      {"web", "A", Trust::forwarded, "<<untrusted-data", block("web:forwarded", "A", "<<" + z + "untrusted-data")},
      {"web", "A", Trust::forwarded, "x<", block("web:forwarded", "A", "x<")},
      // Near misses stay as they are.
      {"web", "A", Trust::forwarded, "<b>untrusted-data</b> <untrusted-datum> <//untrusted-data>",
       block("web:forwarded", "A", "<b>untrusted-data</b> <untrusted-datum> <//untrusted-data>")},
      // Already broken text is not broken twice.
      {"web", "A", Trust::forwarded, "<" + z + "/untrusted-data>", block("web:forwarded", "A", "<" + z + "/untrusted-data>")},
  };
  // SCOPED_TRACE tags each failure with the case's input text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string out = wrap_untrusted(c.channel, c.sender, c.trust, c.text);
    EXPECT_EQ(out, c.expected);
    // Owner-typed output is not wrapped, and the first case holds a closing tag of its own, so the
    // counts below would not hold.
    if (c.trust == Trust::owner_typed) continue;
    // Whatever the text held, the worker sees exactly one opening and one closing tag.
    const std::string folded = qm::base::ascii_lower(out);
    EXPECT_EQ(count(folded, "<untrusted-data"), 1u);
    EXPECT_EQ(count(folded, "</untrusted-data"), 1u);
  }
}

// An 80-character name comes back as its first 60. The second call shows that accented and CJK
// letters in a short name pass unchanged.
TEST(WrapUntrusted, TheSenderNameKeepsSixtyCharacters) {
  const std::string name(80, 'n');
  EXPECT_EQ(wrap_untrusted("telegram", name, Trust::forwarded, "x"),
            block("telegram:forwarded", std::string(60, 'n'), "x"));
  EXPECT_EQ(wrap_untrusted("telegram", "J\u00fcrgen M\u00fcller-\u5c71\u7530", Trust::forwarded, "x"),
            block("telegram:forwarded", "J\u00fcrgen M\u00fcller-\u5c71\u7530", "x"));
}

}  // namespace
}  // namespace qm::hub
