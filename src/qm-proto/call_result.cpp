/*
 * Builds, writes and reads the answer frame of one call through the record engine, and carries a
 * keyed call's answer through storage. stored_result_text writes the frame without its dedup mark.
 * answer_from_stored reads that text back, swaps in the id of the repeated call and sets the mark.
 * Text that fails to read yields no answer rather than an error.
 */
#include "qm-proto/call_result.hpp"

#include "qm-proto/json_engine.hpp"

#include <utility>

namespace qm::proto {

// The error and deduped fields stay empty, and both are omit_if_absent, so a success writes only
// "id", "ok" and "result".
ResultFrame result_frame_ok(std::string_view id, Value result) {
  ResultFrame f;
  f.id = std::string(id);
  f.ok = true;
  f.result = std::move(result);
  return f;
}

void write_result_frame(const ResultFrame& frame, std::string& out) { append_json(out, frame); }
void write_error_body(const ErrorBody& body, std::string& out) { append_json(out, body); }
void write_error_code(ErrorCode code, std::string& out) { append_json(out, code); }

[[nodiscard]] qm::base::Result<ResultFrame> result_frame_from_str(std::string_view text) {
  return read_json<ResultFrame>(text);
}

[[nodiscard]] qm::base::Result<ErrorCode> read_error_code(std::string_view word) { return word_from<ErrorCode>(word); }

std::string stored_result_text(const ResultFrame& frame) {
  std::string out;
  out.reserve(128);
  // The frame is copied only when it carries a mark, so a frame that came from answer_from_stored
  // and is stored again still produces text with no "deduped" key.
  if (frame.deduped) {
    ResultFrame plain = frame;
    plain.deduped.reset();
    write_result_frame(plain, out);
  } else {
    write_result_frame(frame, out);
  }
  return out;
}

std::optional<ResultFrame> answer_from_stored(std::string_view stored_text, std::string_view call_id) {
  auto stored = result_frame_from_str(stored_text);
  if (!stored) return std::nullopt;  // the reading error is nobody's business: the call runs again
  // The stored id belongs to the first call, so the repeated caller gets its own id back.
  stored->id = std::string(call_id);
  stored->deduped = true;
  return std::move(*stored);
}

}  // namespace qm::proto

// The record engine's entry points for the records defined here.
QM_JSON_ENTRY_POINTS(qm::proto::ErrorBody)
QM_JSON_ENTRY_POINTS(qm::proto::ResultFrame)
QM_JSON_ENTRY_POINTS(qm::proto::ErrorCode)
