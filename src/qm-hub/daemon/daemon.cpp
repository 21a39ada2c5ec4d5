#include "qm-hub/daemon/daemon.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "qm-base/deadline.hpp"
#include "qm-base/files.hpp"
#include "qm-base/os_error.hpp"
#include "qm-hub/admin/admin_socket.hpp"
#include "qm-hub/ops/admin_requests.hpp"
#include "qm-hub/ops/builtin_operations.hpp"
#include "qm-hub/conversations/conversations.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/daemon/clock.hpp"
#include "qm-hub/daemon/links.hpp"
#include "qm-hub/daemon/listener_adapter.hpp"
#include "qm-hub/daemon/socket_desk_control.hpp"
#include "qm-agents/tool_effects.hpp"
#include "qm-hub/jwt/jwt_verifier.hpp"
#include "qm-hub/log/log_writer.hpp"
#include "qm-hub/store/audit.hpp"
#include "qm-hub/store/store.hpp"
#include "qm-hub/workers/claude_launcher.hpp"
#include "qm-hub/workers/target_router.hpp"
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
// How long the stop gives the sessions to say goodbye before the process ends under them.
constexpr std::chrono::milliseconds kByeGrace{2000};
// A closed worker's threads still write its end to the store and the audit log; the process ends
// right after the stop and must not end under them.
constexpr std::chrono::milliseconds kWorkerGrace{5000};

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

