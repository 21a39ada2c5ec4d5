#include "qm-hub/net/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <http_parser.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "qm-base/ascii.hpp"
#include "qm-base/deadline.hpp"
#include "qm-base/fd.hpp"
#include "qm-base/os_error.hpp"
#include "qm-base/shutdown_on_stop.hpp"
#include "qm-base/tcp_owner.hpp"
#include "qm-base/task_group.hpp"
#include "qm-base/utf8.hpp"
#include "qm-hub/net/web_assets.hpp"
#include "qm-hub/util/lock_order.hpp"
#include "qm-hub/net/ws_transport.hpp"
#include "qm-proto/json_writer.hpp"

namespace qm::hub {

namespace {

constexpr auto kHeadTimeout = std::chrono::seconds(10);
constexpr auto kSendTimeout = std::chrono::seconds(20);
constexpr std::size_t kConnStackBytes = 524288;
// How long the listener waits for a connection it closed to give back its slot.
constexpr auto kMakeRoom = std::chrono::milliseconds(500);

using Clock = std::chrono::steady_clock;

// Whether the blank line that ends a head (CR LF CR LF, or bare line feeds, which the parser takes
// too) lies in `bytes`, looking only at what arrived from `from` on: a head that comes in pieces is
// searched once, not again from its start at every piece.
bool has_head_end(std::string_view bytes, std::size_t from) {
  for (std::size_t i = from > 2 ? from - 2 : 0; (i = bytes.find('\n', i)) != std::string_view::npos; ++i) {
    std::string_view after = bytes.substr(i + 1);
    if (after.starts_with('\n') || after.starts_with("\r\n")) return true;
  }
  return false;
}

using base::ascii_iequals;

bool ascii_istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

// ---- head parsing ----

struct ParseState {
  std::string_view original;
  const char* copy_base = nullptr;
  HeadParse* out = nullptr;
  std::string field;
  std::string value;
  bool have_field = false;
  bool in_value = false;
  bool done = false;
  std::size_t count = 0;
};

ParseState& state_of(http_parser* p) { return *static_cast<ParseState*>(p->data); }

// Names and values are taken from the bytes as received, not from the parser's copy.
std::string_view original_at(ParseState& s, const char* at, std::size_t len) {
  return s.original.substr(static_cast<std::size_t>(at - s.copy_base), len);
}

void finish_header(ParseState& s) {
  if (!s.have_field) return;
  std::string value = base::to_valid_utf8(s.value);
  s.out->head.headers.emplace_back(std::move(s.field), std::string(base::trim_white_space(value)));
  s.field.clear();
  s.value.clear();
  s.have_field = false;
  s.in_value = false;
}

int on_url(http_parser* p, const char* at, std::size_t len) {
  auto& s = state_of(p);
  s.out->head.path.append(original_at(s, at, len));
  return 0;
}

int on_header_field(http_parser* p, const char* at, std::size_t len) {
  auto& s = state_of(p);
  if (s.in_value || !s.have_field) {
    finish_header(s);
    if (++s.count > kMaxHeaders) return 1;
    s.have_field = true;
  }
  s.field.append(original_at(s, at, len));
  return 0;
}

int on_header_value(http_parser* p, const char* at, std::size_t len) {
  auto& s = state_of(p);
  s.in_value = true;
  s.value.append(original_at(s, at, len));
  return 0;
}

int on_headers_complete(http_parser* p) {
  auto& s = state_of(p);
  finish_header(s);
  s.done = true;
  http_parser_pause(p, 1);
  return 0;
}

bool line_names(std::string_view line, std::string_view name) {
  if (!ascii_istarts_with(line, name)) return false;
  std::size_t i = name.size();
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i < line.size() && line[i] == ':';
}

}  // namespace

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (ascii_iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::uint64_t read_content_length(std::string_view value) { return base::parse_unsigned(value, UINT64_MAX).value_or(0); }

namespace {

// Runs the parser over one head up to its blank line. The body is only ever framed by this
// program's own reading of "Content-Length" and "Transfer-Encoding", so the parser must judge
// neither: it sees them under another name.
struct HeadRun {
  bool done = false;
  std::size_t parsed = 0;
  std::string copy;
};
HeadRun run_head_parser(std::string_view bytes, http_parser_type type, http_parser& parser, HeadParse& out) {
  HeadRun run;
  run.copy.assign(bytes);
  std::string& copy = run.copy;
  for (std::size_t at = 0; at < copy.size();) {
    std::size_t end = copy.find('\n', at);
    std::string_view line = std::string_view(copy).substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line_names(line, "content-length") || line_names(line, "transfer-encoding")) copy[at] = 'X';
    if (end == std::string::npos) break;
    at = end + 1;
  }

  ParseState s;
  s.original = bytes;
  s.copy_base = copy.data();
  s.out = &out;
  http_parser_init(&parser, type);
  parser.data = &s;
  http_parser_settings settings;
  http_parser_settings_init(&settings);
  settings.on_url = on_url;
  settings.on_header_field = on_header_field;
  settings.on_header_value = on_header_value;
  settings.on_headers_complete = on_headers_complete;
  run.parsed = http_parser_execute(&parser, &settings, copy.data(), copy.size());
  run.done = s.done;
  return run;
}

}  // namespace

HeadParse parse_request_head(std::string_view bytes) {
  HeadParse out;
  http_parser parser;
  HeadRun run = run_head_parser(bytes, HTTP_REQUEST, parser, out);
  const std::string& copy = run.copy;
  const std::size_t parsed = run.parsed;

  if (!run.done) {
    out.status = HTTP_PARSER_ERRNO(&parser) == HPE_OK ? HeadParse::Status::partial : HeadParse::Status::error;
    return out;
  }
  if (parser.http_major != 1) {
    out.status = HeadParse::Status::error;
    return out;
  }
  // Paused in the head's last callback, the parser stands on the byte it took as the final line
  // feed; it takes any byte after the blank line's CR, and anything but a LF would shift the body.
  if (parsed >= copy.size() || copy[parsed] != '\n') {
    out.status = HeadParse::Status::error;
    return out;
  }
  out.head_length = parsed + 1;
  out.head.method = http_method_str(static_cast<http_method>(parser.method));
  out.head.target = out.head.path;
  if (auto q = out.head.path.find('?'); q != std::string::npos) out.head.path.resize(q);
  if (auto cl = find_header(out.head.headers, "Content-Length")) out.head.body_length = read_content_length(*cl);
  out.status = HeadParse::Status::complete;
  return out;
}

ReplyHead parse_reply_head(std::string_view bytes) {
  ReplyHead reply;
  HeadParse out;
  http_parser parser;
  HeadRun run = run_head_parser(bytes, HTTP_RESPONSE, parser, out);
  if (!run.done) {
    auto err = HTTP_PARSER_ERRNO(&parser);
    reply.error = err == HPE_OK ? "the head ends too early" : http_errno_description(err);
    return reply;
  }
  reply.ok = true;
  reply.status = parser.status_code;
  reply.headers = std::move(out.head.headers);
  return reply;
}

// ---- answers ----

namespace {

std::string_view reason_text(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 421: return "Misdirected Request";
    case 429: return "Too Many Requests";
    case 507: return "Insufficient Storage";
    default: return "Error";
  }
}

}  // namespace

