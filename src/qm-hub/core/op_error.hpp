#pragma once
// How an operation, a chat command or a conversation transition fails: a code and a short
// lower-case message for a person.

#include <string>

#include "qm-base/expected.hpp"
#include "qm-proto/call_result.hpp"

namespace qm::hub {

struct OpError {
  qm::proto::ErrorCode code{};
  std::string message;
  bool operator==(const OpError&) const = default;
};

inline OpError op_error(qm::proto::ErrorCode code, std::string message) { return OpError{code, std::move(message)}; }

// A value of T, or the error the caller passes on.
template <class T>
using OpOutcome = qm::base::expected<T, OpError>;

}  // namespace qm::hub
