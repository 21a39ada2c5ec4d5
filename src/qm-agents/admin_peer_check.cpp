#include "qm-agents/admin_peer_check.hpp"

#include <unistd.h>

#include <set>
#include <vector>

namespace qm::agents {
namespace {

struct PeerStat {
  std::string_view state;
  std::uint32_t group = 0;
  std::uint32_t session = 0;
};

std::optional<PeerStat> parse_peer_stat(const std::string& text) {
  auto state = procfs::stat_field(text, 0);
  auto group = procfs::stat_field(text, 2);
  auto session = procfs::stat_field(text, 3);
  if (!state || !group || !session) return std::nullopt;
  auto g = procfs::parse_unsigned(*group, UINT32_MAX);
  auto s = procfs::parse_unsigned(*session, UINT32_MAX);
  if (!g || !s) return std::nullopt;
  return PeerStat{*state, static_cast<std::uint32_t>(*g), static_cast<std::uint32_t>(*s)};
}

}  // namespace

std::string peer_refusal_text(PeerRefusal why) {
  std::string_view sentence;
  switch (why) {
    case PeerRefusal::NoPid:
      sentence = "refused: cannot tell who is asking.";
      break;
    case PeerRefusal::Gone:
      sentence =
          "refused: the process that connected is gone or cannot be inspected, so it cannot be told from an "
          "agent.";
      break;
    case PeerRefusal::Worker:
      sentence = "refused: this comes from a worker of the hub, and a worker must not add or remove a way in.";
      break;
    case PeerRefusal::EnvironUnreadable:
      sentence = "refused: the environment of the process that connected cannot be read.";
      break;
    case PeerRefusal::Terminal:
      sentence = "refused: this program was started by one of Quellmark's terminals, where an agent may be running.";
      break;
  }
  std::string text(sentence);
  text += kPeerRefusalTail;
  return text;
}

std::optional<PeerRefusal> admin_peer_refusal(std::optional<std::uint32_t> peer, std::uint32_t hub_pid,
                                              std::string_view proc) {
  if (!peer) return PeerRefusal::NoPid;
  // Stat and environment of the peer are read through one opened directory, so both describe the
  // process that connected even if its number is reused meanwhile.
  auto dir = ProcessDir::open(*peer, proc);
  if (!dir) return PeerRefusal::Gone;
  auto text = dir->stat_text();
  if (!text) return PeerRefusal::Gone;
  auto stat = parse_peer_stat(*text);
  if (!stat) return PeerRefusal::Gone;
  // A process that has ended but is not yet reaped still has a stat file, but its environment
  // reads as empty: it cannot be inspected.
  if (stat->state == "Z" || stat->state == "X") return PeerRefusal::Gone;

  const std::set<std::uint32_t> hub = {hub_pid};
  std::vector<Ancestry> chains;
  chains.push_back(proc_ancestry(*peer, proc));
  for (std::uint32_t leader : {stat->group, stat->session})
    if (leader != 0 && leader != *peer) chains.push_back(proc_ancestry(leader, proc));
  for (const auto& walk : chains) {
    if (!walk.complete) return PeerRefusal::Worker;
    for (auto pid : walk.chain)
      if (hub.contains(pid)) return PeerRefusal::Worker;
  }

  switch (dir->environ_marker()) {
    case EnvironMarker::Unreadable:
      return PeerRefusal::EnvironUnreadable;
    case EnvironMarker::Marked:
      return PeerRefusal::Terminal;
    case EnvironMarker::Clean:
      break;
  }
  // The peer may have cleared its own environment; the processes it came from cannot have. Those
  // whose environment this process may not read (another user's, such as process 1) tell nothing.
  std::set<std::uint32_t> seen = {*peer};
  for (const auto& walk : chains)
    for (auto pid : walk.chain)
      if (seen.insert(pid).second && proc_environ_marker(pid, proc) == EnvironMarker::Marked)
        return PeerRefusal::Terminal;
  return std::nullopt;
}

std::optional<std::string> check_admin_peer(std::optional<std::uint32_t> peer, std::uint32_t hub_pid,
                                            std::string_view proc) {
  auto why = admin_peer_refusal(peer, hub_pid, proc);
  if (!why) return std::nullopt;
  return peer_refusal_text(*why);
}

std::optional<std::string> check_admin_peer(std::optional<std::uint32_t> peer) {
  return check_admin_peer(peer, static_cast<std::uint32_t>(::getpid()));
}

}  // namespace qm::agents