// The socket's own send time-out bounds each write; any failure but a signal ends the writing.
bool send_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool write_http_head(int fd, unsigned status, std::string_view content_type, const HeaderList& extra,
                     std::uint64_t length) {
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n"
      "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
      "Cross-Origin-Opener-Policy: same-origin\r\nX-Frame-Options: DENY\r\n"
      "Content-Security-Policy: {}\r\n"
      "Permissions-Policy: camera=(self), microphone=(self), geolocation=()\r\n",
      status, reason_text(status), content_type, length, csp_cached());
  for (const auto& [name, value] : extra) head += fmt::format("{}: {}\r\n", name, value);
  head += "\r\n";
  return send_bytes(fd, head);
}

void write_http_response(int fd, unsigned status, std::string_view content_type, const HeaderList& extra,
                         std::string_view body) {
  if (write_http_head(fd, status, content_type, extra, body.size())) send_bytes(fd, body);
}

void write_json_response(int fd, unsigned status, const proto::Value& value) {
  write_http_response(fd, status, "application/json", {{"Cache-Control", "no-store"}}, proto::to_json(value));
}

void write_text_response(int fd, unsigned status, std::string_view message) {
  write_http_response(fd, status, "text/plain", {}, message);
}

// ---- hosts ----

bool is_loopback_host(std::string_view host) {
  host = base::trim_white_space(host);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (ascii_iequals(host, "localhost")) return true;
  std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return false;
}

