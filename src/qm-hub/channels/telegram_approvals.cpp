// Approval questions in the owners' Telegram chats, their outcome written into each question with
// the buttons removed, and the hub's alerts.
#include <fmt/format.h>

#include <utility>

#include "qm-base/ascii.hpp"
#include "qm-base/utf8.hpp"
#include "qm-hub/channels/telegram_sender.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/ops/approval_answers.hpp"

namespace qm::hub {
namespace {

using qm::proto::Object;
using qm::proto::Value;

constexpr std::size_t kSummaryChars = 300;
constexpr std::size_t kEvidenceChars = 700;
constexpr std::size_t kKeptLines = 7;
constexpr int64_t kHourMs = 3600000;

Value button(std::string text, std::string data) {
  return Object{{"text", std::move(text)}, {"callback_data", std::move(data)}};
}

Value keyboard(Value::Array row) { return Object{{"inline_keyboard", Value::Array{Value(std::move(row))}}}; }

std::string string_or(const Value& data, std::string_view key, std::string fallback) {
  const Value* v = data.find(key);
  return v && v->is_string() ? v->as_string() : std::move(fallback);
}

// The question's first seven lines (a CR before an LF goes with it), a blank line and the status.
std::string with_status(std::string_view text, std::string_view status) {
  std::vector<std::string_view> lines;
  for (;;) {
    const auto lf = text.find('\n');
    if (lf == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(lf + 1);
  }
  std::string out(lines.front());
  out += '\n';
  for (std::size_t i = 1; i < lines.size() && i < kKeptLines; ++i) {
    if (i > 1) out += '\n';
    out.append(lines[i]);
  }
  out += "\n\n";
  out.append(status);
  return out;
}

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

void TelegramSender::render_asked(const Value& data) {
  const std::string id = string_or(data, "id", "");
  const Value* tier = data.find("tier");
  const bool phone = !(tier && tier->kind() == Value::Kind::u64 && tier->as_u64() < 3);
  const std::string summary = string_or(data, "summary", "");
  std::string text = fmt::format("{}\n\n{}", phone ? "Needs your phone" : "Approve this?",
                                 qm::base::truncate_text(summary, kSummaryChars));
  if (const Value* evidence = data.find("evidence");
      evidence && evidence->is_string() && !evidence->as_string().empty() && evidence->as_string() != summary) {
    text += "\n\n" + qm::base::truncate_text(evidence->as_string(), kEvidenceChars);
  }
  if (const Value* tainted = data.find("tainted"); tainted && tainted->is_bool() && tainted->as_bool())
    text += "\n\nAsked at a higher level: untrusted content came earlier in this turn.";
  Value keys;
  if (phone) {
    if (auto link = approval_link(*hub_, id)) text += "\n\nApprove on your phone: " + *link;
    keys = deny_only_keyboard(id);
  } else {
    keys = approval_keyboard(id);
  }

  std::vector<ApprovalPrompt> sent;
  for (int64_t chat : telegram_owner_chats(*hub_)) {
    if (auto message = telegram_send_message(api_, chat, text, false, keys))
      sent.push_back(ApprovalPrompt{chat, *message, text});
  }
  if (sent.empty()) return;
  // An outcome that never comes (its event missed) must not keep the list for good.
  const auto expires = telegram_integer(data.find("expires"));
  PromptList& list = prompts_[id];
  list.drop_after = expires.value_or(hub_->clock_ms()) + kHourMs;
  for (auto& prompt : sent) list.prompts.push_back(std::move(prompt));
}

void TelegramSender::render_outcome(std::string_view kind, const Value& data) {
  const Value* id = data.find("id");
  if (!id || !id->is_string()) return;
  auto it = prompts_.find(id->as_string());
  if (it == prompts_.end()) return;
  const PromptList list = std::move(it->second);
  prompts_.erase(it);
  std::string status;
  if (kind == "approval.expired") {
    status = "Nobody answered in time, so it was not done.";
  } else {
    const bool allowed = string_or(data, "state", "") == "allowed";
    status = fmt::format("{} by {}.", allowed ? "Approved" : "Denied", string_or(data, "by", "you"));
  }
  const Value keys = empty_keyboard();
  for (const auto& prompt : list.prompts)
    (void)telegram_edit_message(api_, prompt.chat, prompt.message, with_status(prompt.text, status), false, keys);
}

void TelegramSender::render_alert(const Value& data) {
  const std::string text = string_or(data, "text", "Something needs your attention.");
  for (int64_t chat : telegram_owner_chats(*hub_)) (void)telegram_send_message(api_, chat, text, false, std::nullopt);
}

}  // namespace qm::hub
