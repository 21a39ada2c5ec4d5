#include "qm-hub/daemon/serve.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "qm-agents/proc_facts.hpp"
#include "qm-base/ascii.hpp"
#include "qm-base/fd.hpp"
#include "qm-base/options.hpp"
#include "qm-base/subprocess.hpp"
#include "qm-base/task_group.hpp"
#include "qm-base/thread.hpp"
#include "qm-base/utf8.hpp"
#include "qm-config/settings_file.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/log/log_writer.hpp"
#include "qm-hub/net/http_server.hpp"

namespace qm::hub {

namespace {

constexpr const char* kServeTarget = "qm_hub";

int fail_start(const std::string& error) {
  // Standard error is the only place left to say it; the exit status says it too.
  (void)qm::base::write_all(STDERR_FILENO, fmt::format("qm-hub: {}\n", error));
  return 1;
}

// The pipe's write end, for the signal handler: an atomic int is read without a lock.
std::atomic<int>& stop_wake_write() noexcept {
  static std::atomic<int> fd{-1};
  return fd;
}

std::atomic<int>& stop_wake_read() noexcept {
  static std::atomic<int> fd{-1};
  return fd;
}

// Only async-signal-safe calls: the handler runs this.
void request_serve_stop() noexcept {
  (void)serve_stop_flag().exchange(true);
  const int fd = stop_wake_write().load();
  if (fd < 0) return;
  const int saved = errno;
  (void)!::write(fd, "s", 1);  // a full pipe has a byte to wake on already
  errno = saved;
}

void install_signals() {
  if (stop_wake_read().load() < 0) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
      stop_wake_read().store(ends[0]);
      stop_wake_write().store(ends[1]);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction stop {};
  stop.sa_handler = on_stop_signal;
  sigemptyset(&stop.sa_mask);
  (void)::sigaction(SIGTERM, &stop, nullptr);
  (void)::sigaction(SIGINT, &stop, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)::sigaction(SIGPIPE, &ignore, nullptr);
}

// "hub-parent" sets the stop flag only; takes no lock.
void start_parent_watch(qm::base::TaskGroup& tasks) {
  const char* text = std::getenv("QM_HUB_PARENT_PID");
  if (!text || !qm::base::valid_utf8(text)) return;
  auto pid = read_pid_text(text);
  if (!pid) return;
  auto start_time = qm::agents::proc_start_time(*pid);
  // Without the watch the hub still stops by signal or by the shutdown request.
  (void)tasks.start("hub-parent", [pid = *pid, start_time](std::stop_token stop) {
    watch_parent_process(pid, start_time, serve_stop_flag(), stop);
    if (serve_stop_flag().load()) request_serve_stop();
  });
}

}  // namespace

std::atomic<bool>& serve_stop_flag() noexcept {
  static std::atomic<bool> flag{false};
  return flag;
}

void on_stop_signal(int) noexcept { request_serve_stop(); }

int serve_stop_wake_fd() noexcept { return stop_wake_read().load(); }

std::optional<std::uint16_t> read_port_text(std::string_view text) {
  auto v = qm::base::parse_unsigned(text, 65535);
  return v ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*v)) : std::nullopt;
}

std::optional<std::uint32_t> read_pid_text(std::string_view text) {
  auto v = qm::base::parse_unsigned(text, 0xffffffffu);
  return v ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v)) : std::nullopt;
}

ServeOverrides read_serve_overrides(std::span<const std::string> args) {
  ServeOverrides overrides;
  if (auto port = qm::base::option_value(args, "--port", qm::base::JoinedValue::refused)) overrides.port = read_port_text(*port);
  overrides.bind = qm::base::option_value(args, "--bind", qm::base::JoinedValue::refused);
  return overrides;
}

void watch_parent_process(std::uint32_t pid, std::optional<std::uint64_t> start_time, std::atomic<bool>& stop,
                          const std::stop_token& asked) {
  for (;;) {
    if (!qm::base::wait_unless_stopped(std::chrono::seconds(1), asked)) return;
    auto now = qm::agents::proc_start_time(pid);
    if (!now || (start_time && *now != *start_time)) break;
  }
  (void)stop.exchange(true);
}

int run_serve(std::span<const std::string> args) {
  // Before anything is opened or read: what started us (a shell's extra descriptor, a pipe) keeps
  // nothing open into the hub or its workers, and the secrets the hub will hold are closed to
  // processes of the same user (its workers among them).
  qm::base::close_inherited_descriptors();
  if (auto closed = qm::base::make_non_dumpable(); !closed) return fail_start(closed.error());
  const qm::config::Paths paths = qm::config::Paths::resolve();
  // A /tmp fallback root is checked before anything is put below it.
  auto fallbacks = paths.secure_fallbacks();
  if (!fallbacks) return fail_start(fallbacks.error());
  auto loaded = qm::config::load_settings_file(paths);
  if (!loaded) return fail_start(loaded.error().text());

  init_logging("qm-hub", paths.hub_log_file(), loaded->settings.general.log_level, true);
  for (const auto& warning : *fallbacks) hub_log(HubLogLevel::warn, kServeTarget, warning);
  for (const auto& warning : loaded->warnings) hub_log(HubLogLevel::warn, kServeTarget, warning);

  const ServeOverrides overrides = read_serve_overrides(args);
  install_signals();
  qm::base::limit_allocator_pools(kAllocatorPools);

  // A task that does not end within its group's grace is named in the log.
  (void)qm::base::set_task_report([](std::string_view line) { hub_log(HubLogLevel::warn, kServeTarget, line); });
  {
    auto running = start_daemon(paths, loaded->settings, overrides);
    if (!running) return fail_start(running.error());

    hub_log(HubLogLevel::info, kServeTarget,
            fmt::format("hub: listening on {} (box {})", running->listen_address, running->hub->box_id()));
    std::fputs(fmt::format("qm-hub listening on {} box {}\n", running->listen_address, running->hub->box_id()).c_str(),
               stdout);
    (void)std::fflush(stdout);

    qm::base::TaskGroup watch("parent watch");
    start_parent_watch(watch);
    run_until_stopped(*running, serve_stop_flag(), serve_stop_wake_fd());
  }  // the watch ends, then `running` goes, and with its lock file the lock
  // Every thread the hub started has been joined by now; one that was let go is named.
  if (auto left = qm::base::other_thread_names(); !left.empty()) {
    std::string names;
    for (const auto& n : left) names += (names.empty() ? "" : ", ") + n;
    hub_log(HubLogLevel::warn, kServeTarget, fmt::format("hub: threads still running after the stop: {}", names));
  }
  return 0;
}

}  // namespace qm::hub
