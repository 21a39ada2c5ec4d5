#pragma once
// The requests of the admin socket, answered against the running hub.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm-proto/admin_protocol.hpp"

namespace qm::hub {

class Conversations;
class Hub;

// Operations are called as the desk, which holds every scope. The requests that add or remove a
// way in check the peer first.
qm::proto::Response handle_admin_request(Conversations& conversations, const qm::proto::AdminRequest& request,
                                         std::optional<std::uint32_t> peer_pid);

// What a sandboxed worker's own socket answers in place of the admin socket: the permission
// prompt of its own conversation, and nothing else (refused with a text and audited).
qm::proto::Response handle_worker_request(Conversations& conversations, const std::string& conversation,
                                          const qm::proto::AdminRequest& request,
                                          std::optional<std::uint32_t> peer_pid);
inline constexpr std::string_view kWorkerSocketRefusal =
    "refused: a worker's socket answers only the permission prompts of its own conversation.";

// "telegram" or "slack", exactly; anything else is none.
std::optional<std::string> parse_chat_channel(const std::optional<std::string>& channel);

// Where a phone may reach the hub, best first: the tailnet URL, the relay page, the listen address.
std::vector<std::string> pairing_base_urls(Hub& hub);

// The refusal reply, audited, when the peer must not make the request `name`; none when it may.
std::optional<qm::proto::Response> refuse_admin_from_worker(Hub& hub, std::optional<std::uint32_t> peer_pid,
                                                            std::string_view name);

// A notification or stop of an agent running in one of the terminal application's panes.
void pane_event(Hub& hub, const std::string& session, const std::string& kind,
                const std::optional<std::string>& message);

}  // namespace qm::hub
