#include "qm-hub/conversations/tool_call_links.hpp"

#include <algorithm>

#include "qm-proto/json_writer.hpp"

namespace qm::hub {

std::string tool_call_key(const std::string& tool, const qm::proto::Value& input) {
  return tool + '\n' + qm::proto::to_json(input);
}

void ToolCallLinks::keep_bounded(Calls& calls) {
  while (calls.size() > kMostCalls) calls.pop_front();
}

ToolCallOutcome ToolCallLinks::posting(const std::string& conversation, const std::string& key,
                                       const std::string& id) {
  OrderedLock lock(mu_);
  Calls& calls = calls_[conversation];
  auto early = std::find_if(calls.begin(), calls.end(),
                            [&](const Call& c) { return c.message.empty() && c.key == key; });
  if (early == calls.end()) {
    Call call;
    call.key = key;
    call.message = id;
    calls.push_back(std::move(call));
    keep_bounded(calls);
    return std::nullopt;
  }
  early->message = id;
  early->posted = early->outcome;
  return early->posted;
}

std::optional<ToolCallOutcome> ToolCallLinks::stored(const std::string& conversation, const std::string& id) {
  OrderedLock lock(mu_);
  auto found = calls_.find(conversation);
  if (found == calls_.end()) return std::nullopt;
  Calls& calls = found->second;
  auto call = std::find_if(calls.begin(), calls.end(), [&](const Call& c) { return c.message == id; });
  if (call == calls.end()) return std::nullopt;
  if (call->outcome != call->posted) {
    // Decided while the message was being stored: the poster writes this and asks again.
    call->posted = call->outcome;
    return call->posted;
  }
  // From here on only the request's own thread changes the message, one decision after another.
  call->stored = true;
  if (call->settled()) calls.erase(call);
  return std::nullopt;
}

uint64_t ToolCallLinks::requested(const std::string& conversation, const std::string& key) {
  OrderedLock lock(mu_);
  Calls& calls = calls_[conversation];
  const uint64_t ticket = next_ticket_++;
  auto posted = std::find_if(calls.begin(), calls.end(),
                             [&](const Call& c) { return c.ticket == 0 && !c.message.empty() && c.key == key; });
  if (posted == calls.end()) {
    Call call;
    call.ticket = ticket;
    call.key = key;
    calls.push_back(std::move(call));
    keep_bounded(calls);
  } else {
    posted->ticket = ticket;
  }
  return ticket;
}

std::optional<std::string> ToolCallLinks::decided(const std::string& conversation, uint64_t ticket,
                                                  ToolCallOutcome outcome) {
  OrderedLock lock(mu_);
  auto found = calls_.find(conversation);
  if (found == calls_.end()) return std::nullopt;
  Calls& calls = found->second;
  auto call = std::find_if(calls.begin(), calls.end(), [&](const Call& c) { return c.ticket == ticket; });
  if (call == calls.end()) return std::nullopt;
  call->decided = true;
  call->outcome = outcome;
  if (!call->stored) return std::nullopt;  // `stored` hands the outcome over
  std::optional<std::string> change;
  if (call->posted != outcome) change = call->message;
  call->posted = outcome;
  if (call->settled()) calls.erase(call);
  return change;
}

void ToolCallLinks::forget(const std::string& conversation) {
  OrderedLock lock(mu_);
  calls_.erase(conversation);
}

}  // namespace qm::hub
