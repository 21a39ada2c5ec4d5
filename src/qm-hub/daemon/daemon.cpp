#include "qm-hub/daemon/daemon.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "qm-base/deadline.hpp"
#include "qm-base/files.hpp"
#include "qm-base/os_error.hpp"
#include "qm-hub/admin/admin_socket.hpp"
#include "qm-hub/ops/admin_requests.hpp"
#include "qm-hub/ops/builtin_operations.hpp"
#include "qm-hub/conversations/conversations.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/core/hub_links.hpp"
#include "qm-hub/channels/telegram_channel.hpp"
#include "qm-hub/daemon/clock.hpp"
#include "qm-hub/channels/slack_start.hpp"
#include "qm-hub/daemon/links.hpp"
#include "qm-hub/daemon/listener_adapter.hpp"
#include "qm-hub/workers/pane_worker.hpp"
#include "qm-hub/daemon/socket_desk_control.hpp"
#include "qm-agents/tool_effects.hpp"
#include "qm-hub/jwt/jwt_verifier.hpp"
#include "qm-hub/log/log_writer.hpp"
#include "qm-hub/net/secret_ref.hpp"
#include "qm-hub/relay/relay_client.hpp"
#include "qm-hub/store/audit.hpp"
#include "qm-hub/store/store.hpp"
#include "qm-hub/workers/claude_launcher.hpp"
#include "qm-hub/workers/target_router.hpp"
#include "qm-hub/workers/work_order.hpp"
#include "qm-base/subprocess.hpp"
#include "qm-base/worker_sandbox.hpp"

namespace qm::hub {

namespace {

using qm::base::fail;
using qm::base::join_path;
using qm::base::os_error_text;
using qm::proto::Object;
using qm::proto::Value;

constexpr const char* kDaemonTarget = "qm_hub::daemon";
constexpr const char* kDataLockName = "hub.lock";
// The clock wakes at its stop at once; this only bounds a tick that is running.
constexpr std::chrono::milliseconds kClockGrace{5000};

// Every worker at once: a close waits for its process to end, and one after another that wait
// would grow with the number of conversations.
void close_all(std::vector<std::shared_ptr<Worker>> workers) {
  if (workers.empty()) return;
  qm::base::TaskGroup closing("worker closes", qm::base::TaskGroupOptions{0, 0, kWorkerGrace});
  for (auto& worker : workers)
    if (closing.start("hub-worker-end", [worker](std::stop_token) { worker->close(); }) != 0) worker->close();
  (void)closing.stop_and_join(kWorkerGrace);
}

std::string path_error(const std::string& path, int err) { return fmt::format("{}: {}", path, os_error_text(err)); }

HubLogLevel to_log_level(LogLevel level) {
  switch (level) {
    case LogLevel::error: return HubLogLevel::error;
    case LogLevel::warn: return HubLogLevel::warn;
    case LogLevel::info: return HubLogLevel::info;
    case LogLevel::debug: return HubLogLevel::debug;
  }
  return HubLogLevel::info;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// The relay when it is switched on: the maker's relay only serves signed-in accounts, and an
// address the relay client refuses leaves it off; otherwise it dials on its own thread.
std::shared_ptr<qm::base::Link> start_relay_link(const std::shared_ptr<Hub>& hub,
                                                 std::shared_ptr<const OperationRegistry> ops,
                                                 const qm::config::HubSettings& s) {
  if (!s.relay.enabled) return nullptr;
  if (qm::config::relay_is_default(s.relay.url) && s.account_mode == qm::config::AccountMode::off) {
    hub->links().set("relay",
                     "off: the larkfen relay is for signed-in accounts (set hub.account_mode = \"required\", or "
                     "point hub.relay.url at your own relay)");
    return nullptr;
  }
  auto relay = start_relay(hub, std::move(ops), s.relay.url);
  if (!relay) {
    hub->links().set("relay", "off: " + relay.error());
    return nullptr;
  }
  (*relay)->start();
  return std::move(*relay);
}

// Where the gateway's connections report, once the hub is there: the "work_orders" status and
// one log line each time the gateway is reached again or lost.
using WorkOrderReport = std::shared_ptr<std::shared_ptr<qm::base::LinkReport>>;

// The gateway's settings with its token, resolved once; none while work orders are off, and then
// `off` says why.
std::shared_ptr<const GatewaySettings> start_work_orders(const qm::config::HubSettings& s, const WorkOrderReport& report,
                                                         std::string& off) {
  if (!s.ploverd.enabled) {
    off = "off (hub.ploverd.enabled)";
    return nullptr;
  }
  auto token = resolve_secret(s.ploverd.token_ref);
  if (!token) {
    off = "off: " + token.error();
    hub_log(HubLogLevel::warn, kDaemonTarget, fmt::format("work orders are off: {}", token.error()));
    return nullptr;
  }
  auto reached = [report, url = s.ploverd.url](const std::optional<std::string>& unreachable) {
    const auto& link = *report;
    if (!link) return;
    if (unreachable) {
      const std::string why = fmt::format("cannot reach the gateway at {}: {}", url, *unreachable);
      (void)link->failed(why, qm::base::LinkFailure(why), std::nullopt);
    } else {
      link->up(fmt::format("the gateway at {} answered at {}", url,
                           qm::base::status_time(std::chrono::system_clock::now())));
    }
  };
  return std::make_shared<const GatewaySettings>(GatewaySettings{s.ploverd.url, std::move(*token), std::move(reached)});
}

}  // namespace

std::string address_text(const HttpListener& listener) {
  char host[INET6_ADDRSTRLEN] = {};
  if (listener.address.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&listener.address);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, listener.port());
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&listener.address);
  ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, listener.port());
}

