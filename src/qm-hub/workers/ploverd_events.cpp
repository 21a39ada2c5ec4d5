/*
 * Turns the event frames of one gateway connection into effects on a conversation. `handle` keeps
 * only frames whose agent matches the run id in the shared cell, then picks a path by the frame's
 * kind: texts become assistant posts spaced by `last_post_`, errors and budget stops become an
 * alert, a system post and the idle state, and approval questions become owner approvals. Each
 * approval id is asked once per object in `seen_`. Its outcome lands in the shared `AnswerQueue`,
 * either at once or later from the owner's decision, and `answer_call` turns each queued answer
 * into the gateway's approve or reject request.
 */
#include "qm-hub/workers/ploverd_events.hpp"

#include <utility>
#include <variant>

#include "qm-base/overload.hpp"
#include "qm-hub/util/text.hpp"
#include "qm-proto/json_record.hpp"
#include "qm-proto/results.hpp"

namespace qm::hub {

namespace {

using qm::proto::ConversationState;
using qm::proto::Object;
using qm::proto::Role;
using qm::proto::Trust;
using qm::proto::Value;

// Character limits given to `truncate_text`: a posted text, a stop message, an alert and an
// approval summary.
constexpr std::size_t kPostChars = 1500;
constexpr std::size_t kStopChars = 400;
constexpr std::size_t kAlertChars = 300;
constexpr std::size_t kSummaryChars = 300;
constexpr const char* kStoppedText = "the work order stopped";

// The member `key` of `object` when it is a text.
const std::string* text_at(const Value* object, std::string_view key) {
  // A null or non-object `object` yields null, so callers can pass an absent `data` or `approval`
  // straight in without checking it first.
  if (!object || !object->is_object()) return nullptr;
  const Value* v = object->find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

// The first of `keys` that is a text.
const std::string* first_text(const Value* object, std::initializer_list<std::string_view> keys) {
  // The order of `keys` is the priority: data holding both "summary" and "result" yields the
  // summary.
  for (auto key : keys)
    if (const auto* t = text_at(object, key)) return t;
  return nullptr;
}

}  // namespace

GatewayRequest answer_call(const GatewayAnswer& answer) {
  // Every outcome becomes the same request shape. An Allowed by "x" gives approve with by "hub:x",
  // and an Expired outcome gives reject with by "hub:expired".
  auto call = [&](const char* method, std::string by) {
    return GatewayRequest{method, Value(Object{{"id", answer.approval}, {"by", std::move(by)}, {"note", kAnswerNote}})};
  };
  return std::visit(qm::base::Overload{
                        [&](const ApprovalOutcome::Allowed& a) { return call("approve", "hub:" + a.by); },
                        // The reason stays in the hub.
                        [&](const ApprovalOutcome::Denied& d) { return call("reject", "hub:" + d.by); },
                        [&](const ApprovalOutcome::Expired&) { return call("reject", "hub:expired"); },
                    },
                    answer.outcome.what);
}

WorkOrderEvents::WorkOrderEvents(std::shared_ptr<ConversationSink> sink, std::string conversation,
                                 std::shared_ptr<RunIdCell> run, std::shared_ptr<AnswerQueue> answers,
                                 MonotonicClock now)
    : sink_(std::move(sink)),
      conversation_(std::move(conversation)),
      run_(std::move(run)),
      answers_(std::move(answers)),
      now_(std::move(now)),
      // So that the connection's first text shows at once.
      last_post_(this->now() - std::chrono::seconds(10)) {}

std::chrono::steady_clock::time_point WorkOrderEvents::now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

void WorkOrderEvents::handle(const Value& frame) {
  // The cell is read once per frame; while it is empty every frame is dropped.
  const auto run = run_->get();
  if (!run) return;
  const std::string* agent = text_at(&frame, "agent");
  if (!agent || *agent != *run) return;
  const std::string* kind = text_at(&frame, "kind");
  if (!kind) return;
  const Value* data = frame.find("data");
  // Kinds not named below are ignored, as is a "state" frame whose state is anything but
  // "working".
  if (*kind == "note" || *kind == "announce" || *kind == "run_end") {
    text_event(*kind, data);
  } else if (*kind == "error" || *kind == "budget_stop") {
    stopped(*kind, data);
  } else if (*kind == "state") {
    if (const auto* state = text_at(data, "state"); state && *state == "working")
      sink_->set_state(conversation_, ConversationState::working, std::nullopt);
  } else if (*kind == "approval_asked") {
    approval_asked(*run, data);
  }
}

void WorkOrderEvents::text_event(const std::string& kind, const Value* data) {
  const bool end = kind == "run_end";
  const std::string* text = first_text(data, {"text", "summary", "result"});
  if (text && !text->empty()) {
    const auto at = now();
    // Texts in between are dropped, not kept for later.
    if (end || at - last_post_ > kWorkOrderPostGap) {
      last_post_ = at;
      (void)sink_->post(conversation_, std::nullopt, Role::assistant, Trust::owner_typed, "ploverd",
                        truncate_text(*text, kPostChars));
    }
  }
  // The turn ends on run_end even when it carried no text or an empty one.
  if (end) sink_->turn_ended(conversation_);
}

void WorkOrderEvents::stopped(const std::string& kind, const Value* data) {
  const std::string* given = first_text(data, {"message", "error"});
  // Without a "message" or "error" text, the fixed stop text is used for both the alert and the
  // post.
  const std::string message = given ? *given : std::string(kStoppedText);
  sink_->alert(conversation_, qm::proto::to_json_value(
                                 qm::proto::AlertEvent{"ploverd", std::nullopt, kind, truncate_text(message, kAlertChars)}));
  (void)sink_->post(conversation_, std::nullopt, Role::system, Trust::owner_typed, "ploverd",
                    truncate_text(message, kStopChars));
  // The conversation goes straight to idle here; no `turn_ended` is reported on this path.
  sink_->set_state(conversation_, ConversationState::idle, std::nullopt);
}

void WorkOrderEvents::approval_asked(const std::string& run, const Value* data) {
  const Value* approval = data && data->is_object() ? data->find("approval") : nullptr;
  const std::string* id = text_at(approval, "id");
  if (!id) return;
  // A repeated id returns before any second approval is asked of the owner.
  if (!seen_.insert(*id).second) return;
  const std::string* given_tool = text_at(approval, "tool");
  const std::string tool = given_tool ? *given_tool : std::string("?");
  const std::string* given_action = text_at(approval, "action");
  // With no action, the tool stands in. Tool "shell" alone gives the summary "work order wants to:
  // shell" and the evidence "shell: shell" followed by a line feed.
  const std::string action = given_action ? *given_action : tool;
  const std::string* given_reason = text_at(approval, "reason");
  const std::string reason = given_reason ? *given_reason : std::string();

  ApprovalRequest request;
  request.conversation = conversation_;
  request.summary = truncate_text("work order wants to: " + action, kSummaryChars);
  request.requester = "ploverd:" + run;
  request.evidence = tool + ": " + action + "\n" + reason;
  request.action = Value(Object{{"ploverd-approval", *id}, {"tool", tool}, {"action", action}});
  request.tier = 3;
  request.source = qm::proto::ApprovalSource::ploverd;
  // The answer comes on whichever thread ends the approval; once the connection has ended it
  // has nowhere to go and is dropped.
  std::weak_ptr<AnswerQueue> answers = answers_;
  auto decided = sink_->ask_owner(std::move(request), [answers, approval_id = *id](const ApprovalOutcome& outcome) {
    if (auto queue = answers.lock()) (void)queue->push(GatewayAnswer{approval_id, outcome});
  });
  // A decision made at once (by the mode, for instance) comes back here and is queued directly
  // rather than through the callback.
  if (decided) (void)answers_->push(GatewayAnswer{*id, std::move(*decided)});
}

}  // namespace qm::hub
