#pragma once
// The qm-agent program: its command line, checks, the qm-desktop child, the run and its summary.

#include <span>
#include <string>
#include <string_view>

#include "qm-base/result.hpp"

namespace qm::agent {

// The whole program on the arguments after its name; the exit status (0 done, 1 failed while
// running, 2 bad usage).
int agent_main(std::span<const std::string> args);

// The key trimmed, or why it cannot be one.
[[nodiscard]] base::Result<std::string> check_api_key(std::string_view key);

// Progress lines to standard error, everything else (the model's text) to standard output; control
// characters from the model or the desktop are shown as U+FFFD.
void print_line(std::string_view line);

// A blank line, then "qm-agent: " and the message, on standard error; nothing for an empty message.
void print_agent_error(std::string_view message);

// Whether the key may be sent to this address: https anywhere, plain http only to this machine.
bool base_url_allowed(std::string_view url);

// The help text, exactly as --help prints it.
std::string help_text();

}  // namespace qm::agent
