#pragma once
// The answer to one call (a success with its result, or a failure with a coded error), and its
// second life as the stored text that answers a repeated call carrying the same idempotency key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qm-proto/json.hpp"

namespace qm::proto {

enum class ErrorCode : std::uint8_t {
  unauthorized,
  forbidden,
  bad_request,
  not_found,
  rate_limited,
  expired,
  conflict,
  unavailable,
  internal,
};
inline constexpr std::string_view kErrorCodeWords[] = {"unauthorized", "forbidden", "bad_request",
                                                       "not_found",    "rate_limited", "expired",
                                                       "conflict",     "unavailable", "internal"};
QM_ENUM_WORDS(ErrorCode, kErrorCodeWords)

struct ErrorBody {
  ErrorCode code{};
  std::string message;
  static constexpr auto json() {
    return record<ErrorBody>("ErrorBody", field("code", &ErrorBody::code), field("message", &ErrorBody::message));
  }
};

struct ResultFrame {
  std::string id;
  bool ok = false;
  // Present on success. A result that is JSON null stays present through the stored text, so a
  // repeated answer still carries its "result" key.
  std::optional<Value> result;
  std::optional<ErrorBody> error;
  std::optional<bool> deduped;  // true only on an answer taken from stored text
  static constexpr auto json() {
    return record<ResultFrame>("ResultFrame", field("id", &ResultFrame::id), field("ok", &ResultFrame::ok),
                               field("result", &ResultFrame::result).or_default().omit_if_absent().keep_null(),
                               field("error", &ResultFrame::error).or_default().omit_if_absent(),
                               field("deduped", &ResultFrame::deduped).or_default().omit_if_absent());
  }
};

// A success: ok, the result present, no error, no dedup mark. Failures are filled by hand.
ResultFrame result_frame_ok(std::string_view id, Value result);

void write_result_frame(const ResultFrame& frame, std::string& out);
void write_error_body(const ErrorBody& body, std::string& out);
void write_error_code(ErrorCode code, std::string& out);

[[nodiscard]] qm::base::Result<ResultFrame> result_frame_from_str(std::string_view text);
// A bare word, compared exactly.
[[nodiscard]] qm::base::Result<ErrorCode> read_error_code(std::string_view word);

// The text kept under an idempotency key once a keyed call has run (success or failure alike);
// it never holds a dedup mark.
std::string stored_result_text(const ResultFrame& frame);
// The answer to a repeated keyed call from the stored text: the stored frame under the new call's
// id, marked deduped. None when the text does not read (the call then runs afresh).
std::optional<ResultFrame> answer_from_stored(std::string_view stored_text, std::string_view call_id);

}  // namespace qm::proto
