#include "qm-proto/control_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>

#include "qm-base/deadline.hpp"
#include "qm-base/fd.hpp"
#include "qm-base/os_error.hpp"
#include "qm-base/utf8.hpp"

namespace qm::proto {

namespace {


using base::Deadline;
using base::wait_ready;
using base::os_error_text;

qm::base::unexpected<ControlError> fail(ControlError e) { return qm::base::unexpected<ControlError>(std::move(e)); }
qm::base::unexpected<ControlError> fail_os(int err) { return fail(ControlError::socket(os_error_text(err))); }

bool has_repeated_keys(const Value& v) {
  if (v.is_array()) return std::ranges::any_of(v.as_array(), has_repeated_keys);
  if (!v.is_object()) return false;
  const Object& o = v.as_object();
  std::unordered_set<std::string_view> keys;
  keys.reserve(o.size());
  for (const auto& [key, value] : o)
    if (!keys.insert(key).second || has_repeated_keys(value)) return true;
  return false;
}

// The reply read as the JSON reader sees it before repeated keys are merged.
bool reply_repeats_keys(std::string_view text) {
  Reader r(text);
  Value v;
  return r.read_content(v) && r.finish() && has_repeated_keys(v);
}

}  // namespace

std::string describe_control_error(const ControlError& e) {
  switch (e.kind) {
    case ControlError::Kind::not_running:
      return "quellmark is not running";
    case ControlError::Kind::socket:
      return "control socket: " + e.text;
    case ControlError::Kind::bad_reply:
      return "unreadable reply from the app: " + e.text;
  }
  return e.text;
}

[[nodiscard]] qm::base::expected<std::string, ControlError> exchange_line(const std::string& socket_path,
                                                                          std::string_view request,
                                                                          std::chrono::milliseconds timeout,
                                                                          std::size_t limit,
                                                                          const std::stop_token& stop) {
  // One deadline for the whole exchange: a frozen or drip-feeding peer cannot hold the caller
  // (the hub's clock thread among them) longer than the time-out it chose.
  const auto deadline = Deadline::after(timeout);
  base::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) return fail_os(errno);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof addr.sun_path)
    return fail(ControlError::socket("path must be shorter than SUN_LEN"));
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());

  // A Unix-socket connect waits only when the server's backlog is full; non-blocking, that shows
  // as EAGAIN, and we try again until the deadline, so a server that never accepts cannot hold
  // us.
  while (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    if (err == ENOENT || err == ECONNREFUSED) return fail(ControlError::not_running());
    if (err == EAGAIN && timeout.count() > 0 && !deadline.expired() && !stop.stop_requested()) {
      std::this_thread::sleep_for(std::min<Deadline::Clock::duration>(std::chrono::milliseconds(10), deadline.remaining()));
      continue;
    }
    return fail_os(err);
  }

  if (timeout.count() <= 0) return fail(ControlError::socket("cannot set a 0 duration timeout"));

  // Whatever answers here steers desktop actions and feeds the hub's approvals: only a server of
  // our own user may, and we say nothing to another.
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(s.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return fail_os(errno);
  if (peer.uid != ::getuid())
    return fail(ControlError::socket(
        fmt::format("refusing the server at {}: it runs as uid {}, not as this user", socket_path, peer.uid)));

  // A stop ends the socket both ways, which wakes the wait below; what that ends in is then
  // reported as the stop, not as what the application said.
  const std::stop_callback wake(stop, [fd = s.get()] { ::shutdown(fd, SHUT_RDWR); });
  auto stopped = [&] { return fail(ControlError::socket("stopped")); };

  // MSG_NOSIGNAL (write_all on a socket): a peer that went away fails the write with EPIPE
  // instead of killing us.
  if (auto wrote = base::write_all(s.get(), request, deadline); !wrote)
    return stop.stop_requested() ? stopped() : fail_os(wrote.error().code);
  // The write side stays open: the application knows the request is whole by its line feed.

  std::string reply;
  char buf[8192];
  while (reply.size() < limit) {
    if (auto ready = wait_ready(s.get(), POLLIN, deadline); !ready) return fail_os(ready.error().code);
    if (stop.stop_requested()) return stopped();
    std::size_t want = std::min(sizeof buf, limit - reply.size());
    // Peek first, so nothing after the line feed is taken off the socket.
    ssize_t n = ::recv(s.get(), buf, want, MSG_PEEK);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail_os(errno);
    }
    if (n == 0) break;
    auto* nl = static_cast<char*>(std::memchr(buf, '\n', static_cast<std::size_t>(n)));
    std::size_t take = nl ? static_cast<std::size_t>(nl - buf) + 1 : static_cast<std::size_t>(n);
    ssize_t got = ::recv(s.get(), buf, take, 0);
    if (got < 0) return fail_os(errno);
    if (got == 0) break;
    reply.append(buf, static_cast<std::size_t>(got));
    if (nl && static_cast<std::size_t>(got) == take) break;
  }
  if (stop.stop_requested()) return stopped();
  if (!base::valid_utf8(reply)) return fail(ControlError::socket("stream did not contain valid UTF-8"));
  return std::string(base::trim_white_space(reply));
}

[[nodiscard]] qm::base::Result<Response> read_control_response(std::string_view text) {
  return read_json<Response>(text);
}

[[nodiscard]] ControlResult control_roundtrip(const std::string& socket_path, std::string_view request,
                                              std::chrono::milliseconds timeout, RepeatedKeys repeated,
                                              const std::stop_token& stop) {
  auto line = exchange_line(socket_path, request, timeout, kControlReplyLimit, stop);
  if (!line) return fail(line.error());
  auto bad_reply = [&] { return fail(ControlError::bad_reply(std::string(base::first_chars(*line, kBadReplyKept)))); };
  if (repeated == RepeatedKeys::refuse && reply_repeats_keys(*line)) return bad_reply();
  auto response = read_control_response(*line);
  if (!response) return bad_reply();  // the reader's own message is dropped
  return std::move(*response);
}

[[nodiscard]] ControlResult send_control_command(const std::string& socket_path, const ControlCommand& command,
                                                 std::chrono::milliseconds timeout, const std::stop_token& stop) {
  const ControlCommand::variant_type& v = command;
  bool snapshot_reply =
      std::holds_alternative<control::AgentStatus>(v) || std::holds_alternative<control::AgentMode>(v);
  return control_roundtrip(socket_path, serialize_control_command(command), timeout,
                           snapshot_reply ? RepeatedKeys::refuse : RepeatedKeys::last_wins, stop);
}

}  // namespace qm::proto
