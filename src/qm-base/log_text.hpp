#pragma once
// Text made safe for a line-oriented log: whatever a message holds, it cannot start a line of its
// own, move the cursor of a terminal that shows the log, or pass for another record.

#include <string>
#include <string_view>

namespace qm::base {

// `text` for the body of one log record: C0 and C1 control characters, DEL and the Unicode line
// and paragraph separators become "\u{..}" (tab stays); ill-formed UTF-8 becomes U+FFFD. A line
// feed is kept so that a message of several lines still reads as such, but every line after the
// first starts with `continuation`, which the caller picks so that no record line begins that way.
std::string escape_log_text(std::string_view text, std::string_view continuation = "  ");

// `text` for writing raw to a terminal: every control character but the line feed and the tab
// (C0, DEL, C1) becomes U+FFFD, as does ill-formed UTF-8, so that text from a peer cannot move
// the cursor, rewrite the screen or talk to the terminal itself.
std::string terminal_safe_text(std::string_view text);

}  // namespace qm::base
