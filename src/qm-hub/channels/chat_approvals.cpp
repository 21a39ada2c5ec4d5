/*
 * Builds the lines and buttons an approval question shows in a chat, and turns a button press back
 * into an answer. Each button's value carries the approval id and the verdict. answer_chat_press
 * reads that value, refuses presses from outside the presser's direct chat, and looks the approval
 * up in the hub's table. It then answers with the table's hash and maps the result or refusal to a
 * notice.
 */
#include "qm-hub/channels/chat_approvals.hpp"

#include <fmt/format.h>

#include <utility>

#include "qm-base/overload.hpp"
#include "qm-base/utf8.hpp"
#include "qm-hub/conversations/conversations.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/ops/approval_answers.hpp"

namespace qm::hub {
namespace {

using qm::proto::Object;
using qm::proto::Value;

// For id "q1" with allow true this gives "a:q1:y", which read_press_value splits back into "q1"
// and true.
std::string press_value(std::string_view id, bool allow) { return fmt::format("a:{}:{}", id, allow ? 'y' : 'n'); }

PressReply notice(std::string text) { return PressReply{std::move(text), false, std::nullopt}; }

}  // namespace

QuestionLines question_lines(const chat_work::Question& q, const ApprovalReach& reach) {
  QuestionLines lines;
  lines.title = q.phone_only ? "Needs your phone" : "Approve this?";
  lines.summary = qm::base::truncate_text(q.summary, kQuestionSummaryChars);
  // Evidence that only repeats the summary is left out, so the same text never shows twice.
  if (!q.evidence.empty() && q.evidence != q.summary)
    lines.evidence = qm::base::truncate_text(q.evidence, kQuestionEvidenceChars);
  if (q.tainted) lines.tainted = "Asked at a higher level: untrusted content came earlier in this turn.";
  if (q.phone_only) lines.reach = approval_reach_line(reach);
  return lines;
}

std::vector<QuestionButton> question_buttons(const chat_work::Question& q) {
  std::vector<QuestionButton> buttons;
  // A phone-only question gets Deny alone, since a chat button cannot approve it.
  if (!q.phone_only) buttons.push_back(QuestionButton{"Approve", true, press_value(q.id, true)});
  buttons.push_back(QuestionButton{"Deny", false, press_value(q.id, false)});
  return buttons;
}

std::optional<PressValue> read_press_value(std::string_view value) {
  const auto first = value.find(':');
  if (first == std::string_view::npos || value.substr(0, first) != "a") return std::nullopt;
  // The verdict is everything after the second colon, so an id holding ':' yields a verdict other
  // than "y" or "n" and is rejected. For example, "a:x:y:y" gives the verdict "y:y".
  const auto second = value.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view verdict = value.substr(second + 1);
  if (verdict != "y" && verdict != "n") return std::nullopt;
  // For "a:q1:n": first is 1 and second is 4, so the approval is "q1" and allow is false.
  return PressValue{std::string(value.substr(first + 1, second - first - 1)), verdict == "y"};
}

PressReply answer_chat_press(Conversations& conversations, const ChatPress& press) {
  Hub& hub = conversations.hub();
  if (!press.direct) {
    (void)hub.audit("approval.refused", press.channel + ":" + press.presser, press.channel, std::nullopt,
                    Value(Object{{"why", "a button outside the owner's direct chat"}}));
    return notice("Not available here.");
  }
  const auto pressed = read_press_value(press.value);
  if (!pressed) return notice("Unknown button.");
  // The button carries only the id: the answer is for the action as the table holds it.
  auto approval = hub.approvals().get(pressed->approval);
  if (!approval) return notice("That question is gone.");
  const auto answered = answer_approval_from_chat(conversations, press.channel, press.presser, pressed->approval,
                                                  approval->hash, pressed->allow);
  return std::visit(
      qm::base::Overload{
          [&](const qm::proto::ApprovalInfo&) { return notice(pressed->allow ? "Approved." : "Denied."); },
          [&](const AnswerRefusal& refusal) {
            // Only a refusal for a missing signature gets a must-see notice plus a message saying
            // where to approve.
            if (refusal.kind != AnswerRefusalKind::needs_signature) return notice(refusal.text());
            return PressReply{"This one needs your phone: a chat button cannot approve it.", true,
                              approval_reach_line(approval_reach(hub, pressed->approval))};
          }},
      answered);
}

}  // namespace qm::hub
