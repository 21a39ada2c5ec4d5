#pragma once
// Who owns the other end of a TCP connection to this machine: the socket whose addresses are ours
// crossed is the peer's, and the kernel knows its owner's uid. Asked first of the kernel's socket
// diagnostics (one lookup by address, cheap enough for every accepted connection), else read from
// its tables of TCP sockets (/proc/net/tcp and /proc/net/tcp6). Only for loopback peers: a socket
// of another machine is not known here.

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "qm-base/result.hpp"

namespace qm::base {

// The uid owning the peer socket of the connected TCP socket `fd`; a failure text when the
// addresses or the tables cannot be read, no row names the peer, or no process holds it any more
// (the kernel lists such a socket as root's).
[[nodiscard]] Result<uid_t> tcp_peer_owner(int fd);

// An address as the tables write it: "0100007F:1F90" (IPv4), 32 hex digits and the port
// (IPv6). An IPv4 address in `as_v6` form is written as the IPv4-mapped IPv6 address.
std::string proc_tcp_address(const sockaddr_storage& address, bool as_v6 = false);

// The uid of the row of `table` (the text of a table) whose local address is `local` and whose
// remote address is `remote`; nothing for a row whose socket no process holds (inode 0).
std::optional<uid_t> find_tcp_row_owner(std::string_view table, std::string_view local, std::string_view remote);

}  // namespace qm::base
