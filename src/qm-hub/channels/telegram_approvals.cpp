// Approval questions in the owners' Telegram chats and the outcome written into each of them.
#include <fmt/format.h>

#include <utility>
#include <vector>

#include "qm-base/ascii.hpp"
#include "qm-hub/channels/chat_approvals.hpp"
#include "qm-hub/channels/telegram_sender.hpp"
#include "qm-hub/core/hub.hpp"

namespace qm::hub {
namespace {

using qm::proto::Object;
using qm::proto::Value;

constexpr std::size_t kKeptLines = 7;

}  // namespace

Value telegram_keyboard(const std::vector<QuestionButton>& buttons) {
  Value::Array row;
  // All buttons go in one row of the inline keyboard; each label is shown, and its value comes
  // back as callback_data when pressed.
  for (const auto& b : buttons) row.emplace_back(Object{{"text", b.label}, {"callback_data", b.value}});
  return Object{{"inline_keyboard", Value::Array{Value(std::move(row))}}};
}

Value approval_keyboard(const std::string& id) { return telegram_keyboard(question_buttons({id, false})); }

Value deny_only_keyboard(const std::string& id) { return telegram_keyboard(question_buttons({id, true})); }

Value empty_keyboard() { return Object{{"inline_keyboard", Value::Array{}}}; }

std::vector<int64_t> telegram_owner_chats(Hub& hub) {
  std::vector<int64_t> chats;
  for (const auto& account : hub.store().list_chat_accounts()) {
    // Only unrevoked Telegram accounts count, and each account's user id is used as its chat id.
    if (account.channel != "telegram" || account.revoked_at) continue;
    // An id that does not parse as a signed 64-bit number is skipped without notice.
    if (auto id = qm::base::parse_signed(account.user_id, INT64_MIN, INT64_MAX)) chats.push_back(*id);
  }
  return chats;
}

std::string telegram_question_text(const chat_work::Question& q, const ApprovalReach& reach) {
  const QuestionLines lines = question_lines(q, reach);
  // The title and summary come first, then each optional line that is present, with a blank line
  // between each.
  std::string text = fmt::format("{}\n\n{}", lines.title, lines.summary);
  for (const auto& more : {lines.evidence, lines.tainted, lines.reach})
    if (more) text += "\n\n" + *more;
  return text;
}

// The question's first seven lines (a CR before an LF goes with it), a blank line and the outcome.
std::string telegram_settled_text(std::string_view asked, std::string_view outcome) {
  // Splits on LF into views of `asked`. A text without any LF still yields one line, so
  // lines.front() below always exists.
  std::vector<std::string_view> lines;
  for (;;) {
    const auto lf = asked.find('\n');
    if (lf == std::string_view::npos) {
      lines.push_back(asked);
      break;
    }
    std::string_view line = asked.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    asked.remove_prefix(lf + 1);
  }
  // Example: "T\r\nA\nB" with outcome "ok" gives "T\nA\nB\n\nok". The first line is always
  // followed by its own newline, and later lines are joined by newlines.
  std::string out(lines.front());
  out += '\n';
  // Lines from the eighth on are dropped; i starts at 1 because the first line is already written.
  for (std::size_t i = 1; i < lines.size() && i < kKeptLines; ++i) {
    if (i > 1) out += '\n';
    out.append(lines[i]);
  }
  out += "\n\n";
  out.append(outcome);
  return out;
}

}  // namespace qm::hub
