#pragma once
// The hub's admin socket: a Unix stream socket in the private runtime directory through which
// programs of the same user reach the running hub, one request line and one reply line per
// connection.


#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qm-base/fd.hpp"
#include "qm-base/result.hpp"
#include "qm-base/task_group.hpp"
#include "qm-proto/admin_protocol.hpp"

namespace qm::hub {

inline constexpr std::size_t kAdminRequestLimit = 1048576;
inline constexpr std::size_t kAdminReplyLimit = 4194304;
inline constexpr std::chrono::seconds kAdminReceiveTimeout{5};
inline constexpr std::chrono::seconds kAdminSendTimeout{10};
inline constexpr std::size_t kAdminConnStack = 524288;
// Requests answered at once, each on a thread of its own; more wait in a queue of whole requests.
inline constexpr std::size_t kAdminConnectionLimit = 32;
inline constexpr std::size_t kAdminQueueLimit = 1024;
// Threads that have answered a request and wait for the next one, and how long each waits.
inline constexpr std::size_t kAdminIdleThreads = 4;
inline constexpr std::chrono::seconds kAdminIdleWait{60};
// Connections whose request is still being read (one thread reads them all); beyond, the one that
// has waited longest is closed. Bounded well below the usual descriptor limit, so a crowd of
// silent peers leaves the rest of the hub its descriptors.
inline constexpr std::size_t kAdminReadingLimit = 512;
inline constexpr std::size_t kAdminAcceptsPerRound = 64;
// How long the stop waits for the socket's threads.
inline constexpr std::chrono::milliseconds kAdminStopGrace{2000};

// Turns one request into its reply; given the peer's process id when the socket gave one. The
// requests that add or remove a way in run the peer check themselves.
using AdminHandler =
    std::function<proto::Response(const proto::AdminRequest& request, std::optional<std::uint32_t> peer_pid)>;

// The running socket; its destruction stops it.
class AdminServer {
 public:
  class Impl;
  explicit AdminServer(std::shared_ptr<Impl> impl);
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // Stops reading and answering, closes the connections not yet answered and joins the socket's
  // threads (those answering a request get the stop grace). The socket file stays.
  void stop();

 private:
  std::shared_ptr<Impl> impl_;
};

// Binds `socket_path` (mode 0600) in its directory, which must be private to this user, and
// starts the thread "hub-admin" holding a share of the handler. Fails with "another hub already
// answers on {}" when a server answers there already.
[[nodiscard]] qm::base::Result<std::unique_ptr<AdminServer>> start_admin_socket(
    std::shared_ptr<const AdminHandler> handler, const std::string& socket_path);

// Serves `listener` (bound and listening) like the admin socket, with `handler`, on a task
// "hub-worker-sock" of `tasks` until `end` becomes readable (a process descriptor: until that
// process has ended) or the group is stopped; its answering threads are then stopped and joined
// and the listener is closed.
[[nodiscard]] qm::base::Result<void> serve_socket_until(std::shared_ptr<const AdminHandler> handler,
                                                        base::UniqueFd listener, base::UniqueFd end,
                                                        base::TaskGroup& tasks);

// Serves one accepted connection and closes it: only a peer of this user with a process id is
// answered, and only within the time limits; never reports anything to its caller.
void handle_admin_connection(const AdminHandler& handler, base::UniqueFd connection);

// The client: one request, one reply, everything within `timeout` counted from the start. A reply
// with "ok" false comes back as a Response; failures are texts. The reply is watched for awake
// during its first `awake` (see base::wait_ready_awake_first).
[[nodiscard]] qm::base::Result<proto::Response> admin_request(const std::string& socket_path,
                                                              const proto::AdminRequest& request,
                                                              std::chrono::milliseconds timeout,
                                                              std::chrono::microseconds awake = {});

}  // namespace qm::hub
