#pragma once
// Outside text shown as a fenced code block in a message. The fence is one backquote longer than
// the longest run of backquotes in the text (and at least three), so nothing in the text can
// close it and have what follows read as Markdown.

#include <string>
#include <string_view>

namespace qm::base {

// "{fence}\n{text}\n{fence}".
std::string fence_code_block(std::string_view text);

}  // namespace qm::base
