#pragma once
// Programs the hub runs outside the workers' sandbox (bubblewrap itself, the vault, the audio
// converters, Tailscale): a worker runs as the owner's user and can write what that user owns, so
// such a program is taken only from where root alone can change it. A file is trusted when it and
// every folder above it belong to root and cannot be written by group or others; a folder with the
// sticky bit (/tmp) may be writable by others, since they cannot rename or remove root's entries in
// it. Links are followed, the link and everything its target names checked the same way.

#include <optional>
#include <string>
#include <string_view>

#include "qm-base/result.hpp"

namespace qm::base {

// The outcome of checking one path.
struct ProgramCheck {
  std::string path;     // trusted: the executable file, every link resolved, every component checked
  std::string refused;  // there, but something anyone other than root could change: why it is not taken
  bool trusted() const noexcept { return !path.empty(); }
  bool missing() const noexcept { return path.empty() && refused.empty(); }
};

// Checks an absolute path component by component, each opened without following links below the
// one checked before it, so that what is checked is what is opened next. A missing file, or one that
// is not an executable regular file, is neither trusted nor refused. Nobody but root can change a
// trusted path afterwards, so the path returned is the file that runs.
[[nodiscard]] ProgramCheck check_trusted_program(std::string_view path);

// The program a name runs outside the sandbox: a name with a slash must be an absolute path that
// passes the check; a bare name is looked up in the absolute entries of `path_value`, and the first
// trusted file found is taken (an untrusted one earlier on PATH is passed over). Nothing when none is
// found; a failure saying what was refused and why when the only ones found are not trusted.
[[nodiscard]] Result<std::optional<std::string>> locate_trusted_program(std::string_view name,
                                                                        std::optional<std::string_view> path_value);
// The same over this process's PATH.
[[nodiscard]] Result<std::optional<std::string>> locate_trusted_program(std::string_view name);

}  // namespace qm::base
