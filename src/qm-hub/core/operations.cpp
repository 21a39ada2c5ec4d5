#include "qm-hub/core/operations.hpp"

#include <fmt/format.h>

#include "qm-hub/core/hub.hpp"
#include "qm-hub/util/clock.hpp"
#include "qm-hub/util/encoding.hpp"
#include "qm-hub/util/text.hpp"
#include "qm-proto/json_reader.hpp"
#include "qm-proto/json_writer.hpp"

namespace qm::hub {

namespace {

using qm::proto::ErrorCode;
using qm::proto::Object;
using qm::proto::ResultFrame;
using qm::proto::Value;

// What a keyed call leaves behind: the operation, a digest of its arguments and its answer, so
// that a key reused for another call is told apart from a retry.
std::string idem_record(const qm::proto::CallFrame& call, const std::string& args_digest, const ResultFrame& answer) {
  auto frame = qm::proto::json_value_from_str(qm::proto::stored_result_text(answer));
  return qm::proto::to_json(
      Value(Object{{"op", call.op}, {"args", args_digest}, {"answer", frame ? std::move(*frame) : Value()}}));
}

struct StoredCall {
  std::string op;
  std::string args_digest;
  std::string answer_text;
};

std::optional<StoredCall> read_idem_record(std::string_view text) {
  auto v = qm::proto::json_value_from_str(text);
  if (!v || !v->is_object()) return std::nullopt;
  const auto* op = v->as_object().find("op");
  const auto* args = v->as_object().find("args");
  const auto* answer = v->as_object().find("answer");
  if (!op || !op->is_string() || !args || !args->is_string() || !answer || !answer->is_object()) return std::nullopt;
  return StoredCall{op->as_string(), args->as_string(), qm::proto::to_json(*answer)};
}

ResultFrame run_call(Hub& hub, const OperationRegistry& ops, const Caller& caller, const qm::proto::CallFrame& call) {
  const Operation* op = ops.find(call.op);
  if (!op) return result_frame_error(call.id, ErrorCode::bad_request, fmt::format("unknown call {}", call.op));
  if (op->scope) {
    if (auto refused = require_scope(caller, *op->scope)) return result_frame_error(call.id, refused->code, refused->message);
  }
  OpResult r = op->run(hub, caller, call.args);
  if (!r) return result_frame_error(call.id, r.error().code, r.error().message);
  return qm::proto::result_frame_ok(call.id, std::move(*r));
}

}  // namespace

OpError argument_required(std::string_view name) {
  return op_error(ErrorCode::bad_request, fmt::format("{} is required", name));
}

ResultFrame result_frame_error(std::string_view id, ErrorCode code, std::string message) {
  ResultFrame f;
  f.id = std::string(id);
  f.ok = false;
  f.error = qm::proto::ErrorBody{code, std::move(message)};
  return f;
}

void OperationRegistry::add(std::string name, Operation op) { ops_.insert_or_assign(std::move(name), std::move(op)); }

std::vector<std::string> OperationRegistry::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : ops_) out.push_back(name);
  return out;
}

const Operation* OperationRegistry::find(std::string_view name) const {
  auto it = ops_.find(name);
  return it == ops_.end() ? nullptr : &it->second;
}

ResultFrame dispatch_call(Hub& hub, const OperationRegistry& ops, const Caller& caller,
                          const qm::proto::CallFrame& call) {
  if (hub.is_cut()) return result_frame_error(call.id, ErrorCode::unavailable, "remote access is cut");
  if (!call.idempotency_key || call.idempotency_key->empty()) return run_call(hub, ops, caller, call);

  const std::string owner = caller.actor() + ":";
  const std::string key = owner + truncate_text(*call.idempotency_key, 200);
  const std::string args_digest = sha256_hex(qm::proto::to_json(call.args));
  // The key is claimed for the whole call, so a retry that arrives meanwhile waits for the stored
  // answer instead of running the handler twice; calls with other keys go on.
  KeyedCalls::Claim claim(hub.keyed_calls(), key, qm::base::Deadline::after(kKeyedCallWait));
  if (!claim.held())
    return result_frame_error(call.id, ErrorCode::unavailable, "a call with this idempotency key is still running");
  {
    auto stored_text = hub.store().idem_get(key);
    bool replace = false;
    if (stored_text) {
      auto stored = read_idem_record(*stored_text);
      std::optional<ResultFrame> answer;
      if (stored) answer = qm::proto::answer_from_stored(stored->answer_text, call.id);
      if (answer) {
        if (stored->op != call.op || stored->args_digest != args_digest)
          return result_frame_error(call.id, ErrorCode::conflict, "idempotency key reused for a different call");
        return *answer;
      }
      // A record that no longer reads would make every retry run again: the fresh answer replaces it.
      replace = true;
    }
    ResultFrame answer = run_call(hub, ops, caller, call);
    std::string record = idem_record(call, args_digest, answer);
    int64_t now = static_cast<int64_t>(now_secs());
    if (replace)
      (void)hub.store().idem_replace(key, record, now);
    else
      (void)hub.store().idem_put(key, record, now);
    // Each caller's stored answers are capped, oldest dropped first: a retry of a dropped key runs
    // the call again.
    hub.store().trim_idem(owner, kKeyedAnswersKept, kKeyedAnswerBytesKept);
    return answer;
  }
}

}  // namespace qm::hub
