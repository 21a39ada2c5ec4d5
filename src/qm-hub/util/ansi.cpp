/*
 * Turns terminal output into plain text by walking it one code point at a time with a Cursor. An
 * ESC hands the cursor to skip_escape, which consumes the rest of the sequence. Tab and line feed
 * are kept, and every other control is dropped. A valid code point is copied as its original
 * bytes.
 */
#include "qm-hub/util/ansi.hpp"

#include "qm-base/utf8.hpp"

namespace qm::hub {

namespace {

constexpr char32_t kEsc = 0x1b;
constexpr char32_t kBel = 0x07;

// `peek` decodes at `at` without moving, while `next` advances by the decoded length, so `done`
// turns true once every byte is consumed.
struct Cursor {
  std::string_view text;
  std::size_t at = 0;

  bool done() const { return at >= text.size(); }
  char32_t peek() const { return qm::base::decode_next(text, at).ch; }
  char32_t next() {
    auto d = qm::base::decode_next(text, at);
    at += d.len;
    return d.ch;
  }
};

// Called with the cursor just past ESC; leaves it past the whole sequence.
void skip_escape(Cursor& c) {
  if (c.done()) return;
  char32_t kind = c.next();
  // CSI: parameter bytes run until a final byte in 0x40–0x7e, so "ESC [ 3 1 m" ends at 'm'. An
  // unterminated one swallows the rest of the text.
  if (kind == '[') {
    while (!c.done()) {
      char32_t ch = c.next();
      if (ch >= 0x40 && ch <= 0x7e) return;
    }
  } else if (kind == ']') {
    while (!c.done()) {
      char32_t ch = c.next();
      if (ch == kBel) return;
      // ESC "\" ends it; ESC before anything else does not, and that character is read again.
      if (ch == kEsc && !c.done() && c.peek() == '\\') {
        c.next();
        return;
      }
    }
  } else if (kind >= 0x20 && kind <= 0x2f) {
    while (!c.done() && c.peek() >= 0x20 && c.peek() <= 0x2f) c.next();
    if (!c.done()) c.next();
  }
}

}  // namespace

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Cursor c{text};
  while (!c.done()) {
    const std::size_t start = c.at;
    // Decodes from `start` because `c.at` moves past the character next; `start` is still needed
    // to copy the original bytes at the end.
    auto d = qm::base::decode_next(text, start);
    c.at += d.len;
    char32_t ch = d.ch;
    if (ch == kEsc) {
      skip_escape(c);
    } else if (ch == '\t' || ch == '\n') {
      out.push_back(static_cast<char>(ch));
    } else if (qm::base::is_control(ch)) {
      // dropped
    } else if (!d.valid) {
      // An invalid sequence is not copied raw: the decoded value is written out again as UTF-8.
      qm::base::append_utf8(out, ch);
    } else {
      out.append(text.substr(start, d.len));
    }
  }
  return out;
}

}  // namespace qm::hub
