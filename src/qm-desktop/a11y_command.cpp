/*
 * Runs the `a11y` subcommand against an `A11ySetting`: no words means "status", "enable" changes
 * the switch only when "--yes" follows it, and "restore" writes back a given true or false. Exit
 * status is 0 on success, 1 when reading or writing the setting fails, and 2 for usage problems,
 * including "enable" without confirmation.
 */
#include "qm-desktop/a11y_command.hpp"

#include <algorithm>
#include <iostream>

#include "qm-base/message_text.hpp"
#include "qm-desktop/system.hpp"

namespace qm::desktop {

int run_a11y_command(const std::vector<std::string>& rest, A11ySetting& setting, std::ostream& out, std::ostream& err) {
  const std::string schema(kA11ySchema), key(kA11yKey);
  const std::string word = rest.empty() ? "status" : rest.front();
  if (word == "status") {
    auto value = setting.get(schema, key);
    if (!value) {
      err << value.error() << "\n";
      return 1;
    }
    out << "toolkit-accessibility: " << *value << "\n";
    return 0;
  }
  if (word == "enable") {
    // `rest` is non-empty here because `word` came from its front. "--yes" may appear anywhere
    // after "enable", so "enable x --yes" also counts.
    if (std::find(rest.begin() + 1, rest.end(), "--yes") == rest.end()) {
      out << "This switches on accessibility for the whole desktop session:\n"
          << "    gsettings set " << schema << " " << key << " true\n"
          << "Applications that were already running may need a restart. Run `qm-desktop a11y enable --yes` to do it, "
             "and `qm-desktop a11y restore false` to undo.\n";
      return 2;
    }
    // The old value is read before the set so the message can name what to restore. A failed read
    // shows as "unknown" and does not stop the set.
    auto old = setting.get(schema, key);
    const std::string was = old ? *old : "unknown";
    if (auto set = setting.set(schema, key, "true"); !set) {
      err << set.error() << "\n";
      return 1;
    }
    out << "toolkit-accessibility was " << was << "; it is now true. To undo: qm-desktop a11y restore " << was << "\n";
    return 0;
  }
  if (word == "restore") {
    if (rest.size() < 2 || (rest[1] != "true" && rest[1] != "false")) {
      err << "qm-desktop a11y restore true|false\n";
      return 2;
    }
    if (auto set = setting.set(schema, key, rest[1]); !set) {
      err << set.error() << "\n";
      return 1;
    }
    out << "toolkit-accessibility is " << rest[1] << "\n";
    return 0;
  }
  err << "qm-desktop a11y: unknown " << qm::base::quote_for_message(word) << "; use status, enable --yes or restore VALUE\n";
  return 2;
}

int run_a11y_command(const std::vector<std::string>& rest) {
  Gsettings gsettings;
  int status = run_a11y_command(rest, gsettings, std::cout, std::cerr);
  // Flushes standard output so the report is written out before the status goes back to the
  // caller.
  std::cout.flush();
  return status;
}

}  // namespace qm::desktop
