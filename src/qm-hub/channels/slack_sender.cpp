#include "qm-hub/channels/slack_sender.hpp"

#include <fmt/format.h>

#include "qm-base/deadline.hpp"
#include "qm-base/utf8.hpp"
#include "qm-hub/channels/chat_text.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/ops/approval_answers.hpp"
#include "qm-hub/store/store.hpp"

namespace qm::hub {

namespace {

using Array = qm::proto::Value::Array;
using qm::proto::Object;
using qm::proto::Value;
using Clock = std::chrono::steady_clock;

Value section(const std::string& text) {
  return Value(Object{{"type", "section"}, {"text", Value(Object{{"type", "mrkdwn"}, {"text", text}})}});
}

Value button(const char* label, const char* style, const char* action, std::string value) {
  return Value(Object{{"type", "button"},
                      {"text", Value(Object{{"type", "plain_text"}, {"text", label}})},
                      {"style", style},
                      {"action_id", action},
                      {"value", std::move(value)}});
}

bool phone_only(const Value& data) {
  const Value* tier = data.find("tier");
  if (!tier) return true;
  if (tier->kind() == Value::Kind::u64) return tier->as_u64() >= 3;
  return true;
}

}  // namespace

std::optional<std::pair<std::string, std::optional<std::string>>> slack_chat_of_conversation(
    Store& store, const std::string& conversation) {
  auto row = store.get_conversation(conversation);
  if (!row || !row->chat || !row->chat->starts_with("slack:")) return std::nullopt;
  std::string_view place = std::string_view(*row->chat).substr(6);
  const auto slash = place.find('/');
  if (slash == std::string_view::npos) return std::pair{std::string(place), std::optional<std::string>()};
  return std::pair{std::string(place.substr(0, slash)), std::optional<std::string>(place.substr(slash + 1))};
}

std::pair<std::string, Value> slack_approval_blocks(Hub& hub, const Value& data) {
  const std::string id = slack_text(&data, "id").value_or("");
  const bool phone = phone_only(data);
  const std::string summary = escape_slack_text(qm::base::truncate_text(slack_text(&data, "summary").value_or(""), 300));
  const std::string evidence =
      escape_slack_text(qm::base::truncate_text(slack_text(&data, "evidence").value_or(""), 700));
  std::string text = fmt::format("*{}*\n{}", phone ? "Needs your phone" : "Approve this?", summary);
  if (!evidence.empty() && evidence != summary) text += fmt::format("\n```{}```", evidence);
  if (phone)
    if (auto link = approval_link(hub, id)) text += fmt::format("\nApprove on your phone: {}", *link);
  Array buttons;
  if (!phone) buttons.push_back(button("Approve", "primary", "qm_approve", fmt::format("a:{}:y", id)));
  buttons.push_back(button("Deny", "danger", "qm_deny", fmt::format("a:{}:n", id)));
  Value blocks(Array{section(text), Value(Object{{"type", "actions"}, {"elements", Value(std::move(buttons))}})});
  return {std::move(text), std::move(blocks)};
}

void post_slack_approval(Hub& hub, const SlackApi& api, SlackPostedApprovals& posted, const Value& data) {
  const std::string id = slack_text(&data, "id").value_or("");
  auto [text, blocks] = slack_approval_blocks(hub, data);
  const std::string notice = escape_slack_text(qm::base::truncate_text(slack_text(&data, "summary").value_or(""), 300));
  for (const auto& channel : list_slack_owner_dms(hub, api)) {
    auto ts = slack_post_message(api, channel, std::nullopt, notice, blocks);
    if (ts) posted[id].push_back(SlackApprovalPost{channel, *ts, text});
  }
}

void close_slack_approval(Hub&, const SlackApi& api, SlackPostedApprovals& posted, bool expired, const Value& data) {
  auto id = slack_text(&data, "id");
  if (!id) return;
  auto found = posted.find(*id);
  if (found == posted.end()) return;
  auto posts = std::move(found->second);
  posted.erase(found);
  std::string outcome;
  if (expired) {
    outcome = "Nobody answered in time, so it was not done.";
  } else {
    const std::string by = slack_text(&data, "by").value_or("you");
    outcome = slack_text(&data, "state") == "allowed" ? fmt::format("Approved by {}.", by)
                                                        : fmt::format("Denied by {}.", by);
  }
  for (const auto& post : posts) {
    std::string_view title = post.text;
    title = title.substr(0, title.find('\n'));
    if (title.ends_with('\r')) title.remove_suffix(1);
    const std::string text = fmt::format("{}\n_{}_", title, outcome);
    (void)slack_api_call(api, "chat.update", api.bot_token,
                         Value(Object{{"channel", post.channel},
                                      {"ts", post.ts},
                                      {"text", text},
                                      {"blocks", Value(Array{section(text)})}}));
  }
}

SlackNotifier::SlackNotifier(std::shared_ptr<Hub> hub, SlackApi api) : hub_(std::move(hub)), api_(std::move(api)) {}

void SlackNotifier::post_event(const std::string& kind, const std::optional<std::string>& conversation,
                               const Value& data) {
  if (kind == "alert") {
    const std::string text =
        escape_slack_markup(slack_text(&data, "text").value_or("Something needs your attention."));
    for (const auto& channel : list_slack_owner_dms(*hub_, api_))
      (void)slack_post_message(api_, channel, std::nullopt, text, std::nullopt);
  } else if (kind == "message.delta") {
    delta(conversation, data);
  } else if (kind == "message.out") {
    answer(conversation, data);
  } else if (kind == "approval.asked") {
    post_slack_approval(*hub_, api_, approvals_, data);
  } else if (kind == "approval.answered" || kind == "approval.expired") {
    close_slack_approval(*hub_, api_, approvals_, kind == "approval.expired", data);
  }
}

void SlackNotifier::delta(const std::optional<std::string>& conversation, const Value& data) {
  auto id = slack_text(&data, "id");
  if (!id || !conversation) return;
  auto place = slack_chat_of_conversation(hub_->store(), *conversation);
  if (!place) return;
  const auto now = Clock::now();
  auto [at, created] = streams_.try_emplace(*id);
  if (created) {
    at->second.channel = place->first;
    at->second.thread_ts = place->second;
    at->second.last = now;
  }
  at->second.delta = now;
  if (auto text = slack_text(&data, "text")) at->second.text += *text;
}

void SlackNotifier::answer(const std::optional<std::string>& conversation, const Value& data) {
  if (!conversation) return;
  auto place = slack_chat_of_conversation(hub_->store(), *conversation);
  if (!place) return;
  const auto role = slack_text(&data, "role");
  if (role == "tool" || role == "user") return;
  const std::string text = slack_text(&data, "text").value_or("");
  std::optional<std::string> streamed;
  if (auto found = streams_.find(slack_text(&data, "id").value_or("")); found != streams_.end()) {
    streamed = found->second.ts;
    streams_.erase(found);
  }
  const auto& [channel, thread] = *place;
  auto parts = split_chat_text(text, kSlackTextLimit);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string part = escape_slack_markup(parts[i]);
    if (i == 0 && streamed &&
        slack_api_call(api_, "chat.update", api_.bot_token,
                       Value(Object{{"channel", channel}, {"ts", *streamed}, {"text", part}})))
      continue;
    (void)slack_post_message(api_, channel, thread, part, std::nullopt);
  }
}

