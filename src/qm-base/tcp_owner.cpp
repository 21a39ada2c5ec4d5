#include "qm-base/tcp_owner.hpp"

#include <netinet/in.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "qm-base/expected.hpp"
#include "qm-base/files.hpp"
#include "qm-base/os_error.hpp"

namespace qm::base {

namespace {

// A busy machine's table holds some ten thousand rows of 150 bytes.
constexpr std::size_t kTableLimit = 64 * 1048576;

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
    if (f.size() < 8 || !same_hex(f[1], local) || !same_hex(f[2], remote)) continue;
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
