#include "qm-stt/ggml_runtime.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <ggml-backend.h>
#include <whisper.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <utility>

#include "qm-base/fd.hpp"
#include "qm-base/lock_order.hpp"
#include "qm-base/utf8.hpp"

namespace qm::stt {

namespace fs = std::filesystem;

std::optional<std::string> ProcessEnv::var(std::string_view name) const {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !base::valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string_view whisper_build_version() { return QM_WHISPER_VERSION; }

// --- Plug-in directory -------------------------------------------------------------------

namespace {

bool has_cpu_subdir(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir / "cpu", ec);
}

}  // namespace

fs::path choose_plugin_dir(const std::optional<std::string>& env_dir, const std::optional<fs::path>& program,
                           const fs::path& system_dir, const std::optional<fs::path>& fallback) {
  // An empty value names no directory (it would mean the current one).
  if (env_dir && !env_dir->empty() && has_cpu_subdir(*env_dir)) return fs::path(*env_dir);
  if (program) {
    fs::path beside = program->parent_path() / "../lib/quellmark/ggml";
    if (has_cpu_subdir(beside)) return beside;
  }
  if (has_cpu_subdir(system_dir)) return system_dir;
  return fallback ? *fallback : system_dir;
}

std::optional<fs::path> build_tree_plugin_dir() {
#ifdef QM_GGML_BUILD_DIR
  return fs::path(QM_GGML_BUILD_DIR);
#else
  return std::nullopt;
#endif
}

fs::path ggml_plugin_dir() {
  std::optional<fs::path> program;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) program = exe;
  return choose_plugin_dir(ProcessEnv().var("QM_GGML_DIR"), program, "/usr/lib/quellmark/ggml",
                           build_tree_plugin_dir());
}

// --- Loading -----------------------------------------------------------------------------

bool is_plugin_file(std::string_view name) {
  return name.starts_with("libggml-") && name.find(".so") != std::string_view::npos;
}

bool is_problem_line(std::string_view text) {
  return text.find("failed") != std::string_view::npos || text.find("error") != std::string_view::npos ||
         text.find("cannot") != std::string_view::npos;
}

std::vector<std::string> list_backend_names() {
  std::vector<std::string> names;
  std::size_t count = ggml_backend_reg_count();
  for (std::size_t i = 0; i < count; ++i) {
    const char* name = ggml_backend_reg_name(ggml_backend_reg_get(i));
    names.push_back(name ? base::to_valid_utf8(name) : std::string());
  }
  return names;
}

