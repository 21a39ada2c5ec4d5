#pragma once
// The operations a signed-in client calls by name, and the dispatcher that runs one call frame:
// cut refusal, idempotent retries, scope, then the arguments and the handler. The handlers live
// in qm-hub/ops; each takes its arguments as a record of qm-proto/arguments.hpp and returns a
// record, and `OperationRegistry::add<Args, Result>` binds it to the wire.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "qm-hub/core/caller.hpp"
#include "qm-hub/core/op_error.hpp"
#include "qm-proto/arguments.hpp"
#include "qm-proto/call_result.hpp"
#include "qm-proto/client_frames.hpp"
#include "qm-proto/json_value.hpp"
#include "qm-proto/results.hpp"

namespace qm::hub {

class Hub;

using OpResult = qm::base::expected<qm::proto::Value, OpError>;

// bad_request "{} is required": an argument the handler reads only after another check.
OpError argument_required(std::string_view name);

qm::proto::ResultFrame result_frame_error(std::string_view id, qm::proto::ErrorCode code, std::string message);

struct Operation {
  std::optional<std::string> scope;  // checked before anything else; none: the handler checks
  std::function<OpResult(Hub& hub, const Caller& caller, const qm::proto::Value& args)> run;
};

namespace detail {
template <class R>
qm::proto::Value result_value(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, qm::proto::Value>) return std::forward<R>(r);
  else if constexpr (requires { typename T::value_type; r.begin(); }) return qm::proto::list_to_value(r);
  else return qm::proto::to_json_value(r);
}
}  // namespace detail

class OperationRegistry {
 public:
  // Registers, replacing an operation of the same name.
  void add(std::string name, Operation op);
  // The binder: the arguments are read as `Args` (a refusal is bad_request with the reader's
  // text), the handler runs, and its `Result` is written through its record's table. The scope,
  // when given, is checked before any argument is read.
  template <qm::proto::JsonRecord Args, class Result, class Handler>
    requires std::is_invocable_r_v<OpOutcome<Result>, Handler, Hub&, const Caller&, const Args&>
  void add(std::string name, std::optional<std::string> scope, Handler handler) {
    add(std::move(name),
        Operation{std::move(scope), [handler = std::move(handler)](Hub& hub, const Caller& caller,
                                                                    const qm::proto::Value& raw) -> OpResult {
                    auto args = qm::proto::read_arguments<Args>(raw);
                    if (!args) return qm::base::unexpected(OpError{qm::proto::ErrorCode::bad_request, args.error()});
                    OpOutcome<Result> result = handler(hub, caller, *args);
                    if (!result) return qm::base::unexpected(std::move(result.error()));
                    return detail::result_value(std::move(*result));
                  }});
  }
  const Operation* find(std::string_view name) const;
  // The registered names, in order.
  std::vector<std::string> names() const;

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
