#pragma once
// The system's base directories and every fixed file, directory and socket name below them.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qm-base/files.hpp"
#include "qm-base/result.hpp"

namespace qm::config {

// What resolution reads from the process; tests inject their own.
struct PathsEnv {
  std::function<std::optional<std::string>(const char* name)> getenv;
  uid_t uid = 0;
  // The user database's home directory for uid, or nothing when the lookup fails.
  std::function<std::optional<std::string>(uid_t uid)> home_of;

  static PathsEnv process();
};

// The four base directories, as the raw bytes the environment or the user database gave
// (not normalised, not necessarily UTF-8). Immutable once resolved.
class Paths {
 public:
  std::string config;
  std::string data;
  std::string state;
  std::string runtime;

  // Never fails and creates nothing.
  static Paths resolve();
  static Paths resolve(const PathsEnv& env);

  // The /tmp fallback roots this resolution chose ("" when not chosen). Anyone can create a
  // predictable /tmp name first, so they are checked before use (secure_fallbacks).
  std::string tmp_home;
  std::string tmp_runtime;

  std::string settings_file() const;     // <config>/quellmark/settings.toml
  std::string product_data_dir() const;  // <data>/quellmark
  std::string models_dir() const;        // <data>/quellmark/models
  std::string private_dir() const;       // <data>/quellmark/private
  std::string hub_data_dir() const;      // <data>/quellmark/hub
  std::string sessions_dir() const;      // <data>/quellmark/sessions
  std::string hub_log_file() const;      // <state>/quellmark/qm-hub.log
  std::string app_socket() const;        // <runtime>/quellmark.sock
  std::string hub_lock_file() const;     // <runtime>/quellmark-hub.lock
  std::string hub_socket() const;        // <runtime>/quellmark-hub.sock
  std::string estop_file() const;        // <runtime>/quellmark-estop

  // Creates (mode 0700) and checks the /tmp fallback roots in use, and returns one warning
  // per base directory (config, data) that lives under a /tmp fallback, since it is lost at
  // reboot. Fails naming a root that someone else owns, that is a link or that is open to
  // group or others.
  [[nodiscard]] qm::base::Result<std::vector<std::string>> secure_fallbacks() const;

  // Creates the runtime directory (mode 0700 for what is created) and checks it is private.
  [[nodiscard]] qm::base::Result<void> ensure_runtime_dir() const;

  bool operator==(const Paths&) const = default;
};

using qm::base::create_dirs;
using qm::base::ensure_private_dir;
using qm::base::join_path;

}  // namespace qm::config
