#pragma once
// A chat message as the channels hand it in, and what the hub makes of it: who writes (a paired
// chat account or a stranger), the limits, pairing with a code, the chat commands, and ordinary
// text into the chat's current conversation. Shared by every chat channel.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qm-hub/conversations/conversations.hpp"

namespace qm::hub {

// What a channel made of one attached file: its text, a transcript, or where it was saved.
struct InboundFile {
  std::string name;
  std::string text;
};

struct InboundMessage {
  std::string channel;      // "telegram" or "slack"
  std::string sender;       // the sender's user id on the channel
  std::string sender_name;  // as the channel gives it
  std::string chat;         // where to answer, in the channel's own form
  std::string text;         // may be empty
  std::vector<InboundFile> files;
  std::optional<std::string> reply_to;  // the text of the message this one answers
  bool direct = false;                  // a private chat
  bool allowed_mention = false;         // a group message that mentions the bot where that is allowed
  bool forwarded = false;               // forwarded from someone else
};

// What the channel sends back.
struct InboundOutcome {
  struct Quiet {
    bool operator==(const Quiet&) const = default;
  };
  struct Replies {
    std::vector<std::string> texts;
    bool operator==(const Replies&) const = default;
  };
  struct Delivered {
    std::string conversation;  // its answers come through the event fan-out
    bool operator==(const Delivered&) const = default;
  };
  std::variant<Quiet, Replies, Delivered> v;
  bool operator==(const InboundOutcome&) const = default;
};

// Never fails: every failure is Quiet or a reply text. Runs on the channel's receiving thread.
InboundOutcome handle_inbound(Conversations& conversations, const InboundMessage& message);

}  // namespace qm::hub
