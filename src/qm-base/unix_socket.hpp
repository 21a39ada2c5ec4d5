#pragma once
// Private Unix-socket servers: a listening socket only this user can reach, and the peer check
// that takes a client only when the kernel vouches that it runs as this user.

#include <sys/socket.h>

#include <optional>
#include <string>

#include "qm-base/fd.hpp"
#include "qm-base/result.hpp"

namespace qm::base {

// Binds and listens at `path`: missing parent directories are created 0700; a socket of this user
// already at the path is removed first, anything else there is refused with a text naming the
// path; the socket file is made under umask 077 and then set to 0600. Errors name the path.
[[nodiscard]] Result<UniqueFd> listen_private_socket(const std::string& path, int backlog);

// The peer's credentials when the kernel gives them and its uid is this process's real uid;
// nothing otherwise (unreadable credentials never let a peer in).
std::optional<ucred> our_user_peer(int fd) noexcept;

}  // namespace qm::base
