#include "qm-base/tcp_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qm-base/expected.hpp"
#include "qm-base/fd.hpp"
#include "qm-base/files.hpp"
#include "qm-base/os_error.hpp"

namespace qm::base {

namespace {

// A busy machine's table holds some ten thousand rows of 150 bytes.
constexpr std::size_t kTableLimit = 64 * 1048576;

// A socket its process has closed (or one in its last wait) is listed as root's: its owner is gone.
constexpr std::string_view kClosedPeer = "the other end is closed";

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool same_hex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto up = [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c; };
    if (up(a[i]) != up(b[i])) return false;
  }
  return true;
}

// An IPv4 or IPv6 socket address's port and address bytes, both as they lie in the record.
std::pair<std::uint16_t, std::string_view> port_and_address(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(address);
    return {a.sin_port, {reinterpret_cast<const char*>(&a.sin_addr), sizeof a.sin_addr}};
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
  return {a.sin6_port, {reinterpret_cast<const char*>(&a.sin6_addr), sizeof a.sin6_addr}};
}

// The kernel finds one socket by its addresses in its own hash table: a few microseconds however
// many sockets there are, where the text tables cost time in proportion to every socket listed
// (a flood of connections leaves thousands). The peer's socket has our addresses crossed. Nothing
// when the kernel could not be asked; a failure when the socket is there but no process holds it.
std::optional<Result<uid_t>> diag_peer_owner(const sockaddr_storage& own, const sockaddr_storage& peer) {
  struct Request {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } request{};
  request.head.nlmsg_len = sizeof request;
  request.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.head.nlmsg_flags = NLM_F_REQUEST;
  request.req.sdiag_family = static_cast<std::uint8_t>(own.ss_family);
  request.req.sdiag_protocol = IPPROTO_TCP;
  request.req.idiag_states = ~0u;
  auto& id = request.req.id;
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  const auto [peer_port, peer_address] = port_and_address(peer);
  const auto [own_port, own_address] = port_and_address(own);
  id.idiag_sport = peer_port;
  id.idiag_dport = own_port;
  std::memcpy(id.idiag_src, peer_address.data(), peer_address.size());
  std::memcpy(id.idiag_dst, own_address.data(), own_address.size());
  // One socket a thread, kept: a listener asks once per accepted connection. A reply left
  // unread by a failed ask is no matter, as each is matched to its ask below.
  thread_local UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG));
  if (!nl) return std::nullopt;
  thread_local std::uint32_t sequence = 0;
  request.head.nlmsg_seq = ++sequence;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof request))
    return std::nullopt;
  alignas(nlmsghdr) char reply[1024];
  ssize_t n = -1;
  for (int tries = 0; tries < 4; ++tries) {
    n = ::recv(nl.get(), reply, sizeof reply, MSG_DONTWAIT);
    // The kernel answers before sendto returns; the wait only covers a kernel that does not.
    if (n < 0 && errno == EAGAIN) {
      pollfd ready{nl.get(), POLLIN, 0};
      if (::poll(&ready, 1, 1000) != 1) return std::nullopt;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n >= static_cast<ssize_t>(sizeof(nlmsghdr)) && reinterpret_cast<const nlmsghdr*>(reply)->nlmsg_seq != sequence)
      continue;  // an earlier ask's late reply
    break;
  }
  if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg)))) return std::nullopt;
  const auto* head = reinterpret_cast<const nlmsghdr*>(reply);
  if (head->nlmsg_type != SOCK_DIAG_BY_FAMILY || head->nlmsg_len > static_cast<std::uint32_t>(n) ||
      head->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return std::nullopt;
  inet_diag_msg msg;
  std::memcpy(&msg, NLMSG_DATA(head), sizeof msg);
  // The lookup falls back to a listening socket on that port; only the connection itself counts.
  if (msg.idiag_state == TCP_LISTEN || msg.id.idiag_sport != id.idiag_sport || msg.id.idiag_dport != id.idiag_dport)
    return std::nullopt;
  if (msg.idiag_inode == 0) return Result<uid_t>(fail(std::string(kClosedPeer)));
  return Result<uid_t>(static_cast<uid_t>(msg.idiag_uid));
}

}  // namespace

std::string proc_tcp_address(const sockaddr_storage& address, bool as_v6) {
  // The kernel prints each 32-bit word of the address as it lies in memory, read as a native
  // integer, and the port in host order.
  if (address.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(address);
    if (as_v6)
      return fmt::format("{:08X}{:08X}{:08X}{:08X}:{:04X}", 0u, 0u, htonl(0x0000FFFFu), a.sin_addr.s_addr,
                         ntohs(a.sin_port));
    return fmt::format("{:08X}:{:04X}", a.sin_addr.s_addr, ntohs(a.sin_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
  std::uint32_t words[4];
  static_assert(sizeof words == sizeof a.sin6_addr);
  std::memcpy(words, &a.sin6_addr, sizeof words);
  return fmt::format("{:08X}{:08X}{:08X}{:08X}:{:04X}", words[0], words[1], words[2], words[3], ntohs(a.sin6_port));
}

std::optional<uid_t> find_tcp_row_owner(std::string_view table, std::string_view local, std::string_view remote) {
  std::size_t at = 0;
  bool header = true;
  while (at < table.size()) {
    std::size_t nl = table.find('\n', at);
    std::string_view line = table.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? table.size() : nl + 1;
    if (header) {
      header = false;
      continue;
    }
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    auto f = fields_of(line);
    if (f.size() < 10 || !same_hex(f[1], local) || !same_hex(f[2], remote)) continue;
    if (f[9] == "0") return std::nullopt;  // no process holds it
    unsigned long uid = 0;
    auto [end, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    if (ec != std::errc() || end != f[7].data() + f[7].size()) return std::nullopt;
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

Result<uid_t> tcp_peer_owner(int fd) {
  sockaddr_storage own{}, peer{};
  socklen_t own_len = sizeof own, peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
    return unexpected(os_error_text(errno));
  if ((own.ss_family != AF_INET && own.ss_family != AF_INET6) || own.ss_family != peer.ss_family)
    return unexpected(std::string("not a TCP connection"));
  if (auto asked = diag_peer_owner(own, peer)) return *asked;
  // The peer's row has our addresses crossed. An IPv4 peer may be a dual-stack socket, listed
  // in the IPv6 table under the mapped addresses.
  struct Look {
    const char* table;
    bool as_v6;
  };
  std::vector<Look> looks;
  if (own.ss_family == AF_INET) looks = {{"/proc/net/tcp", false}, {"/proc/net/tcp6", true}};
  else looks = {{"/proc/net/tcp6", false}};
  std::optional<std::string> unreadable;
  for (const auto& look : looks) {
    auto content = read_regular_file(look.table, kTableLimit);
    if (!content) {
      unreadable = fmt::format("{}: {}", look.table, content.error().text);
      continue;
    }
    if (auto uid = find_tcp_row_owner(content->bytes, proc_tcp_address(peer, look.as_v6),
                                      proc_tcp_address(own, look.as_v6)))
      return *uid;
  }
  return unexpected(unreadable.value_or("no socket of this machine is the other end"));
}

}  // namespace qm::base
