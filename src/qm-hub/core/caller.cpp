/*
 * Derives the actor key, the audit channel and the scope list from a Caller's variant, and answers
 * scope tests both for callers and for bare scope lists. The desk has no stored scopes and is
 * treated as holding every word of kAllScopes. Devices and chats are judged only by the scopes
 * they carry.
 */
#include "qm-hub/core/caller.hpp"

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>

#include "qm-base/overload.hpp"

namespace qm::hub {

namespace {

using qm::base::Overload;

// True when any scope equals any of the words, compared byte for byte; an empty list holds
// nothing.
bool holds_any(std::span<const std::string> scopes, std::initializer_list<std::string_view> words) {
  return std::any_of(scopes.begin(), scopes.end(), [&](const std::string& s) {
    return std::find(words.begin(), words.end(), s) != words.end();
  });
}

}  // namespace

std::string Caller::actor() const {
  return std::visit(Overload{[](const Device& d) { return "device:" + d.id; },
                             [](const Chat& c) { return c.channel + ":" + c.user_id; },
                             [](const Desk&) { return std::string("desk"); }},
                    who);
}

std::string Caller::channel() const {
  return std::visit(Overload{[](const Device&) { return std::string("web"); }, [](const Chat& c) { return c.channel; },
                             [](const Desk&) { return std::string("desk"); }},
                    who);
}

// Example: known read, chat, approve and listed approve, admin, read give read, approve. Words
// outside known are dropped.
std::vector<std::string> scopes_listed_in(std::span<const std::string_view> known, std::span<const std::string> listed) {
  std::vector<std::string> out;
  for (std::string_view word : known)
    if (std::find(listed.begin(), listed.end(), word) != listed.end()) out.emplace_back(word);
  return out;
}

std::vector<std::string> Caller::scopes() const {
  return std::visit(Overload{[](const Device& d) { return d.scopes; }, [](const Chat& c) { return c.scopes; },
                             [](const Desk&) { return std::vector<std::string>(std::begin(kAllScopes), std::end(kAllScopes)); }},
                    who);
}

bool Caller::has_scope(std::string_view word) const {
  // The desk passes every test without a list, which matches scopes() giving it all five words.
  if (std::holds_alternative<Desk>(who)) return true;
  // The span points into the vector inside who, which outlives this call.
  return holds_any(std::visit(Overload{[](const Device& d) -> std::span<const std::string> { return d.scopes; },
                                       [](const Chat& c) -> std::span<const std::string> { return c.scopes; },
                                       [](const Desk&) -> std::span<const std::string> { return {}; }},
                              who),
                   {word});
}

bool has_approve_destructive(std::span<const std::string> scopes) { return holds_any(scopes, {"approve-destructive"}); }
bool has_approve(std::span<const std::string> scopes) { return holds_any(scopes, {"approve"}); }
bool has_any_approve_scope(std::span<const std::string> scopes) {
  return holds_any(scopes, {"approve", "approve-destructive"});
}
bool has_answer_scope(std::span<const std::string> scopes) {
  // Either approve scope or chat is enough.
  return holds_any(scopes, {"approve-destructive", "approve", "chat"});
}

std::optional<OpError> require_scope(const Caller& caller, std::string_view word) {
  if (caller.has_scope(word)) return std::nullopt;
  return op_error(qm::proto::ErrorCode::forbidden, fmt::format("this connection has no {} scope", word));
}

}  // namespace qm::hub
