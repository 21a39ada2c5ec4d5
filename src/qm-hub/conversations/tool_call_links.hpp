#pragma once
// Ties the message that shows a worker's tool call to the answer the call's permission request
// gets, so that a call waiting for the owner, or refused, never reads as done. The worker posts the
// message when the model asks for the tool; the request for the same call arrives on another
// thread, earlier or later. Calls are matched by conversation and key (tool name and input), the
// oldest unmatched first. Holds its lock only around its lists and calls nothing outside under it.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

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

  ToolCallLinks() = default;
  ToolCallLinks(const ToolCallLinks&) = delete;
  ToolCallLinks& operator=(const ToolCallLinks&) = delete;

  // The worker is about to store message `id` for a call: what the message shows from the start.
  ToolCallOutcome posting(const std::string& conversation, const std::string& key, const std::string& id);
  // The message is stored: the outcome to put on it when it changed since `posting` (or since the
  // last call); the poster writes it and calls again until there is none. Then the message
  // belongs to the request's thread, which gets every later change from `decided`.
  std::optional<ToolCallOutcome> stored(const std::string& conversation, const std::string& id);

  // A permission request for a call arrives: a ticket for its outcomes.
  uint64_t requested(const std::string& conversation, const std::string& key);
  // The request's call now stands at `outcome`: the message to change, when it is stored already.
  std::optional<std::string> decided(const std::string& conversation, uint64_t ticket, ToolCallOutcome outcome);

  // The conversation's worker ended; its calls are over.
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

  mutable OrderedMutex mu_{LockRank::hub_table, "tool call links"};
  std::map<std::string, Calls, std::less<>> calls_ QM_GUARDED_BY(mu_);
  uint64_t next_ticket_ QM_GUARDED_BY(mu_) = 1;
};

}  // namespace qm::hub
