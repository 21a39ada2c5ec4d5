#pragma once
// The system's base directories and every fixed file, directory and socket name below them.

#include <sys/types.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
  std::expected<std::vector<std::string>, std::string> secure_fallbacks() const;

  // Creates the runtime directory (mode 0700 for what is created) and checks it is private.
  std::expected<void, std::string> ensure_runtime_dir() const;

  bool operator==(const Paths&) const = default;
};

// "Join": one '/' between base and name, none added when base already ends in '/'.
std::string join_path(const std::string& base, const std::string& name);

// Creates dir and every missing ancestor with `mode`, leaving existing ones alone.
// Returns the errno of the first failure.
std::expected<void, int> create_dirs(const std::string& dir, mode_t mode);

// Creates dir (and missing ancestors) with mode 0700, then checks with lstat that it is a real
// directory owned by the real user with no group or other permission bits.
std::expected<void, std::string> ensure_private_dir(const std::string& dir);

}  // namespace qm::config
