#pragma once
// Cleaning of texts that come from outside before they reach names, logs or prompts.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qm-base/utf8.hpp"
#include "qm-proto/records.hpp"

namespace qm::hub {

using base::truncate_text;

// Drops C0 and C1 control characters.
std::string strip_control_chars(std::string_view text);
// Drops control characters and the invisible ones that can disguise a name (bidirectional
// overrides, zero-width characters).
std::string strip_hidden_chars(std::string_view text);
std::string sanitize_name_telegram(std::string_view text);
std::string sanitize_untrusted_attr(std::string_view text);
std::string sanitize_name_chat(std::string_view text);
std::string sanitize_name_files(std::string_view text);
// An uploaded file's name as stored: letters, digits, space, "._-()", at most 80 characters.
std::string sanitize_name_upload(std::string_view text);

// Text that did not come from the owner, handed to a worker inside a marked block naming where it
// came from and who sent it; owner-typed text comes back unchanged. Every "<" that could begin or
// end such a block inside the text (any letter case, blanks or a "/" between) is broken with a
// zero-width space, so the block's own closing tag is the only one the worker sees.
std::string wrap_untrusted(std::string_view channel, std::string_view sender, qm::proto::Trust trust,
                           std::string_view text);

// The first pair named `name`, unless its value is empty.
using NamedEntry = std::pair<std::string, std::string>;
std::optional<NamedEntry> find_named_entry(const std::vector<NamedEntry>& entries, std::string_view name);

}  // namespace qm::hub
