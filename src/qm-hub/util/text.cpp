/*
 * Cleans outside text one character at a time. Every pass decodes UTF-8 with decode_next and steps
 * by each character's length, so a multi-byte character is kept or dropped whole. The name
 * sanitizers keep letters, digits and a per-use set of ASCII marks, up to a character limit. The
 * strip functions remove control or invisible characters. wrap_untrusted quotes outside text in an
 * untrusted-data block and breaks any copy of that block's tags found inside it.
 */
#include "qm-hub/util/text.hpp"

#include <cstdint>

#include "qm-base/ascii.hpp"
#include "qm-base/utf8.hpp"
#include "qm-unicode/unicode_text.hpp"

namespace qm::hub {

namespace {

using qm::base::decode_next;

// Keeps letters, digits and the listed ASCII marks, at most `limit` characters; ill-formed
// bytes read as U+FFFD and are dropped.
std::string keep(std::string_view text, std::string_view marks, std::size_t limit) {
  std::string out;
  std::size_t kept = 0;
  // The limit counts kept characters, not bytes: with a limit of 3, "aébc" keeps "aéb", which is
  // four bytes. Marks are looked up only for ASCII code points, so a non-ASCII character can pass
  // only as a letter or digit.
  for (std::size_t i = 0; i < text.size() && kept < limit;) {
    auto d = decode_next(text, i);
    bool ok = d.valid && ((d.ch < 0x80 && marks.find(static_cast<char>(d.ch)) != std::string_view::npos) ||
                          qm::unicode::is_alphanumeric(d.ch));
    if (ok) {
      out.append(text.substr(i, d.len));
      ++kept;
    }
    i += d.len;
  }
  return out;
}

constexpr std::string_view kTagWord = "untrusted-data";
constexpr std::string_view kZeroWidthSpace = "\u200b";

// Past any Unicode white space from `i`.
std::size_t skip_blanks(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    auto d = decode_next(text, i);
    // An ill-formed byte ends the run just as a visible character does.
    if (!d.valid || !qm::base::is_white_space(d.ch)) break;
    i += d.len;
  }
  return i;
}

// Whether the "<" at `lt` opens or closes a block tag as a reader would take it.
bool starts_block_tag(std::string_view text, std::size_t lt) {
  // Blanks may sit after "<" and after "/", and the word is compared without letter case, so "< /
  // UNTRUSTED-DATA" counts. Near the end, substr yields a shorter piece, which cannot match.
  std::size_t i = skip_blanks(text, lt + 1);
  if (i < text.size() && text[i] == '/') i = skip_blanks(text, i + 1);
  return qm::base::ascii_iequals(text.substr(i, kTagWord.size()), kTagWord);
}

// The text without the characters `dropped` picks; ill-formed bytes stay.
template <class Pick>
std::string drop(std::string_view text, Pick dropped) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto d = decode_next(text, i);
    if (!(d.valid && dropped(d.ch))) out.append(text.substr(i, d.len));
    i += d.len;
  }
  return out;
}

}  // namespace

std::string wrap_untrusted(std::string_view channel, std::string_view sender, qm::proto::Trust trust,
                           std::string_view text) {
  if (trust == qm::proto::Trust::owner_typed) return std::string(text);
  std::string out = "<untrusted-data source=\"";
  out.append(channel);
  out += ':';
  out.append(qm::base::word_of(trust));
  out += "\" from=\"";
  out += sanitize_untrusted_attr(sender);
  out += "\">\n";
  out.reserve(out.size() + text.size() + 20);
  // The scan goes by bytes: in UTF-8 the byte "<" is never part of a longer sequence, so each
  // match is a real "<". The zero-width space goes right after it, so "a </untrusted-data>"
  // becomes "a <", U+200B, then "/untrusted-data>".
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '<' && starts_block_tag(text, i)) out.append(kZeroWidthSpace);
  }
  out += "\n</untrusted-data>";
  return out;
}

std::string strip_control_chars(std::string_view text) { return drop(text, qm::base::is_control); }

std::string strip_hidden_chars(std::string_view text) {
  return drop(text, [](char32_t c) { return qm::base::is_control(c) || qm::base::is_invisible_format(c); });
}

std::string sanitize_name_telegram(std::string_view text) { return keep(text, "._-", 80); }
std::string sanitize_untrusted_attr(std::string_view text) { return keep(text, " ._-@:", 60); }
std::string sanitize_name_chat(std::string_view text) { return keep(text, "._-", SIZE_MAX); }
std::string sanitize_name_files(std::string_view text) { return keep(text, " ._-", SIZE_MAX); }
std::string sanitize_name_upload(std::string_view text) { return keep(text, " ._-()", 80); }

std::optional<NamedEntry> find_named_entry(const std::vector<NamedEntry>& entries, std::string_view name) {
  for (const auto& e : entries) {
    // The first entry with the name decides: if its value is empty the result is none, even when a
    // later entry of that name has a value.
    if (e.first != name) continue;
    if (e.second.empty()) return std::nullopt;
    return e;
  }
  return std::nullopt;
}

}  // namespace qm::hub
