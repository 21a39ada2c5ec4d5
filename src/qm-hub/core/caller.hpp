#pragma once
// Who makes a call: a paired device, a paired chat account or the desk (the local machine).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qm-hub/core/op_error.hpp"

namespace qm::hub {

// The five scope words, in their order.
inline constexpr std::string_view kAllScopes[] = {"read", "chat", "approve", "approve-destructive", "admin"};
// What a chat account may ever be given.
inline constexpr std::string_view kChatScopes[] = {"read", "chat", "approve"};

// The words of `known` that `listed` holds, in the order of `known`, each once.
std::vector<std::string> scopes_listed_in(std::span<const std::string_view> known, std::span<const std::string> listed);

struct Caller {
  struct Device {
    std::string id;
    std::string name;
    std::vector<std::string> scopes;
    bool operator==(const Device&) const = default;
  };
  struct Chat {
    std::string channel;
    std::string user_id;
    std::string name;
    std::vector<std::string> scopes;
    bool operator==(const Chat&) const = default;
  };
  struct Desk {
    bool operator==(const Desk&) const = default;
  };

  std::variant<Device, Chat, Desk> who;

  // "device:{id}", "{channel}:{user id}" or "desk": the key of audit entries, idempotency
  // records and rate limits.
  std::string actor() const;
  // The audit channel: "web" for every device, the chat's channel, or "desk".
  std::string channel() const;
  std::vector<std::string> scopes() const;
  bool has_scope(std::string_view word) const;

  const Device* device() const { return std::get_if<Device>(&who); }
  bool operator==(const Caller&) const = default;
};

// Scope-list tests of the approval answer check; words compare byte for byte.
// forbidden "this connection has no {} scope", or none when the caller holds the scope.
std::optional<OpError> require_scope(const Caller& caller, std::string_view word);

bool has_approve_destructive(std::span<const std::string> scopes);
bool has_approve(std::span<const std::string> scopes);
bool has_any_approve_scope(std::span<const std::string> scopes);
bool has_answer_scope(std::span<const std::string> scopes);

}  // namespace qm::hub