// The lock file: created private, never through a link, and only ever a plain file.
[[nodiscard]] qm::base::Result<qm::base::UniqueFd> open_lock_file(const std::string& path) {
  qm::base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) return fail(path_error(path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(path_error(path, errno));
  if (!S_ISREG(st.st_mode)) return fail(path_error(path, EINVAL));
  return fd;
}

[[nodiscard]] qm::base::Result<std::string> own_executable() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return fail(os_error_text(errno));
  if (static_cast<std::size_t>(n) >= buf.size()) return fail(os_error_text(ENAMETOOLONG));
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// The links this hub has no client for: switched on, each says so in its status.
void report_missing_links(Hub& hub, const qm::config::HubSettings& s) {
  if (s.relay.enabled) {
    if (qm::config::relay_is_default(s.relay.url) && s.account_mode == qm::config::AccountMode::off) {
      hub.links().set("relay",
                          "off: the larkfen relay is for signed-in accounts (set hub.account_mode = \"required\", or "
                          "point hub.relay.url at your own relay)");
    } else {
      hub.links().set("relay", "off: this hub was built without the relay client");
    }
  }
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

  auto lock_file = open_lock_file(paths.hub_lock_file());
  if (!lock_file) return fail(lock_file.error());
  if (::flock(lock_file->get(), LOCK_EX | LOCK_NB) != 0) return fail(kAnotherHub);
  // The runtime directory is whatever QM_RUNTIME_DIR says; the data is what must have one owner.
  auto data_lock = open_lock_file(join_path(data_dir, kDataLockName));
  if (!data_lock) return fail(data_lock.error());
  if (::flock(data_lock->get(), LOCK_EX | LOCK_NB) != 0) return fail(kAnotherHub);

  auto store = Store::open(join_path(data_dir, "hub.db"));
  if (!store) return fail(store.error());
  auto audit_log = open_audit_log(join_path(data_dir, "audit.db"));
  if (!audit_log) return fail(audit_log.error());
  auto box_key = load_or_create_box_key(join_path(data_dir, "box.key"));
  if (!box_key) return fail(box_key.error());

  auto exe = own_executable();
  if (!exe) return fail(exe.error());
  const std::optional<std::string> home = env_text("HOME");

  if (hub_settings.ploverd.enabled)
    hub_log(HubLogLevel::warn, kDaemonTarget,
            "hub: work orders are switched off: this hub was built without the work-order gateway");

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
  // Whether workers get namespaces of their own is found once; when they cannot, the hub says so
  // (here, in its status and in the doctor) and starts them as before.
  const qm::base::WorkerIsolation isolation = qm::base::probe_worker_isolation(env_text("PATH"));
  if (!isolation.isolated()) hub_log(HubLogLevel::warn, kDaemonTarget, qm::base::isolation_text(isolation));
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
  // A sandboxed worker's own socket answers through the conversations, which are made after their
  // launcher; a weak hold, since the conversations own the launcher.
  auto answering = std::make_shared<std::weak_ptr<Conversations>>();
  WorkerRequests worker_requests = [answering](const std::string& conversation, const qm::proto::AdminRequest& request,
                                               std::optional<std::uint32_t> peer_pid) {
    auto conversations = answering->lock();
    if (!conversations) return qm::proto::Response{false, std::string(kWorkerSocketRefusal), {}};
    return handle_worker_request(*conversations, conversation, request, peer_pid);
  };
  // The hub's one launcher: Claude Code conversations go to the Claude Code launcher.
  auto conversations = Conversations::create(
      shared_hub,
      std::make_shared<TargetRouter>(ClaudeLauncher::create(paths, settings, *exe, isolation, std::move(worker_requests)),
                                     PaneDesk{shared_hub->desk(), shared_hub->monotonic_clock()}));
  *answering = conversations;

  ClockPace pace;
  pace.reap_orphans = true;
  start_clock(conversations, pace);

  const std::string bind = overrides.bind.value_or(hub_settings.bind);
  const std::uint16_t port = overrides.port.value_or(hub_settings.port);
  const std::optional<TailnetStatus> tailnet = ask_tailnet(*shared_hub, hub_settings);
  auto ops = std::make_shared<OperationRegistry>();
  add_builtin_operations(*ops, conversations);
  auto routes = std::make_shared<HubListener>(shared_hub, std::move(ops));
  auto listener = start_listener(routes, bind, port);
  if (!listener) {
    shared_hub->set_stopping();
    return fail(listener.error());
  }
  const std::string address = address_text(*listener);
  shared_hub->links().set("listen", address);
  shared_hub->links().set("workers", qm::base::isolation_text(isolation));

  auto handler = std::make_shared<const AdminHandler>(
      [conversations](const qm::proto::AdminRequest& request, std::optional<std::uint32_t> peer_pid) {
        return handle_admin_request(*conversations, request, peer_pid);
      });
  if (auto admin = start_admin_socket(std::move(handler), paths.hub_socket()); !admin) {
    shared_hub->set_stopping();
    stop_listener(*listener);
    return fail(admin.error());
  }

  TailnetLink tailnet_link;
  if (tailnet) tailnet_link = publish_on_tailnet(shared_hub, routes, *tailnet);
  report_missing_links(*shared_hub, hub_settings);
  resolve_chat_tokens(*shared_hub, hub_settings);

  (void)shared_hub->audit("start", "hub", "hub", std::nullopt,
                          Value(Object{{"listen", address}, {"version", kHubVersion}}));

  RunningHub running;
  running.paths = paths;
  running.listen_address = address;
  running.listener = std::move(*listener);
  running.hub = std::move(shared_hub);
  running.conversations = std::move(conversations);
  running.lock_file = std::move(*lock_file);
  running.data_lock_file = std::move(*data_lock);
  running.tailnet_listener = std::move(tailnet_link.listener);
  running.tailnet_published = tailnet_link.published;
  return running;
}

void run_until_stopped(RunningHub& running, const std::atomic<bool>& stop_flag) {
  while (!stop_flag.load() && !running.hub->is_stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop_hub(running);
}

void stop_hub(RunningHub& running) {
  Hub& hub = *running.hub;
  hub.set_stopping();
  (void)hub.audit("stop", "hub", "hub", std::nullopt, Value(Object{}));
  if (running.tailnet_published) tailnet_unpublish();
  stop_listener(running.listener);
  if (running.tailnet_listener) stop_listener(*running.tailnet_listener);
  hub.sessions().disconnect_all(kStoppingReason);
  // The process ends right after the stop; give every session a moment to send its bye, and every
  // connection's thread a moment to end (a session leaves its table before its thread is done).
  const auto grace = qm::base::Deadline::after(kByeGrace);
  auto connections = [&running] {
    uint32_t n = running.listener.live ? running.listener.live->load() : 0;
    if (running.tailnet_listener && running.tailnet_listener->live) n += running.tailnet_listener->live->load();
    return n;
  };
  while ((hub.sessions().size() > 0 || connections() > 0) && !grace.expired())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto workers = running.conversations->take_all_workers();
  for (const auto& worker : workers) worker->close();
  // A worker's threads hold it until they end.
  const auto settle = qm::base::Deadline::after(kWorkerGrace);
  for (const auto& worker : workers)
    while (worker.use_count() > 1 && !settle.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  (void)::unlink(running.paths.hub_socket().c_str());
}

}  // namespace qm::hub
