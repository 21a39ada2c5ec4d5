#pragma once
// The serve command's daemon: start-up in a fixed order, the wait for a stop, and the stop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "qm-base/fd.hpp"
#include "qm-base/link.hpp"
#include "qm-base/result.hpp"
#include "qm-base/service.hpp"
#include "qm-base/task_group.hpp"
#include "qm-config/paths.hpp"
#include "qm-config/settings.hpp"
#include "qm-hub/net/http_server.hpp"

namespace qm::hub {

class AdminServer;
class Conversations;
class Hub;
struct SlackChannel;

// What the serve command line adds to the settings.
struct ServeOverrides {
  std::optional<std::string> bind;
  std::optional<std::uint16_t> port;
};

inline constexpr const char* kHubVersion = "0.1.0";
inline constexpr const char* kAnotherHub = "another hub is already running for this user";
inline constexpr const char* kStoppingReason = "the hub is stopping";

// How long the stop waits for the workers' threads once the workers are closed (a closed worker's
// threads still write its end to the store and the audit log).
inline constexpr std::chrono::milliseconds kWorkerGrace{5000};

// Owned by the serve command; releasing it closes the lock file and with it the lock.
struct RunningHub {
  qm::config::Paths paths;
  std::string listen_address;  // host:port as bound, [host]:port for IPv6
  HttpListener listener;
  std::shared_ptr<Hub> hub;
  std::shared_ptr<Conversations> conversations;
  qm::base::UniqueFd lock_file;
  // The same lock in the data directory: a hub started with another runtime directory finds the
  // data taken all the same.
  qm::base::UniqueFd data_lock_file;
  std::optional<HttpListener> tailnet_listener;  // the listener Tailscale forwards to
  bool tailnet_published = false;                // this start published it: withdrawn at stop
  std::shared_ptr<qm::base::Link> tailnet;       // when Tailscale ran with a name
  std::shared_ptr<qm::base::Link> relay;         // when the relay is switched on and its address taken
  std::shared_ptr<AdminServer> admin;
  std::shared_ptr<SlackChannel> slack;  // when the channel is switched on and its tokens resolved
  // The Telegram channel when it is switched on; while it runs it holds the channel's poller lock.
  std::shared_ptr<qm::base::Link> telegram;
  // "hub-clock"; the workers' threads ("claude-out", "claude-err", "claude-watch", "hub-worker-sock",
  // "hub-pane-send", "hub-ploverd").
  std::shared_ptr<qm::base::TaskGroup> clock_tasks;
  std::shared_ptr<qm::base::TaskGroup> worker_tasks;
  // What start-up started, in its order; the stop stops them in reverse.
  std::shared_ptr<qm::base::Services> services;
};

[[nodiscard]] qm::base::Result<RunningHub> start_daemon(const qm::config::Paths& paths,
                                                                      const qm::config::Settings& settings,
                                                                      const ServeOverrides& overrides);

// Waits until the stop flag or the hub's stopping flag is set, then stops the hub. A byte on
// `wake_fd` (when there is one) wakes the wait at once; else, and for the hub's own flag, it looks
// every 0.2 s.
void run_until_stopped(RunningHub& running, const std::atomic<bool>& stop_flag, int wake_fd = -1);

// Sets the stopping flag, writes the stop entry, and stops the services in reverse: the tailnet is
// withdrawn, the admin socket closes, the listeners stop and say goodbye to their clients, the
// workers close, the clock ends; each joins its threads within its grace.
void stop_hub(RunningHub& running);

// "127.0.0.1:7425" or "[::1]:7425".
std::string address_text(const HttpListener& listener);

}  // namespace qm::hub
