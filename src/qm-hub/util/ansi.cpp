#include "qm-hub/util/ansi.hpp"

#include <vector>

#include "qm-base/utf8.hpp"

namespace qm::hub {

std::string strip_ansi(std::string_view text) {
  std::vector<char32_t> chars;
  for (std::size_t at = 0; at < text.size();) {
    auto d = qm::base::decode_next(text, at);
    if (d.len == 0) break;
    chars.push_back(d.ch);
    at += d.len;
  }
  std::string out;
  out.reserve(text.size());
  const std::size_t n = chars.size();
  std::size_t i = 0;
  while (i < n) {
    char32_t c = chars[i];
    if (c == 0x1b) {
      if (i + 1 >= n) break;
      char32_t next = chars[i + 1];
      if (next == U'[') {
        i += 2;
        while (i < n && !(chars[i] >= 0x40 && chars[i] <= 0x7e)) ++i;
        if (i < n) ++i;
      } else if (next == U']') {
        i += 2;
        while (i < n) {
          if (chars[i] == 0x07) {
            ++i;
            break;
          }
          if (chars[i] == 0x1b && i + 1 < n && chars[i + 1] == U'\\') {
            i += 2;
            break;
          }
          ++i;
        }
      } else if (next >= 0x20 && next <= 0x2f) {
        i += 2;
        while (i < n && chars[i] >= 0x20 && chars[i] <= 0x2f) ++i;
        if (i < n) ++i;
      } else {
        i += 2;
      }
      continue;
    }
    ++i;
    if (c == U'\t' || c == U'\n') {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
      continue;
    } else {
      qm::base::append_utf8(out, c);
    }
  }
  return out;
}

}  // namespace qm::hub
