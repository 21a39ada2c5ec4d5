#pragma once
// The operations a signed-in client calls by name, and the dispatcher that runs one call frame:
// cut refusal, idempotent retries, scope, then the handler. The handlers live in qm-hub/ops.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "qm-hub/core/caller.hpp"
#include "qm-proto/call_result.hpp"
#include "qm-proto/client_frames.hpp"
#include "qm-proto/json_value.hpp"

namespace qm::hub {

class Hub;

// An operation's failure: a code and a short lower-case message for a person.
struct OpError {
  qm::proto::ErrorCode code{};
  std::string message;
  bool operator==(const OpError&) const = default;
};
using OpResult = qm::base::expected<qm::proto::Value, OpError>;

OpError op_error(qm::proto::ErrorCode code, std::string message);
// "this connection has no {} scope"
std::optional<OpError> require_scope(const Caller& caller, std::string_view word);
// A JSON string under `name` (empty counts), else bad_request "{} is required".
[[nodiscard]] qm::base::expected<std::string, OpError> require_str_arg(const qm::proto::Value& args,
                                                                       std::string_view name);
// The lenient readers: a value of another JSON type counts as absent.
std::optional<std::string> optional_str_arg(const qm::proto::Value& args, std::string_view name);
bool flag_arg(const qm::proto::Value& args, std::string_view name);
// A non-negative integer written without fraction or exponent, capped at `max`; else the default.
uint64_t int_arg(const qm::proto::Value& args, std::string_view name, uint64_t fallback, uint64_t max);
std::optional<uint64_t> optional_int_arg(const qm::proto::Value& args, std::string_view name);

qm::proto::ResultFrame result_frame_error(std::string_view id, qm::proto::ErrorCode code, std::string message);

struct Operation {
  std::optional<std::string> scope;  // checked before anything else; none: the handler checks
  std::function<OpResult(Hub& hub, const Caller& caller, const qm::proto::Value& args)> run;
};

class OperationRegistry {
 public:
  // Registers, replacing an operation of the same name.
  void add(std::string name, Operation op);
  const Operation* find(std::string_view name) const;

 private:
  std::map<std::string, Operation, std::less<>> ops_;
};

// The answers of keyed calls kept per caller (device, chat account or the desk), by count and by
// the bytes of the stored answers; the newest is kept whatever its size.
inline constexpr uint64_t kKeyedAnswersKept = 256;
inline constexpr uint64_t kKeyedAnswerBytesKept = 2 * 1048576;

// One call frame of a signed-in client in, its result frame out; never fails.
qm::proto::ResultFrame dispatch_call(Hub& hub, const OperationRegistry& ops, const Caller& caller,
                                     const qm::proto::CallFrame& call);

}  // namespace qm::hub
