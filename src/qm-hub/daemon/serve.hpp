#pragma once
// The serve command: settings, log writer, signals, the daemon, the parent watch, the wait.

#include <atomic>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <span>
#include <string>
#include <string_view>

#include "qm-hub/daemon/daemon.hpp"

namespace qm::hub {

// Set once, never cleared: by SIGTERM, SIGINT and the parent watch.
std::atomic<bool>& serve_stop_flag() noexcept;

// The signal handler for SIGTERM and SIGINT: sets the stop flag and wakes the wait for it.
void on_stop_signal(int signal) noexcept;

// The read end of the pipe that a stop writes a byte to, so that the wait for it wakes at once
// (made with the signal handlers); -1 before.
int serve_stop_wake_fd() noexcept;

// Decimal with an optional leading "+", digits only, within range; none otherwise.
std::optional<std::uint16_t> read_port_text(std::string_view text);
std::optional<std::uint32_t> read_pid_text(std::string_view text);

// The first "--port" and the first "--bind" with a value after them, anywhere in the arguments.
ServeOverrides read_serve_overrides(std::span<const std::string> args);

// Body of "hub-parent": once a second, sets `stop` when the process is gone or its start time
// changed (its number was reused); returns at once when `asked` is.
void watch_parent_process(std::uint32_t pid, std::optional<std::uint64_t> start_time, std::atomic<bool>& stop,
                          const std::stop_token& asked = {});

// The serve command, given the arguments after "serve"; the exit status.
int run_serve(std::span<const std::string> args);

}  // namespace qm::hub
