#pragma once
// The hub's one network listener: a small HTTP/1.1 server on a loopback address. One request per
// connection, one thread per connection, at most 64 alive, of which at most 16 of the owner's that
// have not signed in, and a few of each other local user's (a new connection makes room by closing
// the oldest of its share once that one has had a moment to sign in); `/v1/ws` hands its
// connection to a client session for the session's whole life.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qm-base/deadline.hpp"
#include "qm-base/result.hpp"
#include "qm-base/task_group.hpp"
#include "qm-config/settings.hpp"
#include "qm-hub/util/client_transport.hpp"
#include "qm-hub/util/socket_out.hpp"
#include "qm-proto/json_value.hpp"
#include "qm-proto/records.hpp"

namespace qm::hub {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request head as the routes see it: the body (if any) is still unread in the socket.
struct RequestHead {
  std::string method;
  std::string path;    // the target up to the first "?", not decoded
  std::string target;  // the whole target as sent
  HeaderList headers;
  std::uint64_t body_length = 0;
  // How the request reached the hub, as the Host check decided; the narrowest until it has.
  proto::Via via = proto::Via::tunnel;
  // A route calls it once the request has shown a signed-in device's credential (a file ticket):
  // the listener then no longer counts the connection among those it closes to make room.
  std::function<void()> signed_in;
};

// One route: a method and an exact path, or a path prefix. Its handler writes one complete answer
// on the connection (write_http_response); `rest` is the path after a prefix, empty for an exact
// path.
struct Route {
  std::string method;
  std::string path;
  bool prefix = false;
  std::function<void(int fd, const RequestHead& head, std::string_view rest)> handler;
};
using RouteTable = std::vector<Route>;

// The first route of the table for this method and path, and the rest of the path after its prefix.
const Route* find_route(const RouteTable& routes, std::string_view method, std::string_view path,
                        std::string_view& rest);

// What the listener needs of the hub: its current settings, the routes that live beside the hub's
// state (read once when the listener starts), and the client sessions.
class ListenerHub {
 public:
  virtual ~ListenerHub() = default;
  virtual config::HubSettings hub_settings() const = 0;
  virtual RouteTable routes() = 0;
  // Runs a client's session on this connection's thread; returns when it is over.
  virtual void client_session(std::unique_ptr<ClientTransport> transport, proto::Via via,
                              std::optional<std::string> tailnet_login) = 0;
};

inline constexpr std::uint32_t kMaxConnections = 64;
// Of those, the ones not signed in (reading their head, on a route that has shown no ticket, or in
// a client session before its sign-in): so a sign-in always finds room while fewer than 64 have.
inline constexpr std::size_t kMaxUnsignedConnections = 16;
// Another local user's own share of them (the peer's uid on loopback is known), and all other
// users' together: their floods take only their own room, never the owner's. Room for a page's
// requests at once, for a tunnel that runs as a user of its own.
inline constexpr std::size_t kOtherUserUnsigned = 8;
inline constexpr std::size_t kOtherUsersUnsigned = 16;
// How long a connection that has not signed in is kept from being closed to make room: time for
// a sign-in on a busy machine, so that connections opened in a tight loop cannot end each other's
// chance at once.
inline constexpr std::chrono::milliseconds kSignInGrace{2000};
// Threads that write events to a listener's WebSocket connections. One: its gathered writes keep
// up with a burst to every connection, and each thread more costs a wake per event.
inline constexpr std::size_t kOutputThreads = 1;
// How long a stopping listener waits for its connections' threads, and how long more for those it
// then cuts off.
inline constexpr std::chrono::milliseconds kListenerStopGrace{2000};
inline constexpr std::chrono::milliseconds kListenerCutOffGrace{2000};
// The allocator pools the hub's threads share. One thread per connection, each with a pool of its
// own, kept about twice the memory after a burst of events (a pool keeps what its thread once used).
inline constexpr int kAllocatorPools = 8;
inline constexpr std::size_t kMaxHeadBytes = 16384;
inline constexpr std::size_t kMaxHeaders = 64;

struct HttpListener {
  sockaddr_storage address{};  // the bound local address
  socklen_t address_length = 0;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<std::uint32_t>> live;  // connections holding a slot now
  // "hub-accept" and a "hub-conn" per connection.
  std::shared_ptr<qm::base::TaskGroup> tasks;
  std::uint16_t port() const;
};

struct ListenerContext {
  // Set on the tailnet's listener alone: the one name it answers to.
  std::optional<std::string> tailnet_host;
  std::shared_ptr<ListenerHub> hub;
  std::uint16_t port = 0;
  RouteTable routes;
  // The threads that write the sessions' events; shared by the connections of this listener.
  std::shared_ptr<IoPool> io;
};

bool is_loopback_host(std::string_view host);

// The main listener: it answers to loopback names and to the tunnel hosts of the settings.
[[nodiscard]] qm::base::Result<HttpListener> start_listener(std::shared_ptr<ListenerHub> hub, std::string_view bind,
                                                            std::uint16_t port);
// The listener Tailscale forwards to, on 127.0.0.1 and a free port, with the same routes. Every
// connection it accepts came through the tailnet: its Host must be the tailnet name (a loopback
// name is refused, never taken as loopback), and only here is the tailnet login header believed.
[[nodiscard]] qm::base::Result<HttpListener> start_tailnet_listener(std::shared_ptr<ListenerHub> hub,
                                                                    std::string tailnet_host);
// Sets the stop flag and wakes the blocked accept with one connection of its own.
void stop_listener(const HttpListener& listener);
// Stops the listener and waits until `deadline` for its threads; then cuts off the connections
// still running (their blocked reads and writes wake) and waits a moment more. The names of those
// still running after that, which are reported and let go.
std::vector<std::string> join_listener(const HttpListener& listener, qm::base::Deadline deadline);

// Reading a head from the bytes peeked so far.
struct HeadParse {
  enum class Status { complete, partial, error } status = Status::partial;
  RequestHead head;
  std::size_t head_length = 0;  // bytes of the head, the blank line included
};
HeadParse parse_request_head(std::string_view bytes);
// A reply head read by the hub's own client, up to and including its blank line.
struct ReplyHead {
  bool ok = false;
  std::string error;  // the parser's text when not ok
  unsigned status = 0;
  HeaderList headers;
};
ReplyHead parse_reply_head(std::string_view bytes);
// The head peeked from a connection with its receive time-out set, left unread in the socket;
// none when the connection is to be closed without an answer (closed, broken, too large, too slow).
std::optional<HeadParse> peek_head(int fd);
// Reads and drops exactly `length` bytes; false when the connection fails first.
bool consume_bytes(int fd, std::size_t length);
// Writes every byte, retrying only on signals; false on any other failure.
bool send_bytes(int fd, std::string_view bytes);

void write_http_response(int fd, unsigned status, std::string_view content_type, const HeaderList& extra,
                         std::string_view body);
// The head of such an answer alone, for a body of `length` bytes the caller sends itself; false
// when the connection failed.
bool write_http_head(int fd, unsigned status, std::string_view content_type, const HeaderList& extra,
                     std::uint64_t length);
void write_json_response(int fd, unsigned status, const proto::Value& value);
// A plain-text answer: the message is the whole body.
void write_text_response(int fd, unsigned status, std::string_view message);

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name);

// The "Content-Length" value: unsigned decimal with an optional "+", anything else 0.
std::uint64_t read_content_length(std::string_view value);

}  // namespace qm::hub
