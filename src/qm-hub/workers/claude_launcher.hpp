#pragma once
// The launcher of Claude Code conversations: a private session directory with the session's MCP
// configuration, a new or resumed Claude Code session, a fixed command line, a cleared
// environment and a process group of its own, handed to a ClaudeWorker.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qm-agents/session_mcp_config.hpp"
#include "qm-config/paths.hpp"
#include "qm-config/settings.hpp"
#include "qm-hub/conversations/worker.hpp"
#include "qm-hub/workers/claude_worker.hpp"
#include "qm-base/worker_sandbox.hpp"
#include "qm-proto/admin_protocol.hpp"

namespace qm::hub {

using qm::agents::EnvPairs;

// A process environment as captured once: raw name and value bytes, in order.
class CapturedEnv {
 public:
  CapturedEnv() = default;
  explicit CapturedEnv(std::vector<std::pair<std::string, std::string>> vars) : vars_(std::move(vars)) {}
  // This process's environment now.
  static CapturedEnv of_process();

  // The value of exactly this name when it is UTF-8 and not empty.
  std::optional<std::string> get(std::string_view name) const;
  // A copy with `name` set to `value`, or left out without one.
  CapturedEnv with(std::string_view name, const std::optional<std::string>& value) const;

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

// The names Claude Code gets from the hub's environment, when present.
inline constexpr std::string_view kClaudeEnvNames[] = {"PATH",
                                                       "HOME",
                                                       "USER",
                                                       "LOGNAME",
                                                       "LANG",
                                                       "LC_ALL",
                                                       "LC_CTYPE",
                                                       "TZ",
                                                       "XDG_RUNTIME_DIR",
                                                       "XDG_CONFIG_HOME",
                                                       "XDG_DATA_HOME",
                                                       "XDG_STATE_HOME",
                                                       "XDG_CACHE_HOME",
                                                       "DISPLAY",
                                                       "WAYLAND_DISPLAY",
                                                       "XAUTHORITY",
                                                       "DBUS_SESSION_BUS_ADDRESS",
                                                       "QM_RUNTIME_DIR",
                                                       "KELVANE_TOOLS_DIR",
                                                       "QM_DESKTOP_BIN",
                                                       "QM_SKIP_KELVANE_HEALTH",
                                                       "QM_SKIP_SHORTCUTS",
                                                       "QM_SKIP_SKILLS",
                                                       "FAKE_CLAUDE_LOG",
                                                       "FAKE_CLAUDE_MODE"};

// The names the desktop tool server gets, in this order.
inline constexpr std::string_view kDesktopEnvNames[] = {"HOME",
                                                        "DISPLAY",
                                                        "WAYLAND_DISPLAY",
                                                        "XAUTHORITY",
                                                        "XDG_RUNTIME_DIR",
                                                        "XDG_SESSION_TYPE",
                                                        "XDG_CURRENT_DESKTOP",
                                                        "XDG_CONFIG_HOME",
                                                        "XDG_DATA_HOME",
                                                        "XDG_STATE_HOME",
                                                        "DBUS_SESSION_BUS_ADDRESS",
                                                        "QM_RUNTIME_DIR",
                                                        "PATH"};

// Where qm-desktop is: QM_DESKTOP_BIN, else beside the running program, else on PATH, else the
// bare name.
std::string desktop_command(const std::string& own_exe);

// The system prompt Claude Code gets for a conversation.
std::string claude_system_prompt(const StoredConversation& conversation);

// A fresh version-4 session id: 32 lower-case hexadecimal digits grouped 8-4-4-4-12.
std::string new_session_id();

// The cost cap as Claude Code reads it: the shortest decimal that reads back as the number,
// without exponent or a trailing ".0".
std::string budget_text(double usd);

// What a sandboxed worker's own socket answers for its conversation, in place of the admin socket.
using WorkerRequests = std::function<qm::proto::Response(
    const std::string& conversation, const qm::proto::AdminRequest& request, std::optional<std::uint32_t> peer_pid)>;

class ClaudeLauncher final : public Launcher {
 public:
  // `new`: the desktop program chosen now and the whole environment captured now.
  // With `isolation` found, Claude Code runs in the workers' sandbox, and its own socket answers
  // through `worker_requests`; without, as the hub's child.
  static std::shared_ptr<ClaudeLauncher> create(qm::config::Paths paths, qm::config::Settings settings,
                                                std::string own_exe, qm::base::WorkerIsolation isolation = {},
                                                WorkerRequests worker_requests = {});
  ClaudeLauncher(qm::config::Paths paths, qm::config::Settings settings, std::string own_exe,
                 std::string desktop_program, CapturedEnv env, qm::base::WorkerIsolation isolation = {},
                 WorkerRequests worker_requests = {});

