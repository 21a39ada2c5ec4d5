/*
 * Walks the text one decoded UTF-8 character at a time, copying well-formed characters byte for
 * byte and rewriting the rest, in two flavours: one for the body of a log record, one for raw
 * terminal output.
 */
#include "qm-base/log_text.hpp"

#include <fmt/format.h>

#include "qm-base/utf8.hpp"

namespace qm::base {

std::string escape_log_text(std::string_view text, std::string_view continuation) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    Decoded d = decode_next(text, i);
    char32_t c = d.ch;
    // A line feed stays, but every following line gets the caller's prefix; with the default,
    // "a\nb" becomes "a\n  b".
    if (c == U'\n') {
      out.push_back('\n');
      out.append(continuation);
    } else if (c == U'\t') {
      out.push_back('\t');
    } else if (is_control(c) || c == 0x2028 || c == 0x2029) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else if (!d.valid) {
      append_utf8(out, c);
    } else {
      out.append(text.substr(i, d.len));
    }
    i += d.len;
  }
  return out;
}

std::string terminal_safe_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    Decoded d = decode_next(text, i);
    // Tab and line feed pass unchanged; every other control character turns into U+FFFD, as
    // ill-formed input does.
    if (!d.valid || (is_control(d.ch) && d.ch != U'\n' && d.ch != U'\t'))
      append_utf8(out, U'\uFFFD');
    else
      out.append(text.substr(i, d.len));
    i += d.len;
  }
  return out;
}

}  // namespace qm::base
