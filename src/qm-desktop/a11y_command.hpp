#pragma once
// `qm-desktop a11y status | enable [--yes] | restore true|false`: the desktop's accessibility
// switch read and set by hand.

#include <iosfwd>
#include <string>
#include <vector>

#include "qm-desktop/desktop.hpp"

namespace qm::desktop {

// rest: the words after "a11y". Returns the exit status.
int run_a11y_command(const std::vector<std::string>& rest, A11ySetting& setting, std::ostream& out, std::ostream& err);
// The same on the desktop's own switch (gsettings), with the process's standard streams.
int run_a11y_command(const std::vector<std::string>& rest);

}  // namespace qm::desktop