  [[nodiscard]] qm::base::Result<std::shared_ptr<Worker>> launch(std::shared_ptr<ConversationSink> sink,
                                                                 const StoredConversation& conversation) override;

  std::vector<std::string> claude_args(const StoredConversation& conversation, const std::string& session_id,
                                       bool resumed, const std::string& mcp_path) const;
  std::optional<std::string> tools_dir_for_claude() const;
  // The session's MCP configuration, "qm-hub" entry included.
  qm::proto::Value session_mcp_config(const std::string& conversation, const EnvPairs& platform_env) const;
  // The child's environment as "NAME=value" entries. Of the Kelvane variables, the token stays out:
  // only the platform's server is given it.
  std::vector<std::string> claude_environment(const std::string& conversation, const EnvPairs& platform_env) const;
  std::string working_directory() const;
  // What the worker's sandbox shows, hides and keeps read-only, for Claude Code run from `program`
  // with its session in `session_dir`.
  qm::base::SandboxPlaces sandbox_places(const std::string& program, const std::string& session_dir) const;
  // The file Claude Code runs from: a path as set, a bare name on the child's PATH.
  std::optional<std::string> claude_program() const;
  // Runs that program with `--version` where a worker would run it (in the sandbox, unless the
  // owner set run_unisolated), with the worker's environment and working directory, within
  // `limit`: the first line it printed, or why it cannot run there.
  qm::base::Result<std::string> try_program(std::chrono::milliseconds limit) const;
  std::string session_dir(const std::string& conversation) const;

  // The worker's times; the idle limit comes from the settings.
  ClaudeTiming timing() const;
  // Tests shorten the idle watch and inject thread failures.
  void set_timing_for_tests(ClaudeTiming timing) { timing_override_ = timing; }
  void set_thread_starter_for_tests(ThreadStarter starter) { starter_ = std::move(starter); }
  // The group the workers' threads run in: the daemon's, which its stop joins. By default the
  // launcher's own.
  void use_tasks(std::shared_ptr<qm::base::TaskGroup> tasks) { tasks_ = std::move(tasks); }
  const std::shared_ptr<qm::base::TaskGroup>& tasks() const { return tasks_; }

 private:
  // Where the speech helper's built libraries may be kept.
  std::vector<std::string> speech_cache_roots() const;

  const qm::config::Paths paths_;
  const qm::config::Settings settings_;
  const std::string own_exe_;
  const std::string desktop_program_;
  const CapturedEnv env_;
  const qm::base::WorkerIsolation isolation_;
  const WorkerRequests worker_requests_;
  std::optional<ClaudeTiming> timing_override_;
  // Three threads per worker (claude-out, claude-err, claude-watch): one of the worker's own locks
  // at a time, released before any bookkeeping call, which then reaches what an operation reaches.
  // In the sandbox a fourth, hub-worker-sock, reads the worker's own socket while the sandbox
  // lives; its answers reach what an admin request reaches.
  std::shared_ptr<qm::base::TaskGroup> tasks_ = std::make_shared<qm::base::TaskGroup>("claude workers");
  ThreadStarter starter_;
};

}  // namespace qm::hub
