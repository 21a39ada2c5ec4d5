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
#include "qm-proto/admin_protocol.hpp"

namespace qm::hub {

inline constexpr std::size_t kAdminRequestLimit = 1048576;
inline constexpr std::size_t kAdminReplyLimit = 4194304;
inline constexpr std::chrono::seconds kAdminReceiveTimeout{5};
inline constexpr std::chrono::seconds kAdminSendTimeout{10};
inline constexpr std::size_t kAdminConnStack = 524288;
// Connections served at once, each on its own thread; more wait in the listen backlog (no thread,
// nothing read) until one of those ends, which the receive limit bounds.
inline constexpr std::size_t kAdminConnectionLimit = 32;
// Threads that have served a connection and wait for the next one, and how long each waits.
inline constexpr std::size_t kAdminIdleThreads = 4;
inline constexpr std::chrono::seconds kAdminIdleWait{60};

// Turns one request into its reply; given the peer's process id when the socket gave one. The
// requests that add or remove a way in run the peer check themselves.
using AdminHandler =
    std::function<proto::Response(const proto::AdminRequest& request, std::optional<std::uint32_t> peer_pid)>;

// Binds `socket_path` (mode 0600) in its directory, which must be private to this user, and
// starts the detached accept thread "hub-admin" holding a share of the handler. Fails with
// "another hub already answers on {}" when a server answers there already.
[[nodiscard]] qm::base::Result<void> start_admin_socket(std::shared_ptr<const AdminHandler> handler,
                                                                      const std::string& socket_path);

// Serves `listener` (bound and listening) like the admin socket, with `handler`, on a detached
// thread "hub-worker-sock" until `end` becomes readable (a process descriptor: until that process
// has ended); the listener is then closed.
[[nodiscard]] qm::base::Result<void> serve_socket_until(std::shared_ptr<const AdminHandler> handler,
                                                        base::UniqueFd listener, base::UniqueFd end);

// Serves one accepted connection and closes it: only a peer of this user with a process id is
// answered, and only within the time limits; never reports anything to its caller.
void handle_admin_connection(const AdminHandler& handler, base::UniqueFd connection);

// The client: one request, one reply, everything within `timeout` counted from the start. A reply
// with "ok" false comes back as a Response; failures are texts.
[[nodiscard]] qm::base::Result<proto::Response> admin_request(const std::string& socket_path,
                                                                            const proto::AdminRequest& request,
                                                                            std::chrono::milliseconds timeout);

}  // namespace qm::hub