void SlackNotifier::flush(Clock::time_point now) {
  std::vector<std::string> due;
  for (auto it = streams_.begin(); it != streams_.end();) {
    if (now - it->second.delta >= kSlackStreamLifetime) {
      it = streams_.erase(it);
      continue;
    }
    const SlackStream& s = it->second;
    if (s.text != s.sent && (!s.ts || now - s.last >= kSlackEditPace)) due.push_back(it->first);
    ++it;
  }
  for (const auto& id : due) {
    SlackStream& s = streams_.at(id);
    const std::string shown = escape_slack_markup(qm::base::first_chars(s.text, kSlackStreamShown));
    if (s.ts)
      (void)slack_api_call(api_, "chat.update", api_.bot_token,
                           Value(Object{{"channel", s.channel}, {"ts", *s.ts}, {"text", shown}}));
    else
      s.ts = slack_post_message(api_, s.channel, s.thread_ts, shown, std::nullopt);
    s.last = now;
    s.sent = s.text;
  }
}

void post_event_to_slack(SlackNotifier& notifier, const std::string& kind,
                         const std::optional<std::string>& conversation, const Value& data) {
  notifier.post_event(kind, conversation, data);
}

void run_slack_notifier(SlackNotifier& notifier, const std::stop_token& token) {
  auto events = notifier.hub().events().subscribe();
  auto stopped = [&] { return notifier.api().stop.stop_requested() || token.stop_requested(); };
  while (!stopped() && !notifier.hub().is_stopping()) {
    if (auto event = events.receive(qm::base::Deadline::after(kSlackSendTurn)); event && !notifier.hub().is_cut())
      notifier.post_event(event->kind, event->conversation, event->data);
    notifier.flush(Clock::now());
  }
}

}  // namespace qm::hub
