#pragma once
// Chat text: the little Markdown of conversation text (bold between "**", inline code between
// backticks, fenced blocks) as the HTML subset Telegram accepts, and long text cut into parts
// that fit one chat message. Pure functions; a character is one Unicode scalar value.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qm::hub {

// "&" to "&amp;" first, then "<" and ">"; quotes stay.
std::string escape_html(std::string_view text);
// One piece of a line outside code, escaped, with pairs of "**" made "<b>…</b>". A marker
// without a partner, or an empty pair, ends bold for the rest of the piece.
std::string bold_to_html(std::string_view text);
// The Telegram HTML form of a chat text: fenced blocks as <pre>, inline code as <code>.
std::string render_telegram_html(std::string_view text);
// Parts of at most `limit` characters (limit > 0), cut preferably at a blank line, then a line
// feed, then a space; never empty: a blank text gives one empty part.
std::vector<std::string> split_chat_text(std::string_view text, std::size_t limit);

}  // namespace qm::hub
