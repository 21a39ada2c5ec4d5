#pragma once
// Ties the message that shows a worker's tool call to the answer the call's permission request
// gets, so that a call waiting for the owner, or refused, never reads as done. The worker reports
// the call when the model asks for the tool; the request for the same call arrives on another
// thread, earlier or later, or never (a call the worker's own rules let through). So the call's
// message is held until it is known which: its request came, its result came (it ran without
// asking), or the turn ended. Held calls are posted in the order the model made them. Calls are
// matched by conversation and key (tool name and input), the oldest unmatched first. Holds its
// lock only around its lists and calls nothing outside under it.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qm-hub/util/lock_order.hpp"
#include "qm-proto/json_value.hpp"
#include "qm-proto/records.hpp"

namespace qm::hub {

// How a call stands: none once it went ahead without asking; pending, allowed, denied or expired
// as its approval stands.
using ToolCallOutcome = std::optional<qm::proto::ApprovalState>;

// The same text for the same call, on the worker's side and the request's.
std::string tool_call_key(const std::string& tool, const qm::proto::Value& input);

class ToolCallLinks {
 public:
  // Calls remembered per conversation; the oldest go first (a call the model made that never asks).
  static constexpr std::size_t kMostCalls = 64;

  // A call reported by the worker, kept until its message may be posted.
  struct Held {
    std::string call;  // the worker's id of the call
    std::string key;
    std::string tool;
    std::string summary;
    uint64_t ticket = 0;     // its request's, once it came
    bool ran = false;        // its result came before any request: it went ahead without asking
    bool turn_over = false;  // the turn ended with the call still held
  };

  ToolCallLinks() = default;
  ToolCallLinks(const ToolCallLinks&) = delete;
  ToolCallLinks& operator=(const ToolCallLinks&) = delete;

  // The worker reports a call (`call`: its id, unique in the conversation; `key`: `tool_call_key`).
  void hold(const std::string& conversation, Held call);
  // The call's result came: it went ahead (asked or not).
  void result_came(const std::string& conversation, const std::string& call);
  // The turn or the worker ended: every held call may be posted as it stands.
  void release_all(const std::string& conversation);
  // The held calls that may be posted now, oldest first: each is then posted (`posting`, store,
  // `stored`) before the next take, one poster at a time.
  std::vector<Held> take_due(const std::string& conversation);

  // Message `id` for a held call is about to be stored: what it shows from the start.
  ToolCallOutcome posting(const std::string& conversation, const Held& call, const std::string& id);
  // The message is stored: the outcome to put on it when it changed since `posting` (or since the
  // last call); the poster writes it and calls again until there is none. Then the message
  // belongs to the request's thread, which gets every later change from `decided`.
  std::optional<ToolCallOutcome> stored(const std::string& conversation, const std::string& id);

  // A permission request for a call arrives: a ticket for its outcomes.
  uint64_t requested(const std::string& conversation, const std::string& key);
  // The request's call now stands at `outcome`: the message to change, when it is stored already.
  std::optional<std::string> decided(const std::string& conversation, uint64_t ticket, ToolCallOutcome outcome);

  // The conversation's worker ended; its calls are over (held ones are taken first).
  void forget(const std::string& conversation);

 private:
  struct Call {
    uint64_t ticket = 0;  // 0: no request yet
    std::string key;
    std::string message;  // empty: not posted yet
    bool stored = false;
    bool decided = false;
    ToolCallOutcome posted;   // what the message was stored with
    ToolCallOutcome outcome;  // the latest answer, once decided
    bool settled() const { return decided && (!outcome || *outcome != qm::proto::ApprovalState::pending); }
  };
  using Calls = std::deque<Call>;
  static void keep_bounded(Calls& calls);
  // Whether a held call of `conversation` may be posted now.
  bool due(const std::string& conversation, const Held& call) const QM_REQUIRES(mu_);

  mutable OrderedMutex mu_{LockRank::hub_table, "tool call links"};
  std::map<std::string, Calls, std::less<>> calls_ QM_GUARDED_BY(mu_);
  std::map<std::string, std::deque<Held>, std::less<>> held_ QM_GUARDED_BY(mu_);
  uint64_t next_ticket_ QM_GUARDED_BY(mu_) = 1;
};

}  // namespace qm::hub
