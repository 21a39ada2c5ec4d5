/*
 * Turns the small Markdown of chat text into Telegram's HTML and cuts long text into parts that
 * fit one message. render_telegram_html walks the text line by line: a fence line opens or closes
 * a block, whose lines are gathered and written by close_block as one escaped <pre>, and every
 * other line goes to append_inline. append_inline takes backtick spans as <code> and passes the
 * text between them to append_bold for "**" pairs. All output text goes through append_escaped, so
 * no raw "&", "<" or ">" comes from the input. split_chat_text stands apart and keeps no state.
 */
#include "qm-hub/channels/chat_text.hpp"

#include "qm-base/utf8.hpp"

namespace qm::hub {
namespace {

constexpr std::string_view kFence = "```";

// Works byte by byte; UTF-8 multibyte sequences never contain these ASCII bytes, so they pass
// through unchanged.
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
}

// Example: "a **b** c**" gives "a <b>b</b> c**": the first pair becomes bold, and the last marker,
// with no partner, stays as written.
void append_bold(std::string& out, std::string_view text) {
  while (true) {
    const auto open = text.find("**");
    if (open == std::string_view::npos) break;
    const auto close = text.find("**", open + 2);
    // No partner, or an empty pair: the rest of the piece stays as it is written.
    if (close == std::string_view::npos || close == open + 2) break;
    append_escaped(out, text.substr(0, open));
    out += "<b>";
    append_escaped(out, text.substr(open + 2, close - open - 2));
    out += "</b>";
    text.remove_prefix(close + 2);
  }
  append_escaped(out, text);
}

// Code spans are taken first, so "**" inside backticks stays literal, and a bold pair is only
// looked for between spans, never across one.
void append_inline(std::string& out, std::string_view line) {
  while (true) {
    const auto open = line.find('`');
    if (open == std::string_view::npos) break;
    append_bold(out, line.substr(0, open));
    const auto close = line.find('`', open + 1);
    if (close == std::string_view::npos) {
      // A lone backtick: the rest of the line is shown as written, never bold.
      append_escaped(out, line.substr(open));
      return;
    }
    out += "<code>";
    append_escaped(out, line.substr(open + 1, close - open - 1));
    out += "</code>";
    line.remove_prefix(close + 1);
  }
  append_bold(out, line);
}

// Trailing line feeds are dropped so the block does not end on an empty line inside <pre>; the
// line feed after </pre> keeps the next line apart, and clearing `block` readies it for the next
// fence.
void close_block(std::string& out, std::string& block) {
  std::string_view kept = block;
  while (!kept.empty() && kept.back() == '\n') kept.remove_suffix(1);
  out += "<pre>";
  append_escaped(out, kept);
  out += "</pre>\n";
  block.clear();
}

// Leading white space is skipped, so an indented fence counts too; anything after the backticks,
// such as a language name, goes away with the fence line.
bool is_fence(std::string_view line) { return qm::base::trim_white_space(line).starts_with(kFence); }

}  // namespace

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

std::string bold_to_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_bold(out, text);
  return out;
}

std::string render_telegram_html(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::string block;
  bool in_block = false;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    // A carriage return belongs to the line ending only right before a line feed.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // An unmatched fence still opens a block, and everything after it is shown as code, since the
    // block is closed at the end.
    if (is_fence(line)) {
      if (in_block) close_block(out, block);
      in_block = !in_block;
    } else if (in_block) {
      block += line;
      block += '\n';
    } else {
      append_inline(out, line);
      out += '\n';
    }
  }
  if (in_block) close_block(out, block);
  // Removes the line feed each line added last, and any other trailing white space.
  out.resize(qm::base::trim_white_space_end(out).size());
  return out;
}

std::vector<std::string> split_chat_text(std::string_view text, std::size_t limit) {
  std::vector<std::string> parts;
  std::string_view rest = qm::base::trim_white_space_end(text);
  if (rest.empty()) return {std::string()};
  // A zero limit would give an empty window and a cut at zero, so the loop would never advance.
  if (limit == 0) limit = 1;
  // Byte offsets are weighed against this character count as they are.
  const std::size_t least = limit / 3;
  while (true) {
    const std::string_view window = qm::base::first_chars(rest, limit);
    if (window.size() == rest.size()) {
      parts.emplace_back(rest);
      return parts;
    }
    // A break at or before a third of the window is refused so parts do not get tiny; the fallback
    // is a hard cut at the window's end. Example: limit 10, "aaaa bbbb cccc": no line feeds, the
    // space at 9 is past 3, so the parts are "aaaa bbbb" and "cccc".
    auto after_least = [&](std::size_t at) { return at != std::string_view::npos && at > least; };
    std::size_t cut = window.rfind("\n\n");
    if (!after_least(cut)) cut = window.rfind('\n');
    if (!after_least(cut)) cut = window.rfind(' ');
    if (!after_least(cut)) cut = window.size();
    parts.emplace_back(qm::base::trim_white_space_end(rest.substr(0, cut)));
    rest.remove_prefix(cut);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
  }
}

}  // namespace qm::hub
