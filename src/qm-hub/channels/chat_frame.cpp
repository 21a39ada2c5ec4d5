#include "qm-hub/channels/chat_frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stop_token>
#include <utility>

#include "qm-base/deadline.hpp"
#include "qm-base/overload.hpp"
#include "qm-hub/core/event_log.hpp"
#include "qm-hub/core/hub.hpp"

namespace qm::hub {
namespace {

using qm::proto::Value;

constexpr std::chrono::milliseconds kReceiveWait{250};
// A typing sign is due at once for a conversation that just turned to work.
constexpr std::chrono::seconds kTypingAtOnce{10};
constexpr int64_t kHourMs = 3600000;
// Conversations whose place is kept; past this the cache starts again (ids are the hub's own, but
// a long-lived hub makes many).
constexpr std::size_t kKeptPlaces = 4096;

std::optional<std::string> text_of(const Value& data, std::string_view key) {
  const Value* v = data.find(key);
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

std::optional<int64_t> whole_number(const Value* v) {
  if (!v) return std::nullopt;
  if (v->kind() == Value::Kind::u64 && v->as_u64() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(v->as_u64());
  if (v->kind() == Value::Kind::i64) return v->as_i64();
  return std::nullopt;
}

}  // namespace

ChatWork decode_chat_work(std::string_view kind, const std::optional<std::string>& conversation, const Value& data) {
  using namespace chat_work;
  if (kind == "message.delta") {
    auto id = text_of(data, "id");
    if (!id || !conversation) return {};
    return Piece{*conversation, std::move(*id), text_of(data, "text")};
  }
  if (kind == "message.out") {
    if (!conversation) return {};
    const auto role = text_of(data, "role");
    if (role == "tool" || role == "user") return {};
    return Answer{*conversation, text_of(data, "id").value_or(""), text_of(data, "text").value_or("")};
  }
  if (kind == "conversation.updated") {
    if (!conversation) return {};
    return Working{*conversation, text_of(data, "state") == "working"};
  }
  if (kind == "approval.asked") {
    const Value* tier = data.find("tier");
    Question q;
    q.id = text_of(data, "id").value_or("");
    q.phone_only = !(tier && tier->kind() == Value::Kind::u64 && tier->as_u64() < 3);
    q.summary = text_of(data, "summary").value_or("");
    q.evidence = text_of(data, "evidence").value_or("");
    const Value* tainted = data.find("tainted");
    q.tainted = tainted && tainted->is_bool() && tainted->as_bool();
    q.expires = whole_number(data.find("expires"));
    return q;
  }
  if (kind == "approval.answered" || kind == "approval.expired") {
    auto id = text_of(data, "id");
    if (!id) return {};
    Outcome::Kind settled = Outcome::Kind::expired;
    if (kind == "approval.answered")
      settled = text_of(data, "state") == "allowed" ? Outcome::Kind::allowed : Outcome::Kind::denied;
    return Outcome{std::move(*id), settled, text_of(data, "by").value_or("you")};
  }
  if (kind == "alert") return Alert{text_of(data, "text").value_or("Something needs your attention.")};
  return {};
}

std::string outcome_line(const chat_work::Outcome& outcome) {
  switch (outcome.kind) {
    case chat_work::Outcome::Kind::expired:
      return "Nobody answered in time, so it was not done.";
    case chat_work::Outcome::Kind::allowed:
      return fmt::format("Approved by {}.", outcome.by);
    case chat_work::Outcome::Kind::denied:
      break;
  }
  return fmt::format("Denied by {}.", outcome.by);
}

std::map<std::string, PromptList> PostedQuestions::take() {
  OrderedLock lock(mu_);
  return std::exchange(kept_, {});
}

void PostedQuestions::give_back(std::map<std::string, PromptList> prompts) {
  OrderedLock lock(mu_);
  for (auto& [id, list] : prompts) {
    PromptList& into = kept_[id];
    into.drop_after = std::max(into.drop_after, list.drop_after);
    for (auto& prompt : list.prompts) into.prompts.push_back(std::move(prompt));
  }
}

ChatFrame::ChatFrame(std::shared_ptr<Hub> hub, std::unique_ptr<ChatBackend> backend,
                     std::shared_ptr<PostedQuestions> kept)
    : hub_(std::move(hub)), backend_(std::move(backend)), kept_(std::move(kept)) {
  if (kept_) prompts_ = kept_->take();
}

ChatFrame::~ChatFrame() {
  if (kept_) kept_->give_back(std::move(prompts_));
}

std::optional<ChatPlace> ChatFrame::place_of_conversation(const std::string& conversation) {
  const uint64_t version = hub_->store().conversation_chats_version();
  if (places_version_ != version || places_.size() >= kKeptPlaces) {
    places_.clear();
    places_version_ = version;
  }
  if (auto it = places_.find(conversation); it != places_.end()) return it->second;
  std::optional<ChatPlace> place;
  // A failed read counts as no chat, and is cached as such until some chat changes.
  if (auto row = hub_->store().get_conversation(conversation); row && row->chat) {
    std::string_view chat = *row->chat;
    const std::string_view channel = backend_->channel();
    if (chat.size() > channel.size() && chat.starts_with(channel) && chat[channel.size()] == ':')
      place = backend_->place_of(chat.substr(channel.size() + 1));
  }
  places_.emplace(conversation, place);
  return place;
}

const std::vector<ChatPlace>& ChatFrame::owner_places() {
  const uint64_t version = hub_->store().chat_accounts_version();
  if (owners_version_ == version && !owners_short_) return owners_;
  owners_version_ = version;
  owners_short_ = false;
  owners_.clear();
  std::map<std::string, ChatPlace> opened;
  for (const auto& account : hub_->store().list_chat_accounts()) {
    if (account.channel != backend_->channel() || account.revoked_at) continue;
    std::optional<ChatPlace> place;
    if (auto it = opened_.find(account.user_id); it != opened_.end()) place = it->second;
    else place = backend_->owner_place(account);
    if (!place) {
      owners_short_ = owners_short_ || backend_->owner_place_can_fail();
      continue;
    }
    opened.insert_or_assign(account.user_id, *place);
    owners_.push_back(std::move(*place));
  }
  // Revoked and removed accounts' places go with them.
  opened_ = std::move(opened);
  return owners_;
}

void ChatFrame::render(std::string_view kind, const std::optional<std::string>& conversation, const Value& data) {
  act(decode_chat_work(kind, conversation, data));
}

void ChatFrame::act(const ChatWork& work) {
  std::visit(qm::base::Overload{
                 [](const std::monostate&) {},
                 [&](const chat_work::Piece& w) { act_piece(w); },
                 [&](const chat_work::Answer& w) { act_answer(w); },
                 [&](const chat_work::Working& w) { act_working(w); },
                 [&](const chat_work::Question& w) { act_question(w); },
                 [&](const chat_work::Outcome& w) { act_outcome(w); },
                 [&](const chat_work::Alert& w) { act_alert(w); },
             },
             work);
}

void ChatFrame::act_piece(const chat_work::Piece& piece) {
  // Streams exist only for conversations driven from this channel.
  auto place = place_of_conversation(piece.conversation);
  if (!place) return;
  const SteadyTime now = hub_->monotonic_now();
  auto [it, fresh] = streams_.try_emplace(piece.id);
  ChatStream& s = it->second;
  if (fresh) {
    s.place = std::move(*place);
    s.last = now;
  }
  s.touched = now;
  if (piece.text) s.text += *piece.text;
}

void ChatFrame::act_answer(const chat_work::Answer& answer) {
  auto place = place_of_conversation(answer.conversation);
  if (!place) return;
  std::optional<ChatStream> streamed;
  if (auto it = streams_.find(answer.id); it != streams_.end()) {
    streamed = std::move(it->second);
    streams_.erase(it);
  }
  const AnswerPlan plan = backend_->plan_answer(answer.text);
  for (std::size_t i = 0; i < plan.parts.size(); ++i) {
    if (i == 0 && streamed && streamed->message) {
      if (backend_->edit(streamed->place, *streamed->message, plan.parts[i]) || !plan.post_when_edit_fails) continue;
    }
    (void)backend_->post(*place, plan.parts[i]);
  }
  if (plan.file) backend_->post_file(*place, *plan.file);
}

void ChatFrame::act_working(const chat_work::Working& working) {
  if (!backend_->typing_every()) return;
  if (working.working && place_of_conversation(working.conversation)) {
    typing_.try_emplace(working.conversation, hub_->monotonic_now() - kTypingAtOnce);
    return;
  }
  typing_.erase(working.conversation);
}

void ChatFrame::act_question(const chat_work::Question& question) {
  const ApprovalReach reach =
      question.phone_only ? approval_reach(*hub_, question.id) : ApprovalReach{std::nullopt, false};
  const ChatQuestion asked = backend_->question(question, reach);
  std::vector<ChatPrompt> sent;
  for (const auto& place : owner_places()) {
    if (auto message = backend_->post(place, asked.message)) sent.push_back(ChatPrompt{place, *message, asked.asked});
  }
  if (sent.empty()) return;
  // An outcome that never comes (its event missed) must not keep the list for good.
  PromptList& list = prompts_[question.id];
  list.drop_after = question.expires.value_or(hub_->clock_ms()) + kHourMs;
  for (auto& prompt : sent) list.prompts.push_back(std::move(prompt));
}

void ChatFrame::act_outcome(const chat_work::Outcome& outcome) {
  auto it = prompts_.find(outcome.id);
  if (it == prompts_.end()) return;
  const PromptList list = std::move(it->second);
  prompts_.erase(it);
  const std::string line = outcome_line(outcome);
  for (const auto& prompt : list.prompts)
    (void)backend_->edit(prompt.place, prompt.message, backend_->settled(prompt.text, line));
}

// Approvals settled while nothing could be said in the chat (a cut expires them all, and the
// outcome's event is not rendered then): their questions get the outcome the table holds.
void ChatFrame::settle_from_table() {
  std::vector<chat_work::Outcome> settled;
  for (const auto& [id, list] : prompts_) {
    auto info = hub_->approvals().get(id);
    if (!info || info->state == qm::proto::ApprovalState::pending) continue;
    using Kind = chat_work::Outcome::Kind;
    const Kind kind = info->state == qm::proto::ApprovalState::allowed  ? Kind::allowed
                      : info->state == qm::proto::ApprovalState::denied ? Kind::denied
                                                                          : Kind::expired;
    settled.push_back(chat_work::Outcome{id, kind, info->answered_by.value_or("you")});
  }
  for (const auto& outcome : settled) act_outcome(outcome);
}

void ChatFrame::act_alert(const chat_work::Alert& alert) {
  const ChatText text{backend_->alert_text(alert.text), false, std::nullopt};
  for (const auto& place : owner_places()) (void)backend_->post(place, text);
}

void ChatFrame::run_passes(SteadyTime now, const TakeWaiting& take_waiting) {
  stream_pass(now, take_waiting);
  typing_pass(now, take_waiting);
  channel_pass(now, take_waiting);
  drop_stale(now);
}

// The passes go by key, looked up again after each take: what is taken may end an entry.
void ChatFrame::stream_pass(SteadyTime now, const TakeWaiting& take_waiting) {
  const auto pace = backend_->edit_pace();
  const auto due = [&](const ChatStream& s) { return s.text != s.shown && (!s.message || now - s.last >= pace); };
  std::vector<std::string> ids;
  for (const auto& [id, s] : streams_)
    if (due(s)) ids.push_back(id);
  const SteadyTime began = hub_->monotonic_now();
  for (const auto& id : ids) {
    if (take_waiting) take_waiting();
    auto it = streams_.find(id);
    if (it == streams_.end() || !due(it->second)) continue;  // its final form may have gone out meanwhile
    ChatStream& s = it->second;
    const ChatText shown{backend_->stream_text(s.text), false, std::nullopt};
    // The time of the call itself: a pass runs long once answers go out between its calls.
    s.last = now + (hub_->monotonic_now() - began);
    if (s.message) (void)backend_->edit(s.place, *s.message, shown);
    else s.message = backend_->post(s.place, shown);
    s.shown = s.text;
  }
}

void ChatFrame::typing_pass(SteadyTime now, const TakeWaiting& take_waiting) {
  const auto every = backend_->typing_every();
  if (!every) return;
  std::vector<std::string> conversations;
  for (const auto& [conversation, at] : typing_)
    if (now - at >= *every) conversations.push_back(conversation);
  for (const auto& conversation : conversations) {
    if (take_waiting) take_waiting();
    auto it = typing_.find(conversation);
    if (it == typing_.end()) continue;
    if (auto place = place_of_conversation(conversation)) backend_->show_typing(*place);
    it->second = now;
  }
}

void ChatFrame::channel_pass(SteadyTime now, const TakeWaiting& take_waiting) { backend_->pass(now, take_waiting); }

void ChatFrame::drop_stale(SteadyTime now) {
  std::erase_if(streams_, [&](const auto& entry) { return now - entry.second.touched >= kStaleAfter; });
  const int64_t wall = hub_->clock_ms();
  std::erase_if(prompts_, [&](const auto& entry) { return wall > entry.second.drop_after; });
}

void ChatFrame::note_backlog(std::size_t waiting) noexcept {
  if (waiting > backlog_high_.load()) backlog_high_.store(waiting);
}

void ChatFrame::take_waiting(Receiver<HubEvent>& events) {
  // Looked at again after each batch: taking only what waited at the start left what came in
  // during an answer's calls behind the pass's next call, a whole call late. Bounded, so that a
  // flood rendered no faster than it comes cannot keep the passes waiting for good.
  std::size_t left = kSubscriberCapacity;
  for (std::size_t waiting = events.size(); waiting > 0 && left > 0; waiting = events.size()) {
    note_backlog(waiting);
    for (; waiting > 0 && left > 0; --waiting, --left) {
      auto more = events.try_receive();
      if (!more) break;
      if (!hub_->is_cut()) render(more->kind, more->conversation, more->data);
    }
  }
}

void ChatFrame::run(const std::stop_token& stop) {
  auto events = hub_->events().subscribe();
  // The stop ends the wait for the next event rather than waiting it out.
  std::stop_callback wake_on_stop(stop, [&events] { events.close(); });
  if (stop.stop_requested()) return;
  // A loop that took one event a turn fell behind for good once its calls waited on the chat,
  // until the subscription filled and dropped events.
  const TakeWaiting take = [&] { take_waiting(events); };
  bool was_cut = true;  // a frame that starts holding questions catches up as after a restore
  for (;;) {
    if (hub_->is_stopping()) return;
    const bool cut = hub_->is_cut();
    if (was_cut && !cut) settle_from_table();
    was_cut = cut;
    note_backlog(events.size());
    if (auto event = events.receive(qm::base::Deadline::after(kReceiveWait))) {
      if (!hub_->is_cut()) render(event->kind, event->conversation, event->data);
      take();
    }
    run_passes(hub_->monotonic_now(), take);
    if (stop.stop_requested()) return;
  }
}

}  // namespace qm::hub
