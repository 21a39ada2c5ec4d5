#pragma once
// Calling the hub's operations the way a client does: through the dispatcher and the full registry.

#include <string>
#include <vector>

#include "hub_fixture.hpp"
#include "qm-hub/ops/builtin_operations.hpp"
#include "qm-proto/json_writer.hpp"

namespace qm::hub::testing {

inline Caller device_caller(std::string id, std::vector<std::string> scopes) {
  return Caller{Caller::Device{std::move(id), "phone", std::move(scopes)}};
}

struct OpsHub {
  HubFixture f;
  std::shared_ptr<Hub> hub;
  OperationRegistry ops;
  // Set once the hub is made.
  Conversations* conversations = nullptr;

  explicit OpsHub(qm::config::HubSettings settings = {}, std::function<void(HubFixture&)> prepare = {}) {
    if (prepare) prepare(f);
    hub = f.make(std::move(settings));
    conversations = f.conversations.get();
    add_builtin_operations(ops, f.conversations);
  }

  qm::proto::ResultFrame call(const Caller& caller, std::string op, qm::proto::Value args = qm::proto::Object{}) {
    return dispatch_call(*hub, ops, caller, {"1", std::move(op), std::move(args), std::nullopt});
  }
  // The result of a call that must succeed.
  qm::proto::Value ok(const Caller& caller, std::string op, qm::proto::Value args = qm::proto::Object{}) {
    auto r = call(caller, op, std::move(args));
    EXPECT_TRUE(r.ok) << op << ": " << (r.error ? r.error->message : "");
    return r.result.value_or(qm::proto::Value());
  }
  // "code: message" of a call that must fail.
  std::string refused(const Caller& caller, std::string op, qm::proto::Value args = qm::proto::Object{}) {
    auto r = call(caller, op, std::move(args));
    EXPECT_FALSE(r.ok) << op;
    if (!r.error) return "";
    return std::string(qm::proto::kErrorCodeWords[static_cast<std::size_t>(r.error->code)]) + ": " + r.error->message;
  }
};

inline std::vector<std::string> keys_of(const qm::proto::Value& v) {
  std::vector<std::string> out;
  if (v.is_object())
    for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}

inline const Caller kDesk{Caller::Desk{}};

}  // namespace qm::hub::testing