bool vulkan_loader_present() {
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib", "/lib/x86_64-linux-gnu",
                          "/usr/lib/aarch64-linux-gnu"}) {
    struct stat st {};
    if (::stat(fmt::format("{}/libvulkan.so.1", dir).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

namespace {

// A path as its components: repeated separators, a trailing separator and inner "." do not count.
std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> parts;
  if (path.starts_with('/')) parts.emplace_back("/");
  bool first = true;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(at, end - at);
    if (!part.empty() && (part != "." || (first && !path.starts_with('/')))) parts.emplace_back(part);
    first = false;
    at = end + 1;
  }
  return parts;
}

// Why a directory or plug-in must not be loaded: code there runs in this process, so nobody but
// root and this user may be able to change it.
std::optional<std::string> unsafe_because(const struct stat& st, std::string_view what) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    return fmt::format("{} is owned by uid {}, neither root nor this user", what, st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fmt::format("{} is writable by group or others", what);
  return std::nullopt;
}

// The directories above the opened one, up to the root: each must be root's or this user's, and
// one that others may write must be sticky (as /tmp is), so nobody else can swap what lies below.
// They are found through "..", so the chain checked is the one the opened directory really has.
std::optional<std::string> unsafe_ancestors(int dir_fd) {
  std::string real;
  {
    char buf[4096];
    ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", dir_fd).c_str(), buf, sizeof buf);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) real.assign(buf, static_cast<std::size_t>(n));
  }
  base::UniqueFd at(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  struct stat here {};
  if (!at || ::fstat(at.get(), &here) != 0) return "the directory cannot be examined";
  for (int level = 1;; ++level) {
    base::UniqueFd up(::openat(at.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!up || ::fstat(up.get(), &st) != 0)
      return level == 1 ? std::string("its parent directory cannot be examined") : "a directory above it cannot be examined";
    if (st.st_dev == here.st_dev && st.st_ino == here.st_ino) return std::nullopt;  // the root
    if (!real.empty() && real.front() == '/') real.resize(std::max<std::size_t>(real.rfind('/'), 1));
    std::string what = level == 1 ? std::string("its parent directory") : real.empty() ? "a directory above it" : real;
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
      return fmt::format("{} is owned by uid {}, neither root nor this user", what, st.st_uid);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
      return fmt::format("{} is writable by group or others", what);
    at = std::move(up);
    here = st;
  }
}

// A plug-in opened for the check and kept open: it is loaded through its descriptor, so the file
// that runs is the one examined, whatever happens to its name meanwhile.
struct OpenPlugin {
  std::string name;
  base::UniqueFd fd;
  std::string proc_path() const { return fmt::format("/proc/self/fd/{}", fd.get()); }
};

// Opens and checks every plug-in of the directory; the reason when one of them or a directory
// on the way there could be changed by others.
std::optional<std::string> open_checked(int dir_fd, const std::vector<std::string>& names, std::vector<OpenPlugin>& out) {
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0) return "the directory cannot be examined";
  if (auto why = unsafe_because(st, "the directory")) return why;
  if (auto why = unsafe_ancestors(dir_fd)) return why;
  for (const auto& name : names) {
    // An entry that cannot be opened or is no file cannot be loaded either.
    base::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (auto why = unsafe_because(st, name)) return why;
    out.push_back({name, std::move(fd)});
  }
  return std::nullopt;
}

std::vector<std::string> plugin_names(int dir_fd) {
  std::vector<std::string> names;
  int listing_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) return names;
  DIR* dir = ::fdopendir(listing_fd);
  if (dir == nullptr) {
    ::close(listing_fd);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (is_plugin_file(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// ggml's back ends in the order ggml itself loads them.
constexpr std::string_view kBackendNames[] = {"blas",    "zendnn", "cann",   "cuda",  "hip",     "metal",
                                              "rpc",     "sycl",   "vulkan", "virtgpu", "opencl", "hexagon",
                                              "musa",    "openvino", "cpu"};

// How a variant rates itself on this machine (its ggml_backend_score), 0 when it cannot say.
int variant_score(const OpenPlugin& plugin) {
  void* handle = ::dlopen(plugin.proc_path().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return 0;
  int score = 0;
  if (auto* fn = reinterpret_cast<int (*)()>(::dlsym(handle, "ggml_backend_score"))) score = fn();
  ::dlclose(handle);
  return score;
}

// Loads the plug-ins as ggml would pick them from the directory (for each back end the variant
// "libggml-<name>-*.so" that rates itself best, else "libggml-<name>.so"), each through the
// descriptor it was checked on.
void load_checked(const std::vector<OpenPlugin>& plugins) {
  for (std::string_view backend : kBackendNames) {
    std::string prefix = fmt::format("libggml-{}-", backend);
    std::string base_name = fmt::format("libggml-{}.so", backend);
    const OpenPlugin* best = nullptr;
    const OpenPlugin* base = nullptr;
    int best_score = 0;
    for (const auto& plugin : plugins) {
      if (plugin.name == base_name) base = &plugin;
      if (!plugin.name.starts_with(prefix) || !plugin.name.ends_with(".so")) continue;
      if (int score = variant_score(plugin); score > best_score) {
        best_score = score;
        best = &plugin;
      }
    }
    if (!best) best = base;
    if (best) (void)ggml_backend_load(best->proc_path().c_str());
  }
}

// Descriptors of plug-ins this process has opened, kept for its lifetime: a library loaded
// through "/proc/self/fd/N" is known to the dynamic loader by that name, so N must never name
// another file while the library may still be mapped.
base::OrderedMutex held_mu{base::LockRank::stt_plugins_held, "plug-ins held"};
std::deque<OpenPlugin> held QM_GUARDED_BY(held_mu);

}  // namespace

PluginLoad load_ggml_plugins(const fs::path& dir) {
  std::vector<std::string> before = list_backend_names();
  std::uint64_t mark = log_mark();
  std::string shown = dir.string();

  base::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> names;
  if (dir_fd) names = plugin_names(dir_fd.get());
  if (names.empty()) return {std::move(before), {fmt::format("{}: no plug-ins here", shown)}};
  std::vector<OpenPlugin> plugins;
  if (auto why = open_checked(dir_fd.get(), names, plugins))
    return {std::move(before), {fmt::format("{}: not loaded: {}", shown, *why)}};

  load_checked(plugins);
  PluginLoad load{list_backend_names(), {}};
  if (load.backends.size() == before.size()) {
    std::string reason = "it did not register a backend";
    for (auto& line : log_lines_since(mark)) {
      if (is_problem_line(line)) {
        reason = std::move(line);
        break;
      }
    }
    // ggml names what it loaded by the descriptor's path; the person sees the file's name.
    for (const auto& plugin : plugins) {
      std::string by_fd = plugin.proc_path();
      std::size_t at = 0;
      while ((at = reason.find(by_fd, at)) != std::string::npos) {
        std::size_t end = at + by_fd.size();
        if (end < reason.size() && reason[end] >= '0' && reason[end] <= '9') {
          at = end;  // fd 1 inside fd 12
          continue;
        }
        reason.replace(at, by_fd.size(), plugin.name);
        at += plugin.name.size();
      }
    }
    load.problems.push_back(fmt::format("{}: {}", shown, reason));
  }
  base::OrderedLock lock(held_mu);
  for (auto& plugin : plugins) held.push_back(std::move(plugin));
  return load;
}

PluginLoad load_plugins_once(const fs::path& dir) {
  // Held over the load, which reads the captured log and keeps the plug-ins.
  static base::OrderedMutex mu{base::LockRank::stt_plugin_load, "plug-in load"};
  static std::vector<std::vector<std::string>> loaded;  // in the order of their first load
  base::OrderedLock lock(mu);
  auto key = path_components(dir.native());
  if (std::find(loaded.begin(), loaded.end(), key) != loaded.end()) return {list_backend_names(), {}};
  loaded.push_back(std::move(key));
  // Still under the lock: two threads asking for one directory load it once.
  return load_ggml_plugins(dir);
}

// --- Captured log ------------------------------------------------------------------------

namespace {

constexpr std::size_t kKeptLines = 600;

struct CapturedLog {
  base::OrderedMutex mu{base::LockRank::stt_captured_log, "captured log"};
  std::deque<std::pair<std::uint64_t, std::string>> lines QM_GUARDED_BY(mu);
  std::uint64_t next QM_GUARDED_BY(mu) = 0;
  bool unusable QM_GUARDED_BY(mu) = false;  // a writer broke down halfway: nothing in here can be trusted
};

CapturedLog& captured() {
  // Never destroyed: the libraries may still log while the process exits.
  static auto* log = new CapturedLog;
  return *log;
}

std::atomic<bool> echo_log{false};

}  // namespace

void install_log_hooks() {
  echo_log.store(ProcessEnv().var("QM_STT_LOG") == "1");
  whisper_log_set(ggml_log_callback, nullptr);
  ggml_log_set(ggml_log_callback, nullptr);
}

void ggml_log_callback(ggml_log_level /*level*/, const char* text, void* /*user_data*/) {
  if (text == nullptr) return;
  // Called from C on any of the libraries' threads: nothing may escape.
  try {
    std::string line = base::to_valid_utf8(text);
    std::string_view trimmed = base::trim_white_space(line);
    if (trimmed.empty()) return;
    line.resize(static_cast<std::size_t>(trimmed.data() - line.data()) + trimmed.size());
    // The echo is for someone watching; losing a line of it loses nothing else.
    if (echo_log.load()) (void)base::write_all(STDERR_FILENO, fmt::format("[ggml] {}\n", line));

    auto& log = captured();
    base::OrderedLock lock(log.mu);
    if (log.unusable) return;
    try {
      log.lines.emplace_back(log.next, std::move(line));
      ++log.next;
      while (log.lines.size() > kKeptLines) log.lines.pop_front();
    } catch (...) {
      log.unusable = true;
    }
  } catch (...) {
  }
}

std::uint64_t log_mark() {
  auto& log = captured();
  base::OrderedLock lock(log.mu);
  return log.unusable ? 0 : log.next;
}

std::vector<std::string> log_lines_since(std::uint64_t mark) {
  auto& log = captured();
  base::OrderedLock lock(log.mu);
  std::vector<std::string> out;
  if (log.unusable) return out;
  for (const auto& [seq, text] : log.lines) {
    if (seq >= mark) out.push_back(text);
  }
  return out;
}

// --- Injected test fault -----------------------------------------------------------------

Fault parse_fault(std::string_view word) {
  if (word == "gpu-init") return Fault::gpu_init;
  if (word == "gpu-error") return Fault::gpu_error;
  if (word == "gpu-hang") return Fault::gpu_hang;
  if (word == "gpu-freeze") return Fault::gpu_freeze;
  if (word == "gpu-load-hang") return Fault::gpu_load_hang;
  return Fault::none;
}

Fault fault_from_env(const EnvSource& env) {
  if (env.var("QM_STT_TEST") != "1") return Fault::none;
  auto word = env.var("QM_STT_FAULT");
  return word ? parse_fault(*word) : Fault::none;
}

}  // namespace qm::stt
