#pragma once
// The check the admin socket makes before a request that adds or removes a way into the hub or
// ends it: the peer must be neither the hub nor one of its workers, nor a program started in one
// of Quellmark's terminals, where an agent may be typing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qm-agents/proc_facts.hpp"

namespace qm::agents {

// Every refusal ends with this.
inline constexpr std::string_view kPeerRefusalTail = " Do it from the Quellmark overlay or from a terminal outside it.";

enum class PeerRefusal {
  NoPid,              // the socket gave no process id
  Gone,               // the peer's stat cannot be read or parsed, or it has already ended
  Worker,             // the hub itself or one of its descendants
  EnvironUnreadable,  // the peer's environment cannot be read
  Terminal,           // a terminal's or a worker's marker in its environment
};

// The full refusal text: the cause's sentence followed by kPeerRefusalTail.
std::string peer_refusal_text(PeerRefusal why);

// The cause of refusing `peer` (its process id as the socket's credentials give it), or none when
// it may go ahead. `hub_pid` is the process whose descendants are refused.
//
// Beyond the peer's own parent chain and environment, the check looks at its process group and
// session: a process that double-forked away from a worker (so that its parent is now process 1 or
// a reaper) and cleared its environment still sits in the worker's process group, or in the
// session of the hub or of the terminal it was started from, unless it made a new session itself;
// the leaders of that group and session are walked like the peer, and a marker in the environment
// of any process on those chains refuses as well.
std::optional<PeerRefusal> admin_peer_refusal(std::optional<std::uint32_t> peer, std::uint32_t hub_pid,
                                              std::string_view proc = kProcRoot);

// The refusal text for `peer`, or none; this process is the hub.
std::optional<std::string> check_admin_peer(std::optional<std::uint32_t> peer);
// The same for a given hub process and /proc tree.
std::optional<std::string> check_admin_peer(std::optional<std::uint32_t> peer, std::uint32_t hub_pid,
                                            std::string_view proc = kProcRoot);

}  // namespace qm::agents