std::uint16_t HttpListener::port() const {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

// ---- one connection ----

namespace {

// A live-connection slot: released by its own destruction, so every way out releases it.
class ConnSlot {
 public:
  explicit ConnSlot(std::shared_ptr<std::atomic<std::uint32_t>> live) : live_(std::move(live)) {}
  ConnSlot(ConnSlot&&) = default;
  ConnSlot(const ConnSlot&) = delete;
  ConnSlot& operator=(const ConnSlot&) = delete;
  ConnSlot& operator=(ConnSlot&&) = delete;
  ~ConnSlot() {
    if (live_) live_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<std::uint32_t>> live_;
};

// The share of the unsigned connections a new one counts against: the owner's (a peer socket of the
// hub's own user, or every connection of the tailnet's listener, which all come through Tailscale),
// or another local user's, each its own; a peer whose owner cannot be told counts as a user of its
// own kind, never as the owner.
struct Share {
  bool owner = true;
  std::optional<uid_t> uid;
  bool operator==(const Share&) const = default;
};

Share share_of(int fd) {
  auto uid = base::tcp_peer_owner(fd);
  if (!uid) return {false, std::nullopt};
  static const uid_t self = ::geteuid();
  return {*uid == self, *uid};
}

// A listener's connections that have not signed in, oldest first: those reading their head, on a
// route that has shown no credential, or in a client session before its sign-in. The owner's share
// at most kMaxUnsignedConnections of them, each other local user kOtherUserUnsigned and all of them
// together kOtherUsersUnsigned, so that nobody else's flood takes the owner's room. A new one that
// finds its share full makes room by shutting down the oldest it may displace, which ends that
// one's reading at once; but only one that has had kSignInGrace to sign in: while all are younger
// the new one is refused. A session that signs in (or a route shown a signed-in device's
// ticket) leaves them for good, so anyone who can open connections cannot keep the owner's sign-ins
// out, and cannot end a signed-in session to make room.
class UnsignedConnections {
 public:
  // Holds a descriptor of its own on the socket, so that a shutdown never reaches another socket
  // that took a closed descriptor's number.
  class Entry {
   public:
    Entry(std::shared_ptr<UnsignedConnections> table, std::uint64_t id) : table_(std::move(table)), id_(id) {}
    ~Entry() { table_->remove(id_); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    // The connection has signed in: it is never shut to make room.
    void signed_in() { table_->remove(id_); }

   private:
    std::shared_ptr<UnsignedConnections> table_;
    const std::uint64_t id_;
  };

  // Nothing when no descriptor of its own could be made (out of descriptors): the connection is
  // served all the same, only never closed to make room.
  static std::unique_ptr<Entry> add(const std::shared_ptr<UnsignedConnections>& table, int fd, Share share,
                                    Clock::time_point accepted) {
    base::UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!own) return nullptr;
    OrderedLock lock(table->mu_);
    table->waiting_.push_back({++table->last_id_, std::move(own), std::move(share), accepted});
    return std::make_unique<Entry>(table, table->last_id_);
  }

  // Whether a new connection of `share` may be served: true when its share has room (with `full`,
  // when the listener has a slot) or once the one it displaces has been shut down. That one is the
  // oldest past its grace of its own share, of the other users' when theirs together are full, of
  // any the new one may displace when the listener is full (the owner's anyone's, another user's
  // only other users'); among them, one whose whole head has arrived and waits for its thread is
  // passed over while there are others (on a busy machine a crowd reconnecting at once would
  // otherwise push out a request before it is read). False when there is none.
  bool make_room(const Share& share, bool full, Clock::time_point now) {
    base::UniqueFd displaced;
    {
      OrderedLock lock(mu_);
      std::size_t same = 0, others = 0;
      for (const auto& w : waiting_) {
        same += w.share == share;
        others += !w.share.owner;
      }
      std::function<bool(const Waiting&)> may;
      if (same >= (share.owner ? kMaxUnsignedConnections : kOtherUserUnsigned))
        may = [&](const Waiting& w) { return w.share == share; };
      else if (!share.owner && others >= kOtherUsersUnsigned)
        may = [](const Waiting& w) { return !w.share.owner; };
      else if (full)
        may = [&](const Waiting& w) { return share.owner || !w.share.owner; };
      else
        return true;
      std::string peeked(kMaxHeadBytes, '\0');
      auto head_waits = [&](const Waiting& w) {
        const ssize_t n = ::recv(w.fd.get(), peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
        return n > 0 && has_head_end(std::string_view(peeked).substr(0, static_cast<std::size_t>(n)), 0);
      };
      auto pick = waiting_.end();
      for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if (now - it->accepted < kSignInGrace) break;  // oldest first: the rest are younger still
        if (!may(*it)) continue;
        if (pick == waiting_.end()) pick = it;
        if (!head_waits(*it)) {
          pick = it;
          break;
        }
      }
      if (pick == waiting_.end()) return false;
      displaced = std::move(pick->fd);
      waiting_.erase(pick);
    }
    ::shutdown(displaced.get(), SHUT_RDWR);
    return true;
  }

 private:
  struct Waiting {
    std::uint64_t id;
    base::UniqueFd fd;
    Share share;
    Clock::time_point accepted;
  };
  void remove(std::uint64_t id) {
    base::UniqueFd gone;
    OrderedLock lock(mu_);
    auto it = std::find_if(waiting_.begin(), waiting_.end(), [id](const Waiting& w) { return w.id == id; });
    if (it == waiting_.end()) return;
    gone = std::move(it->fd);
    waiting_.erase(it);
  }

  OrderedMutex mu_{LockRank::unsigned_connections, "unsigned connections"};
  std::deque<Waiting> waiting_ QM_GUARDED_BY(mu_);
  std::uint64_t last_id_ QM_GUARDED_BY(mu_) = 0;
};

struct HostValue {
  std::string name;
  std::optional<std::uint16_t> port;
};

HostValue split_host(std::string_view value) {
  std::string lower = base::ascii_lower(value);
  auto colon = lower.rfind(':');
  if (colon == std::string::npos) return {lower, std::nullopt};
  std::string_view digits = std::string_view(lower).substr(colon + 1);
  for (char c : digits) {
    if (c < '0' || c > '9') return {lower, std::nullopt};
  }
  HostValue out{lower.substr(0, colon), std::nullopt};
  // Digits that do not make a port leave the port out.
  if (auto n = base::parse_unsigned(digits, 65535)) out.port = static_cast<std::uint16_t>(*n);
  return out;
}

bool origin_matches(std::string_view origin, std::string_view host) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() == scheme.size() + host.size() && ascii_istarts_with(origin, scheme) &&
        ascii_iequals(origin.substr(scheme.size()), host)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool consume_bytes(int fd, std::size_t length) {
  std::string sink(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    ssize_t n = ::recv(fd, sink.data() + got, length - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// Asks the kernel to report the socket readable only once it holds more than `bytes`: a head that
// stalls costs no look until more of it has come.
bool wait_beyond(int fd, std::size_t bytes) {
  const int lowat = static_cast<int>(bytes + 1);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat) == 0;
}

}  // namespace

std::optional<HeadParse> peek_head(int fd) {
  auto deadline = base::Deadline::after(kHeadTimeout);
  std::string buffer(kMaxHeadBytes, '\0');
  std::size_t have = 0;    // bytes peeked so far
  std::size_t parsed = 0;  // bytes at the last parse
  bool waits_beyond = false;  // the kernel holds readiness back until more has come
  for (;;) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    const int ready = ::poll(&p, 1, deadline.poll_ms());
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    const auto size = static_cast<std::size_t>(n);
    if (size <= have) {
      // Readable with nothing new: the connection was shut (by the listener making room, or by a
      // peer that can no longer finish its head); else the kernel could not be asked to wait for
      // more, and a little wait stands in.
      if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    const std::string_view bytes = std::string_view(buffer).substr(0, size);
    // Parsed when the head may be whole, and else only as it doubles, so that bad bytes are still
    // refused early but a head dripped in byte by byte is not parsed again at every byte.
    if (has_head_end(bytes, have) || size >= 2 * parsed) {
      HeadParse head = parse_request_head(bytes);
      parsed = size;
      if (head.status == HeadParse::Status::complete) {
        if (waits_beyond) (void)wait_beyond(fd, 0);
        return head;
      }
      if (head.status == HeadParse::Status::error) return std::nullopt;
    }
    have = size;
    if (size >= kMaxHeadBytes || deadline.expired()) return std::nullopt;
    waits_beyond = wait_beyond(fd, have);
  }
}

const Route* find_route(const RouteTable& routes, std::string_view method, std::string_view path,
                        std::string_view& rest) {
  for (const Route& r : routes) {
    if (r.method != method) continue;
    if (r.prefix ? path.starts_with(r.path) : path == r.path) {
      rest = r.prefix ? path.substr(r.path.size()) : std::string_view();
      return &r;
    }
  }
  return nullptr;
}

namespace {

void handle_http(base::UniqueFd& conn, const ListenerContext& ctx,
                 const std::shared_ptr<UnsignedConnections::Entry>& entry, const std::stop_token& stop) {
  int fd = conn.get();
  // Only while this thread owns the descriptor: a WebSocket session takes it over below.
  std::optional<std::stop_callback<base::ShutdownOnStop>> on_stop;
  on_stop.emplace(stop, base::ShutdownOnStop{fd});
  timeval rcv{static_cast<time_t>(kHeadTimeout.count()), 0};
  timeval snd{static_cast<time_t>(kSendTimeout.count()), 0};
  // A connection whose time-outs cannot be set could hold its slot for ever: drop it.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) != 0) {
    return;
  }
  int one = 1;
  // Without TCP_NODELAY small replies only leave a little later.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  config::HubSettings settings = ctx.hub->hub_settings();
  csp_refresh(settings);

  // What a session's sign-in or a route's ticket calls: the connection leaves the unsigned share.
  std::function<void()> signed_in;
  if (entry) signed_in = [entry] { entry->signed_in(); };

  std::optional<HeadParse> parsed = peek_head(fd);
  if (!parsed) return;
  RequestHead& head = parsed->head;

  auto host_value = find_header(head.headers, "Host");
  if (!host_value) return write_text_response(fd, 400, "no Host");
  HostValue host = split_host(*host_value);

  proto::Via via;
  if (ctx.tailnet_host) {
    // Only Tailscale's forwarding reaches this listener on purpose; any other name came from
    // something else on this machine.
    if (!ascii_iequals(*ctx.tailnet_host, host.name))
      return write_text_response(fd, 421, "this hub does not answer to that name");
    via = proto::Via::tailnet;
  } else if (is_loopback_host(host.name) && (!host.port || *host.port == ctx.port)) {
    via = proto::Via::loopback;
  } else {
    bool listed = false;
    for (const auto& h : settings.hosts) listed = listed || ascii_iequals(h, host.name);
    if (!listed) return write_text_response(fd, 421, "this hub does not answer to that name");
    via = proto::Via::tunnel;
  }

  head.via = via;

  if (auto origin = find_header(head.headers, "Origin"); origin && !origin_matches(*origin, *host_value)) {
    return write_text_response(fd, 403, "cross-origin requests are not accepted");
  }

  if (auto upgrade = find_header(head.headers, "Upgrade"); upgrade && ascii_iequals(*upgrade, "websocket")) {
    if (head.path == "/v1/ws" && head.method == "GET") {
      // The login header is Tailscale's word only on its own listener; elsewhere anyone could write it.
      auto login = ctx.tailnet_host ? find_header(head.headers, "tailscale-user-login") : std::nullopt;
      on_stop.reset();
      return upgrade_ws(std::move(conn), ctx.hub, via, std::move(login), ctx.io.get(), std::move(signed_in));
    }
    return write_text_response(fd, 404, "no such WebSocket");
  }

  if (!consume_bytes(fd, parsed->head_length)) return;

  const std::string& path = head.path;
  std::string_view rest;
  if (head.method == "GET" && path == "/healthz") {
    write_http_response(fd, 200, "text/plain", {{"Cache-Control", "no-store"}}, "ok");
  } else if (const Route* route = find_route(ctx.routes, head.method, path, rest)) {
    head.signed_in = std::move(signed_in);
    route->handler(fd, head, rest);
  } else if (head.method == "GET") {
    serve_asset(fd, path);
  } else {
    write_text_response(fd, 405, "method not allowed");
  }
}

// Connections refused for want of room, closed a moment later rather than at once: a client
// that reconnects as soon as it is closed would otherwise have the listener accept and close as
// fast as it can connect. Only this thread's; bounded, past which one is closed at once.
class RefusedConnections {
 public:
  void hold(base::UniqueFd conn, Clock::time_point now) {
    if (held_.size() < kHeld) held_.push_back({now + kHold, std::move(conn)});
  }
  std::optional<Clock::time_point> next_due() const {
    if (held_.empty()) return std::nullopt;
    return held_.front().due;
  }
  // Closes those whose moment is over.
  void close_due(Clock::time_point now) {
    while (!held_.empty() && held_.front().due <= now) held_.pop_front();
  }

 private:
  static constexpr std::size_t kHeld = 64;
  static constexpr auto kHold = std::chrono::seconds(1);
  struct Held {
    Clock::time_point due;
    base::UniqueFd fd;
  };
  std::deque<Held> held_;
};

struct ConnStart {
  base::UniqueFd fd;
  ConnSlot slot;
  std::shared_ptr<const ListenerContext> ctx;
  std::shared_ptr<UnsignedConnections::Entry> unsigned_entry;
};

// On failure the connection and its slot go with `start`. A connection reads its head, then runs a
// route or a client's whole session loop: anything a route or an operation reaches. It leaves the
// unsigned connections when it signs in or ends, whichever comes first.
void start_conn_thread(base::TaskGroup& tasks, std::shared_ptr<ConnStart> start) {
  (void)tasks.start("hub-conn", [start](std::stop_token stop) {
    handle_http(start->fd, *start->ctx, start->unsigned_entry, stop);
    start->unsigned_entry.reset();
  });
}

// Accepts and counts connections; the unsigned ones make room, for their own share and at the cap.
void accept_loop(base::UniqueFd listen_fd, std::shared_ptr<std::atomic<bool>> stop,
                 std::shared_ptr<std::atomic<std::uint32_t>> live, std::shared_ptr<const ListenerContext> ctx,
                 base::TaskGroup& tasks, const std::stop_token& asked) {
  auto waiting = std::make_shared<UnsignedConnections>();
  RefusedConnections refused;
  // A shut listening socket wakes the blocked accept: the group's stop reaches it even when no
  // connection can be made to wake it.
  std::stop_callback on_stop(asked, base::ShutdownOnStop{listen_fd.get()});
  for (;;) {
    // Held refusals are closed when due even while nobody connects.
    if (auto due = refused.next_due()) {
      pollfd p{listen_fd.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, base::Deadline::at(*due).poll_ms());
      if (asked.stop_requested()) return;
      if (ready == 0) {
        refused.close_due(Clock::now());
        continue;
      }
    }
    base::UniqueFd conn(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (asked.stop_requested()) return;
    if (!conn) {
      // Out of descriptors or memory the pending connection stays queued: pause rather than spin.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    if (stop->load()) return;
    // Every connection of the tailnet's listener comes through Tailscale, on the owner's behalf.
    const Share share = ctx->tailnet_host ? Share{} : share_of(conn.get());
    const auto now = Clock::now();
    // Only this thread adds to either count, so a count under its bound stays under it until the add.
    const bool full = live->load() >= kMaxConnections;
    refused.close_due(now);
    // When there is no room and no connection it may displace has had its grace (or all 64 have
    // signed in), the new one is closed without a byte.
    if (!waiting->make_room(share, full, now)) {
      refused.hold(std::move(conn), now);
      continue;
    }
    if (full) {
      const auto deadline = base::Deadline::after(kMakeRoom);
      while (live->load() >= kMaxConnections && !deadline.expired())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (live->load() >= kMaxConnections) continue;
    }
    // Waiting from its accept, not from when its thread first runs: on a busy machine the threads
    // start in any order, and the one accepted first is the one that has waited longest.
    auto entry = UnsignedConnections::add(waiting, conn.get(), share, now);
    live->fetch_add(1);
    auto start = std::make_shared<ConnStart>(ConnStart{std::move(conn), ConnSlot(live), ctx, std::move(entry)});
    start_conn_thread(tasks, std::move(start));
  }
}

}  // namespace

namespace {

[[nodiscard]] qm::base::Result<HttpListener> listen_on(std::shared_ptr<ListenerHub> hub, std::string_view bind,
                                                       std::uint16_t port, std::optional<std::string> tailnet_host) {
  if (!is_loopback_host(bind)) {
    return base::fail(fmt::format(
        "{} is not a loopback address: the hub listens on loopback only (use the tailnet, the relay or a tunnel to "
        "reach it)",
        bind));
  }
  std::string text;
  if (bind.size() == 9 && ascii_iequals(bind, "localhost")) {
    text = "127.0.0.1";
  } else {
    std::string_view b = bind;
    while (!b.empty() && b.front() == '[') b.remove_prefix(1);
    while (!b.empty() && b.back() == ']') b.remove_suffix(1);
    text = std::string(b);
  }
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    auto& a = reinterpret_cast<sockaddr_in&>(addr);
    a.sin_family = AF_INET;
    a.sin_addr = v4;
    a.sin_port = htons(port);
    addr_len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    auto& a = reinterpret_cast<sockaddr_in6&>(addr);
    a.sin6_family = AF_INET6;
    a.sin6_addr = v6;
    a.sin6_port = htons(port);
    addr_len = sizeof(sockaddr_in6);
  } else {
    return base::fail(fmt::format("{}: invalid IP address syntax", bind));
  }

  auto listen_error = [&](int err) {
    return base::fail(fmt::format("cannot listen on {}:{}: {}", text, port, base::os_error_text(err)));
  };
  base::UniqueFd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return listen_error(errno);
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return listen_error(errno);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) return listen_error(errno);
  if (::listen(fd.get(), 128) != 0) return listen_error(errno);

  HttpListener listener;
  listener.address_length = sizeof listener.address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&listener.address), &listener.address_length) != 0) {
    return base::fail(base::os_error_text(errno));
  }
  listener.stop = std::make_shared<std::atomic<bool>>(false);
  listener.live = std::make_shared<std::atomic<std::uint32_t>>(0);
  RouteTable routes = hub->routes();
  auto ctx = std::make_shared<const ListenerContext>(ListenerContext{
      std::move(tailnet_host), std::move(hub), listener.port(), std::move(routes), std::make_shared<IoPool>(kOutputThreads)});
  listener.tasks = std::make_shared<base::TaskGroup>(
      "listener", base::TaskGroupOptions{0, kConnStackBytes, kListenerStopGrace});
  auto held = std::make_shared<base::UniqueFd>(std::move(fd));
  base::TaskGroup& tasks = *listener.tasks;
  if (int err = tasks.start("hub-accept", [held, stop = listener.stop, live = listener.live, ctx = std::move(ctx),
                                           &tasks](std::stop_token asked) mutable {
        accept_loop(std::move(*held), std::move(stop), std::move(live), std::move(ctx), tasks, asked);
      });
      err != 0)
    return base::fail(base::os_error_text(err));
  return listener;
}

}  // namespace

