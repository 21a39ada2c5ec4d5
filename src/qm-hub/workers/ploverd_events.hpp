#pragma once
// What a work order's events do in the hub: its texts become conversation messages, its states and
// failures the conversation's state and alerts, and its approval questions hub approvals whose
// answers go back to the gateway.

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "qm-hub/conversations/conversation_sink.hpp"
#include "qm-hub/core/hub_log.hpp"
#include "qm-hub/workers/work_order.hpp"
#include "qm-proto/json_value.hpp"

namespace qm::hub {

// The owner's (or the mode's, or the clock's) answer to one of the gateway's approvals.
struct GatewayAnswer {
  std::string approval;  // the gateway's id
  ApprovalOutcome outcome;
};
using AnswerQueue = WakingQueue<GatewayAnswer>;

inline constexpr const char* kAnswerNote = "answered through Quellmark's connector hub";
// Texts of the run, one at most this often (a run's end is always shown).
inline constexpr std::chrono::seconds kWorkOrderPostGap{4};

// The approve or reject call that carries `answer` to the gateway.
GatewayRequest answer_call(const GatewayAnswer& answer);

// The event handling of one gateway connection, on its loop's thread. A new connection starts
// afresh: approvals asked before are asked again, and its first text shows at once.
class WorkOrderEvents {
 public:
  WorkOrderEvents(std::shared_ptr<ConversationSink> sink, std::string conversation, std::shared_ptr<RunIdCell> run,
                  std::shared_ptr<AnswerQueue> answers, MonotonicClock now);

  // One event frame; those of another run, or from before the run is known, are ignored.
  void handle(const qm::proto::Value& frame);

 private:
  void text_event(const std::string& kind, const qm::proto::Value* data);
  void stopped(const std::string& kind, const qm::proto::Value* data);
  void approval_asked(const std::string& run, const qm::proto::Value* data);
  std::chrono::steady_clock::time_point now() const;

  const std::shared_ptr<ConversationSink> sink_;
  const std::string conversation_;
  const std::shared_ptr<RunIdCell> run_;
  const std::shared_ptr<AnswerQueue> answers_;
  const MonotonicClock now_;
  std::set<std::string> seen_;
  std::chrono::steady_clock::time_point last_post_;
};

}  // namespace qm::hub
