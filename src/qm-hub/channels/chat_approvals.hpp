#pragma once
// Approval questions and their buttons, the same in every chat: the lines a question carries, the
// buttons under it and the value each holds, and what a press of one answers. A chat back-end only
// lays the lines and buttons out in its own markup, tells whether a press came from the presser's
// own direct chat, and shows the reply.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm-hub/channels/chat_frame.hpp"
#include "qm-hub/core/approval_reach.hpp"

namespace qm::hub {

class Conversations;

inline constexpr std::size_t kQuestionSummaryChars = 300;
inline constexpr std::size_t kQuestionEvidenceChars = 700;

// A question's lines in the order shown, not yet escaped for any chat's markup.
struct QuestionLines {
  std::string title;                    // "Approve this?", or "Needs your phone"
  std::string summary;                  // cut to 300 characters
  std::optional<std::string> evidence;  // cut to 700; none when empty or the summary again
  std::optional<std::string> tainted;   // that untrusted content came earlier in the turn
  std::optional<std::string> reach;     // where to approve what a button may not allow
};
QuestionLines question_lines(const chat_work::Question& question, const ApprovalReach& reach);

// Approve then Deny, or Deny alone for a question a button may not allow.
struct QuestionButton {
  std::string label;
  bool allow = false;
  std::string value;  // "a:{id}:y" or "a:{id}:n"
};
std::vector<QuestionButton> question_buttons(const chat_work::Question& question);

// A button's value read back: exactly "a", the approval id and "y" or "n", split at ":".
struct PressValue {
  std::string approval;
  bool allow = false;
  bool operator==(const PressValue&) const = default;
};
std::optional<PressValue> read_press_value(std::string_view value);

// A press as a chat hands it in.
struct ChatPress {
  std::string channel;  // "telegram" or "slack"
  std::string presser;  // the presser's user id on the channel
  bool direct = false;  // pressed in the presser's own direct chat with the bot
  std::string value;
};

// What the presser is told: a short notice (`must_see`: one that waits to be read), then, when
// there is one, a message in the chat.
struct PressReply {
  std::string notice;
  bool must_see = false;
  std::optional<std::string> message;
  bool operator==(const PressReply&) const = default;
};

// Answers the press in the name of the presser's chat account. A press outside the presser's own
// direct chat counts for nothing (audited); an accepted answer's outcome reaches the question
// through the hub's event, as any answer's does.
PressReply answer_chat_press(Conversations& conversations, const ChatPress& press);

}  // namespace qm::hub
