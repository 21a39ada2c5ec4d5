/*
 * Resolves the per-user base directories from an injectable environment and derives every fixed
 * file, directory and socket name from them. resolve takes an absolute HOME first. Only when HOME
 * is unset or empty does it ask the user database; failing that, it uses a /tmp name built from
 * the uid and records it in tmp_home. The runtime directory follows the same pattern, recorded in
 * tmp_runtime, while config, data and state come from absolute XDG variables or else from paths
 * relative to home. Nothing is created during resolution, so secure_fallbacks must run before any
 * /tmp fallback is used.
 */
#include "qm-config/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace qm::config {

namespace {

constexpr const char* kProduct = "quellmark";

// Only a present, non-empty value starting with '/' counts, so "" or "~/x" is treated the same as
// an unset variable.
bool absolute(const std::optional<std::string>& v) { return v && !v->empty() && (*v)[0] == '/'; }

std::optional<std::string> passwd_home(uid_t uid) {
  // sysconf returns -1 when there is no fixed limit, and that case starts from 16384 bytes.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd pw{};
  struct passwd* found = nullptr;
  while (true) {
    int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    // Each ERANGE doubles the buffer while it is below 1 MiB: 16384 doubles six times to 1048576,
    // and a seventh ERANGE then falls through and returns nothing.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // getpwuid_r returns 0 with found left null when no entry exists for the uid, so success alone
    // is not enough.
    if (rc != 0 || !found || !found->pw_dir) return std::nullopt;
    return std::string(found->pw_dir);
  }
}

// This is a prefix test on whole path components: "/tmp/a" is under "/tmp/a" and contains
// "/tmp/a/b", but "/tmp/ab" is not under it, and an empty root matches nothing.
bool under(const std::string& path, const std::string& root) {
  if (root.empty() || path.compare(0, root.size(), root) != 0) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

}  // namespace

PathsEnv PathsEnv::process() {
  PathsEnv env;
  env.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  env.uid = getuid();
  env.home_of = passwd_home;
  return env;
}

Paths Paths::resolve() { return resolve(PathsEnv::process()); }

Paths Paths::resolve(const PathsEnv& env) {
  Paths p;
  // The uid is written in decimal into both fallback names; for uid 1000 the home fallback ends in
  // "-1000-home" and the runtime fallback ends in "-1000".
  const std::string uid = std::to_string(env.uid);

  std::string home;
  auto home_var = env.getenv("HOME");
  if (absolute(home_var)) {
    home = *home_var;
  } else {
    std::optional<std::string> db;
    // A set, non-empty but relative HOME goes straight to the fallback.
    if (!home_var || home_var->empty()) db = env.home_of ? env.home_of(env.uid) : std::nullopt;
    if (absolute(db)) {
      home = *db;
    } else {
      home = "/tmp/quellmark-" + uid + "-home";
      p.tmp_home = home;
    }
  }

  // A set QM_RUNTIME_DIR stops the XDG_RUNTIME_DIR lookup even when it is relative; such a value
  // goes straight to the /tmp fallback.
  auto runtime = env.getenv("QM_RUNTIME_DIR");
  if (!runtime) runtime = env.getenv("XDG_RUNTIME_DIR");
  if (absolute(runtime)) {
    p.runtime = *runtime;
  } else {
    p.runtime = "/tmp/quellmark-" + uid;
    p.tmp_runtime = p.runtime;
  }

  // A relative XDG value is ignored and replaced by the fallback joined onto home, which may
  // itself be the /tmp home.
  auto base = [&](const char* var, const char* fallback) {
    auto v = env.getenv(var);
    return absolute(v) ? *v : join_path(home, fallback);
  };
  p.config = base("XDG_CONFIG_HOME", ".config");
  p.data = base("XDG_DATA_HOME", ".local/share");
  p.state = base("XDG_STATE_HOME", ".local/state");

  // The home fallback only matters while some base directory still lives below it.
  if (!p.tmp_home.empty() && !under(p.config, p.tmp_home) && !under(p.data, p.tmp_home) &&
      !under(p.state, p.tmp_home))
    p.tmp_home.clear();
  return p;
}

std::string Paths::settings_file() const { return join_path(join_path(config, kProduct), "settings.toml"); }
std::string Paths::product_data_dir() const { return join_path(data, kProduct); }
std::string Paths::models_dir() const { return join_path(product_data_dir(), "models"); }
std::string Paths::private_dir() const { return join_path(product_data_dir(), "private"); }
std::string Paths::hub_data_dir() const { return join_path(product_data_dir(), "hub"); }
std::string Paths::sessions_dir() const { return join_path(product_data_dir(), "sessions"); }
std::string Paths::hub_log_file() const { return join_path(join_path(state, kProduct), "qm-hub.log"); }
std::string Paths::app_socket() const { return join_path(runtime, "quellmark.sock"); }
std::string Paths::hub_lock_file() const { return join_path(runtime, "quellmark-hub.lock"); }
std::string Paths::hub_socket() const { return join_path(runtime, "quellmark-hub.sock"); }
std::string Paths::estop_file() const { return join_path(runtime, "quellmark-estop"); }

// The home fallback is checked before the runtime one, and the first failure returns without
// warnings. State is never warned about, even when it lives under tmp_home.
qm::base::Result<std::vector<std::string>> Paths::secure_fallbacks() const {
  std::vector<std::string> warnings;
  if (!tmp_home.empty()) {
    if (auto r = ensure_private_dir(tmp_home); !r) return base::fail(r.error());
    for (auto [what, dir] : {std::pair{"configuration", &config}, std::pair{"data", &data}})
      if (under(*dir, tmp_home))
        warnings.push_back(fmt::format(
            "no usable home directory: keeping {} in {}, which is lost at reboot", what, *dir));
  }
  if (!tmp_runtime.empty())
    if (auto r = ensure_private_dir(tmp_runtime); !r) return base::fail(r.error());
  return warnings;
}

qm::base::Result<void> Paths::ensure_runtime_dir() const { return ensure_private_dir(runtime); }

}  // namespace qm::config
