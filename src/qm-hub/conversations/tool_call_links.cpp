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

void ToolCallLinks::hold(const std::string& conversation, Held call) {
  OrderedLock lock(mu_);
  Calls& calls = calls_[conversation];
  std::deque<Held>& held = held_[conversation];
  // A request that came before the report: the oldest one no held call has taken yet.
  auto early = std::find_if(calls.begin(), calls.end(), [&](const Call& c) {
    return c.ticket != 0 && c.message.empty() && c.key == call.key &&
           std::none_of(held.begin(), held.end(), [&](const Held& h) { return h.ticket == c.ticket; });
  });
  if (early != calls.end()) call.ticket = early->ticket;
  call.ran = false;
  call.turn_over = false;
  held.push_back(std::move(call));
  // A worker that reports calls and never ends its turn cannot grow this: the oldest is posted as
  // it stands.
  for (std::size_t i = 0; i + kMostCalls < held.size(); ++i) held[i].turn_over = true;
}

void ToolCallLinks::result_came(const std::string& conversation, const std::string& call) {
  OrderedLock lock(mu_);
  auto found = held_.find(conversation);
  if (found == held_.end()) return;
  for (Held& h : found->second)
    if (h.call == call && h.ticket == 0) h.ran = true;
}

void ToolCallLinks::release_all(const std::string& conversation) {
  OrderedLock lock(mu_);
  auto found = held_.find(conversation);
  if (found == held_.end()) return;
  for (Held& h : found->second) h.turn_over = true;
}

bool ToolCallLinks::due(const std::string& conversation, const Held& call) const {
  if (call.ran || call.turn_over) return true;
  if (call.ticket == 0) return false;
  // Asked: posted once the request has its first answer, so the message never shows it undecided.
  auto found = calls_.find(conversation);
  if (found == calls_.end()) return true;
  auto c = std::find_if(found->second.begin(), found->second.end(),
                        [&](const Call& x) { return x.ticket == call.ticket; });
  return c == found->second.end() || c->decided;
}

std::vector<ToolCallLinks::Held> ToolCallLinks::take_due(const std::string& conversation) {
  OrderedLock lock(mu_);
  std::vector<Held> out;
  auto found = held_.find(conversation);
  if (found == held_.end()) return out;
  std::deque<Held>& held = found->second;
  while (!held.empty() && due(conversation, held.front())) {
    out.push_back(std::move(held.front()));
    held.pop_front();
  }
  if (held.empty()) held_.erase(found);
  return out;
}

ToolCallOutcome ToolCallLinks::posting(const std::string& conversation, const Held& held, const std::string& id) {
  OrderedLock lock(mu_);
  Calls& calls = calls_[conversation];
  if (held.ticket != 0) {
    auto asked = std::find_if(calls.begin(), calls.end(), [&](const Call& c) { return c.ticket == held.ticket; });
    if (asked != calls.end()) {
      asked->message = id;
      asked->posted = asked->outcome;
      return asked->posted;
    }
  }
  // It went ahead without asking: no later request is its.
  if (held.ran) return std::nullopt;
  Call call;
  call.key = held.key;
  call.message = id;
  calls.push_back(std::move(call));
  keep_bounded(calls);
  return std::nullopt;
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
  // The oldest held call of that key is the one asking; then one posted without a request.
  if (auto held = held_.find(conversation); held != held_.end()) {
    for (Held& h : held->second) {
      if (h.ticket != 0 || h.ran || h.key != key) continue;
      h.ticket = ticket;
      Call call;
      call.ticket = ticket;
      call.key = key;
      calls.push_back(std::move(call));
      keep_bounded(calls);
      return ticket;
    }
  }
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
  held_.erase(conversation);
}

}  // namespace qm::hub