qm::base::Result<HttpListener> start_listener(std::shared_ptr<ListenerHub> hub, std::string_view bind,
                                              std::uint16_t port) {
  return listen_on(std::move(hub), bind, port, std::nullopt);
}

qm::base::Result<HttpListener> start_tailnet_listener(std::shared_ptr<ListenerHub> hub, std::string tailnet_host) {
  return listen_on(std::move(hub), "127.0.0.1", 0, std::move(tailnet_host));
}

namespace {

// The accept loop sees the flag once a connection arrives: one is made (a failure is of no
// matter, the group's stop shuts the listening socket as well).
void wake_accept(const HttpListener& listener) {
  base::UniqueFd fd(::socket(listener.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd) (void)::connect(fd.get(), reinterpret_cast<const sockaddr*>(&listener.address), listener.address_length);
}

}  // namespace

void stop_listener(const HttpListener& listener) {
  if (listener.stop->exchange(true)) return;
  wake_accept(listener);
}

std::vector<std::string> join_listener(const HttpListener& listener, base::Deadline deadline) {
  stop_listener(listener);
  // A request under way is finished and a session says its goodbye within the grace; what still
  // runs then is cut off (a blocked read or write wakes) and given a moment more.
  if (listener.tasks->join(deadline).empty()) return {};
  return listener.tasks->stop_and_join(kListenerCutOffGrace);
}

}  // namespace qm::hub
