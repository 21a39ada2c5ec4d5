// Approval questions in the owners' Telegram chats and the outcome written into each of them.
#include <fmt/format.h>

#include <utility>

#include "qm-base/ascii.hpp"
#include "qm-base/utf8.hpp"
#include "qm-hub/channels/telegram_sender.hpp"
#include "qm-hub/core/hub.hpp"

namespace qm::hub {
namespace {

using qm::proto::Object;
using qm::proto::Value;

constexpr std::size_t kSummaryChars = 300;
constexpr std::size_t kEvidenceChars = 700;
constexpr std::size_t kKeptLines = 7;

Value button(std::string text, std::string data) {
  return Object{{"text", std::move(text)}, {"callback_data", std::move(data)}};
}

Value keyboard(Value::Array row) { return Object{{"inline_keyboard", Value::Array{Value(std::move(row))}}}; }

}  // namespace

Value approval_keyboard(const std::string& id) {
  return keyboard({button("Approve", fmt::format("a:{}:y", id)), button("Deny", fmt::format("a:{}:n", id))});
}

Value deny_only_keyboard(const std::string& id) { return keyboard({button("Deny", fmt::format("a:{}:n", id))}); }

Value empty_keyboard() { return Object{{"inline_keyboard", Value::Array{}}}; }

std::vector<int64_t> telegram_owner_chats(Hub& hub) {
  std::vector<int64_t> chats;
  for (const auto& account : hub.store().list_chat_accounts()) {
    if (account.channel != "telegram" || account.revoked_at) continue;
    if (auto id = qm::base::parse_signed(account.user_id, INT64_MIN, INT64_MAX)) chats.push_back(*id);
  }
  return chats;
}

std::string telegram_question_text(const chat_work::Question& q, const ApprovalReach& reach) {
  std::string text = fmt::format("{}\n\n{}", q.phone_only ? "Needs your phone" : "Approve this?",
                                 qm::base::truncate_text(q.summary, kSummaryChars));
  if (!q.evidence.empty() && q.evidence != q.summary)
    text += "\n\n" + qm::base::truncate_text(q.evidence, kEvidenceChars);
  if (q.tainted) text += "\n\nAsked at a higher level: untrusted content came earlier in this turn.";
  if (q.phone_only) {
    if (reach.phone_link) text += "\n\nApprove on your phone: " + *reach.phone_link;
    else if (reach.local_page) text += "\n\nOpen the hub's page on this computer to approve it.";
  }
  return text;
}

// The question's first seven lines (a CR before an LF goes with it), a blank line and the outcome.
std::string telegram_settled_text(std::string_view asked, std::string_view outcome) {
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
  std::string out(lines.front());
  out += '\n';
  for (std::size_t i = 1; i < lines.size() && i < kKeptLines; ++i) {
    if (i > 1) out += '\n';
    out.append(lines[i]);
  }
  out += "\n\n";
  out.append(outcome);
  return out;
}

}  // namespace qm::hub
