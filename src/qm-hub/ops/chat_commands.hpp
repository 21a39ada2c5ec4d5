#pragma once
// Chat commands: a message beginning with "/" that orders the hub instead of reaching the worker.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "qm-hub/conversations/conversations.hpp"
#include "qm-hub/core/operations.hpp"
#include "qm-hub/store/store.hpp"
#include "qm-proto/records.hpp"

namespace qm::hub {

struct ChatCommand {
  struct New {
    std::optional<std::string> profile;
    bool operator==(const New&) const = default;
  };
  struct List {
    bool operator==(const List&) const = default;
  };
  struct To {
    std::string prefix;
    bool operator==(const To&) const = default;
  };
  struct Attach {
    std::string pane;
    bool operator==(const Attach&) const = default;
  };
  struct Order {
    std::string task;
    bool operator==(const Order&) const = default;
  };
  struct Mode {
    qm::proto::AgentMode mode{};
    std::optional<uint32_t> minutes;
    bool operator==(const Mode&) const = default;
  };
  struct Stop {
    bool all = false;
    bool operator==(const Stop&) const = default;
  };
  struct Status {
    bool operator==(const Status&) const = default;
  };
  struct Tail {
    std::optional<std::string> pane;
    bool operator==(const Tail&) const = default;
  };
  struct Help {
    bool operator==(const Help&) const = default;
  };
  std::variant<New, List, To, Attach, Order, Mode, Stop, Status, Tail, Help> v;
  bool operator==(const ChatCommand&) const = default;
};

inline constexpr std::string_view kChatHelpLine =
    "/new [profile] \u00b7 /list \u00b7 /to <id> \u00b7 /attach <pane> \u00b7 /order <task> \u00b7 "
    "/mode watch|ask|trusted [minutes] \u00b7 /stop [all] \u00b7 /status \u00b7 /tail [pane]";

// The command the text names, or none for an ordinary message. Text that is not owner-typed
// (`outside`) is never a command.
std::optional<ChatCommand> parse_chat_command(std::string_view text, bool outside);

// Runs the command for the caller in `current` (none: outside any conversation): the reply text.
// `chat` is the key of the chat the command came from, none for a message into a conversation:
// "/new", "/order" and "/to" then bind that chat, and their replies say so.
[[nodiscard]] qm::base::expected<std::string, OpError> run_chat_command(
    Conversations& conversations, const Caller& caller, const std::optional<StoredConversation>& current,
    const ChatCommand& command, const std::optional<std::string>& chat = std::nullopt);

// An owner's message into a conversation, whichever road it came by: a chat command is run (its
// reply also posted into the conversation unless a chat account sent it), anything else is
// delivered. {"command": true, "reply"} or {"message", "seq"}.
[[nodiscard]] OpResult message_in(Conversations& conversations, const Caller& caller, const std::string& conversation,
                                  const std::string& text, qm::proto::Trust trust,
                                  const std::vector<std::string>& files);

}  // namespace qm::hub
