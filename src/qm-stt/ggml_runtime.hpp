#pragma once
// The ggml side of the speech helper: where the compute plug-ins live and loading them once per
// directory, the captured log of whisper.cpp and ggml, and the injected test fault.

#include <ggml.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::stt {

// The environment as the helper's test hooks and GPU discovery see it.
class EnvSource {
 public:
  virtual ~EnvSource() = default;
  // The variable's value, or nothing when it is unset.
  virtual std::optional<std::string> var(std::string_view name) const = 0;
};

// The process environment; a value that is not valid UTF-8 counts as unset.
class ProcessEnv final : public EnvSource {
 public:
  std::optional<std::string> var(std::string_view name) const override;
};

// The version of whisper.cpp this program is built against ("1.9.1").
std::string_view whisper_build_version();

// --- Plug-in directory -------------------------------------------------------------------

// The first candidate whose "cpu" subdirectory is a directory (links followed): the environment
// value, then the program's directory joined with "../lib/quellmark/ggml", then the system
// directory. Failing all, the fallback when there is one (taken unchecked), else the system
// directory.
std::filesystem::path choose_plugin_dir(const std::optional<std::string>& env_dir,
                                        const std::optional<std::filesystem::path>& program,
                                        const std::filesystem::path& system_dir,
                                        const std::optional<std::filesystem::path>& fallback);

// The plug-in directory of this process: QM_GGML_DIR, beside the program, /usr/lib/quellmark/ggml,
// and in development builds the build's own plug-ins.
std::filesystem::path ggml_plugin_dir();

// The development build's plug-in directory, or nothing in a distributed build.
std::optional<std::filesystem::path> build_tree_plugin_dir();

// --- Loading -----------------------------------------------------------------------------

struct PluginLoad {
  std::vector<std::string> backends;  // every registered back end after the load, in order
  std::vector<std::string> problems;  // at most one line for a person
};

// Loads the plug-ins of a directory unless this process loaded that directory before (paths
// compared component by component, so "a/b/" is "a/b"); the second time gives the current
// back-end names and no problems.
PluginLoad load_plugins_once(const std::filesystem::path& dir);

// One real load of a directory. A directory or plug-in that others could change is refused.
PluginLoad load_ggml_plugins(const std::filesystem::path& dir);

// A plug-in's file name: "libggml-" first and ".so" somewhere.
bool is_plugin_file(std::string_view name);

// The names of the registered ggml back ends, in registration order (invalid UTF-8 replaced,
// empty for a nameless one).
std::vector<std::string> list_backend_names();

// Whether the Vulkan loader library is installed in one of the usual library directories.
bool vulkan_loader_present();

// Whether a captured log line tells of a problem ("failed", "error" or "cannot" in it).
bool is_problem_line(std::string_view text);

// --- Captured log ------------------------------------------------------------------------

// Routes the logs of whisper.cpp and ggml into ggml_log_callback; QM_STT_LOG exactly "1" echoes
// every line to standard error as "[ggml] ...".
void install_log_hooks();

// The libraries' log sink: keeps the newest 600 lines, each with a running number.
void ggml_log_callback(ggml_log_level level, const char* text, void* user_data);

// The number the next captured line will get (0 when the log is unusable).
std::uint64_t log_mark();

// The captured lines numbered at least `mark`, oldest first.
std::vector<std::string> log_lines_since(std::uint64_t mark);

// --- Injected test fault -----------------------------------------------------------------

enum class Fault { none, gpu_init, gpu_error, gpu_hang, gpu_freeze, gpu_load_hang };

// One word of QM_STT_FAULT; anything unknown is no fault.
Fault parse_fault(std::string_view word);

// QM_STT_FAULT, only when QM_STT_TEST is exactly "1".
Fault fault_from_env(const EnvSource& env);

}  // namespace qm::stt