[[nodiscard]] qm::base::Result<RunningHub> start_daemon(const qm::config::Paths& paths,
                                                        const qm::config::Settings& settings,
                                                        const ServeOverrides& overrides) {
  const qm::config::HubSettings hub_settings = settings.hub;

  const std::string data_dir = paths.hub_data_dir();
  if (auto made = qm::base::create_dirs(data_dir, 0700); !made) return fail(path_error(data_dir, made.error().code));
  // Private, and checked when it was there already: the lock and both sockets live in it.
  if (auto runtime = paths.ensure_runtime_dir(); !runtime) return fail(runtime.error());

  auto lock_file = qm::base::open_lock_file(paths.hub_lock_file());
  if (!lock_file) return fail(lock_file.error());
  if (::flock(lock_file->get(), LOCK_EX | LOCK_NB) != 0) return fail(kAnotherHub);
  // The runtime directory is whatever QM_RUNTIME_DIR says; the data is what must have one owner.
  auto data_lock = qm::base::open_lock_file(join_path(data_dir, kDataLockName));
  if (!data_lock) return fail(data_lock.error());
  if (::flock(data_lock->get(), LOCK_EX | LOCK_NB) != 0) return fail(kAnotherHub);

  auto store = Store::open(join_path(data_dir, "hub.db"));
  if (!store) return fail(store.error());
  auto audit_log = open_audit_log(join_path(data_dir, "audit.db"));
  if (!audit_log) return fail(audit_log.error());
  auto box_key = load_or_create_box_key(join_path(data_dir, "box.key"));
  if (!box_key) return fail(box_key.error());

  auto exe = qm::base::own_executable();
  if (!exe) return fail(exe.error());
  const std::optional<std::string> home = env_text("HOME");

  auto work_order_report = std::make_shared<std::shared_ptr<qm::base::LinkReport>>();
  std::string work_orders_off;
  auto work_orders = start_work_orders(hub_settings, work_order_report, work_orders_off);

  // Before any worker starts: a process that leaves a worker's tree (a new session, a double
  // fork) is then re-parented to the hub and still counts as a worker at the admin socket.
  if (auto adopted = qm::base::become_child_subreaper(); !adopted) return fail(adopted.error());

  HubParts parts;
  parts.paths = paths;
  parts.settings = hub_settings;
  parts.box_key = std::move(*box_key);
  parts.version = kHubVersion;
  parts.store = std::move(*store);
  parts.audit_log = std::shared_ptr<AuditLog>(std::move(*audit_log));
  parts.desk = std::make_shared<SocketDeskControl>(paths.app_socket());
  // Whether workers get namespaces of their own is found once; when they cannot, the hub starts
  // none (unless the owner set that they run without) and says so here, in its status and in the
  // doctor.
  const qm::base::WorkerIsolation isolation = qm::base::probe_worker_isolation();
  const bool unisolated = hub_settings.claude.run_unisolated;
  if (!qm::base::workers_isolated(isolation, unisolated))
    hub_log(HubLogLevel::warn, kDaemonTarget, qm::base::workers_text(isolation, unisolated));
  // The workers' threads run in one group, which the stop joins after closing them.
  auto worker_tasks = std::make_shared<qm::base::TaskGroup>("workers");
  parts.tool_effects = qm::agents::load_tool_effects(home);
  // Fetches nothing yet: the key set is downloaded on the first sign-in.
  if (hub_settings.account_mode != qm::config::AccountMode::off)
    parts.verifier = setup_jwt_verifier(hub_settings.issuer, hub_settings.jwks_url, hub_settings.audience);
  parts.log = [](LogLevel level, std::string_view target, std::string_view text) {
    hub_log(to_log_level(level), target, text);
  };
  auto hub = Hub::create(std::move(parts));
  if (!hub) return fail(hub.error());
  std::shared_ptr<Hub> shared_hub = std::move(*hub);
  // Before any worker runs, so before any gateway connection.
  if (work_orders) {
    *work_order_report = hub_link_report(shared_hub, "work_orders", kDaemonTarget);
    shared_hub->links().set("work_orders",
                            fmt::format("on; the gateway at {} is reached with the first work order", work_orders->url));
  } else {
    shared_hub->links().set("work_orders", work_orders_off);
  }
  // A sandboxed worker's own socket answers through the conversations, which are made after their
  // launcher; a weak hold, since the conversations own the launcher.
  auto answering = std::make_shared<std::weak_ptr<Conversations>>();
  WorkerRequests worker_requests = [answering](const std::string& conversation, const qm::proto::AdminRequest& request,
                                               std::optional<std::uint32_t> peer_pid) {
    auto conversations = answering->lock();
    if (!conversations) return qm::proto::Response{false, std::string(kWorkerSocketRefusal), {}};
    return handle_worker_request(*conversations, conversation, request, peer_pid);
  };
  auto claude = ClaudeLauncher::create(paths, settings, *exe, isolation, std::move(worker_requests));
  claude->use_tasks(worker_tasks);
  // The hub's one launcher: Claude Code conversations go to the Claude Code launcher.
  auto conversations = Conversations::create(
      shared_hub, std::make_shared<TargetRouter>(std::move(claude),
                                                 PaneDesk{shared_hub->desk(), shared_hub->monotonic_clock()},
                                                 PaneSleep{}, worker_tasks, std::move(work_orders)));
  *answering = conversations;

  RunningHub running;
  running.paths = paths;
  running.hub = shared_hub;
  running.conversations = conversations;
  running.lock_file = std::move(*lock_file);
  running.data_lock_file = std::move(*data_lock);
  running.worker_tasks = worker_tasks;
  running.clock_tasks = std::make_shared<qm::base::TaskGroup>("clock");
  running.services = std::make_shared<qm::base::Services>();

  const std::string bind = overrides.bind.value_or(hub_settings.bind);
  const std::uint16_t port = overrides.port.value_or(hub_settings.port);
  auto ops = std::make_shared<OperationRegistry>();
  add_builtin_operations(*ops, conversations);
  // The relay's channels call the same operations as the listener's sessions.
  std::shared_ptr<const OperationRegistry> relay_ops = ops;
  auto routes = std::make_shared<HubListener>(shared_hub, std::move(ops));
  // Shared by the listener's service and the tailnet's: the stop says goodbye on both at once.
  struct Listeners {
    std::optional<HttpListener> main;
    std::optional<HttpListener> tailnet;
  };
  auto listeners = std::make_shared<Listeners>();
  std::optional<TailnetStatus> tailnet;
  auto admin = std::make_shared<std::shared_ptr<AdminServer>>();
  auto tailnet_link_slot = std::make_shared<std::shared_ptr<qm::base::Link>>();

  std::vector<qm::base::Service> services;
  services.push_back({"clock",
                      [clock = running.clock_tasks, conversations] {
                        ClockPace pace;
                        pace.reap_orphans = true;
                        return start_clock(*clock, conversations, pace);
                      },
                      [clock = running.clock_tasks] { (void)clock->stop_and_join(kClockGrace); }});
  // Nothing to start: workers are launched by messages. Stopped after the listeners, before the clock.
  services.push_back({"workers", [] { return qm::base::Result<void>(); },
                      [weak = std::weak_ptr<Conversations>(conversations), worker_tasks] {
                        if (auto c = weak.lock()) close_all(c->take_all_workers());
                        (void)worker_tasks->stop_and_join(kWorkerGrace);
                      }});
  services.push_back({"listener",
                      [&, listeners]() -> qm::base::Result<void> {
                        tailnet = ask_tailnet(*shared_hub, hub_settings);
                        auto listener = start_listener(routes, bind, port);
                        if (!listener) return fail(listener.error());
                        listeners->main = *listener;
                        shared_hub->links().set("listen", address_text(*listener));
                        shared_hub->links().set("workers", qm::base::workers_text(isolation, unisolated));
                        return {};
                      },
                      [listeners, weak = std::weak_ptr<Hub>(shared_hub)] {
                        if (listeners->main) stop_listener(*listeners->main);
                        if (listeners->tailnet) stop_listener(*listeners->tailnet);
                        if (auto h = weak.lock()) h->sessions().disconnect_all(kStoppingReason);
                        // Every session gets the grace to send its bye and its thread to end.
                        const auto grace = qm::base::Deadline::after(kListenerStopGrace);
                        if (listeners->main) (void)join_listener(*listeners->main, grace);
                        if (listeners->tailnet) (void)join_listener(*listeners->tailnet, grace);
                      }});
  services.push_back({"admin socket",
                      [&, admin]() -> qm::base::Result<void> {
                        auto handler = std::make_shared<const AdminHandler>(
                            [conversations](const qm::proto::AdminRequest& request,
                                            std::optional<std::uint32_t> peer_pid) {
                              return handle_admin_request(*conversations, request, peer_pid);
                            });
                        auto started = start_admin_socket(std::move(handler), paths.hub_socket());
                        if (!started) return fail(started.error());
                        *admin = std::move(*started);
                        return {};
                      },
                      [admin, weak = std::weak_ptr<Hub>(shared_hub), socket = paths.hub_socket()] {
                        // A question still waiting is answered no: nobody can answer it any more,
                        // and its asker's thread ends with the socket.
                        if (auto h = weak.lock()) (void)h->approvals().expire_all();
                        if (*admin) (*admin)->stop();
                        (void)::unlink(socket.c_str());
                      }});
  services.push_back({"tailnet",
                      [&, listeners, tailnet_link_slot]() -> qm::base::Result<void> {
                        if (!tailnet) return {};
                        auto listener = start_tailnet_listener(routes, *tailnet->dns_name);
                        if (!listener) {
                          shared_hub->links().set("tailnet", fmt::format("not published: {}", listener.error()));
                          return {};
                        }
                        listeners->tailnet = *listener;
                        auto link = tailnet_link(shared_hub, listener->port(), *tailnet);
                        add_cut_hooks(shared_hub->cut_hooks(), link);
                        link->start();
                        *tailnet_link_slot = std::move(link);
                        return {};
                      },
                      [tailnet_link_slot] {
                        if (*tailnet_link_slot) (*tailnet_link_slot)->stop();
                      }});

  auto relay_slot = std::make_shared<std::shared_ptr<qm::base::Link>>();
  services.push_back({"relay",
                      [&, relay_slot]() -> qm::base::Result<void> {
                        *relay_slot = start_relay_link(shared_hub, relay_ops, hub_settings);
                        return {};
                      },
                      [relay_slot, weak = std::weak_ptr<Hub>(shared_hub)] {
                        if (!*relay_slot) return;
                        // Relayed clients hear why before their channels close with the connection.
                        if (auto h = weak.lock()) h->sessions().disconnect_all(kStoppingReason);
                        (*relay_slot)->stop();
                      }});

  if (hub_settings.telegram.enabled) {
    running.telegram = telegram_link(conversations, settings, paths);
    services.push_back(running.telegram->service());
  }

  auto slack = std::make_shared<std::shared_ptr<SlackChannel>>();
  // Slack never fails start-up: its failures are its link status.
  services.push_back({"slack",
                      [&, slack]() -> qm::base::Result<void> {
                        *slack = slack_channel_of_settings(conversations, hub_settings);
                        if (*slack) (*slack)->start();
                        return {};
                      },
                      [slack] {
                        if (*slack) (*slack)->stop();
                      }});

  if (auto started = running.services->start(std::move(services)); !started) {
    shared_hub->set_stopping();
    return fail(started.error());
  }

  const std::string address = address_text(*listeners->main);
  (void)shared_hub->audit("start", "hub", "hub", std::nullopt,
                          Value(Object{{"listen", address}, {"version", kHubVersion}}));

  running.listen_address = address;
  running.listener = *listeners->main;
  running.tailnet_listener = listeners->tailnet;
  running.tailnet = *tailnet_link_slot;
  running.relay = *relay_slot;
  running.tailnet_published = running.tailnet && running.tailnet->up();
  running.admin = *admin;
  running.slack = *slack;
  return running;
}

void run_until_stopped(RunningHub& running, const std::atomic<bool>& stop_flag, int wake_fd) {
  constexpr std::chrono::milliseconds kLook{200};
  // Without a descriptor (-1) poll only waits out the look.
  pollfd ready{wake_fd, POLLIN, 0};
  while (!stop_flag.load() && !running.hub->is_stopping()) (void)::poll(&ready, 1, static_cast<int>(kLook.count()));
  stop_hub(running);
}

void stop_hub(RunningHub& running) {
  Hub& hub = *running.hub;
  hub.set_stopping();
  (void)hub.audit("stop", "hub", "hub", std::nullopt, Value(Object{}));
  // Both chats are asked at once; the services then wait for each in turn.
  if (running.slack) running.slack->request_stop();
  if (running.telegram) running.telegram->request_stop();
  if (running.services) running.services->stop();
}

}  // namespace qm::hub
