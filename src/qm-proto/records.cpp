/*
 * Thin entry points between the hub's records and enumerations and JSON. Each writer or reader
 * hands its value to the record engine, which follows the type's json() description. The
 * QM_JSON_ENTRY_POINTS lines at the end provide the engine's entry points for every type used
 * here. Enumerations travel as their word, so each writer only looks up word_of, and each reader
 * goes through the same engine as the records.
 */
#include "qm-proto/records.hpp"

#include "qm-proto/json_engine.hpp"
#include "qm-base/ascii.hpp"
#include "qm-base/utf8.hpp"

#include <utility>

namespace qm::proto {

Value serialize_conversation_info(const ConversationInfo& c) { return to_json_value(c); }
Value target_info_to_value(const TargetInfo& t) { return to_json_value(t); }
Value serialize_message_info(const MessageInfo& m) { return to_json_value(m); }
Value serialize_attachment_info(const AttachmentInfo& a) { return to_json_value(a); }
Value serialize_approval_info(const ApprovalInfo& a) { return to_json_value(a); }

Value approvals_to_value(std::vector<ApprovalInfo>&& approvals) {
  // The list is moved into a local, so the caller's vector is consumed, and the output reserves
  // one reply value per approval.
  std::vector<ApprovalInfo> taken = std::move(approvals);
  Value::Array out;
  out.reserve(taken.size());
  for (const ApprovalInfo& a : taken) out.push_back(serialize_approval_info(a));
  return Value(std::move(out));
}

void write_attachment_list(const std::vector<AttachmentInfo>& list, std::string& out) { append_json(out, list); }
void write_attachment_info(const AttachmentInfo& a, std::string& out) { append_json(out, a); }

[[nodiscard]] qm::base::Result<AttachmentInfo> read_attachment_info(Reader& r) {
  AttachmentInfo a;
  // read_from reports failure by its result and leaves the message on the reader, which becomes
  // the error; no partial record is returned.
  if (!read_from(r, a)) return fail(r.error());
  return a;
}

[[nodiscard]] qm::base::Result<std::vector<AttachmentInfo>> attachment_list_from_str(std::string_view text) {
  return read_json<std::vector<AttachmentInfo>>(text);
}

// word_of gives the word at the enumerator's index: TargetKind::pane, index 1 of kTargetKindWords,
// is written as "pane".
Value target_kind_to_value(TargetKind k) { return Value(word_of(k)); }
Value conversation_state_to_value(ConversationState s) { return Value(word_of(s)); }
Value role_to_value(Role r) { return Value(word_of(r)); }
Value trust_to_value(Trust t) { return Value(word_of(t)); }
Value approval_source_to_value(ApprovalSource s) { return Value(word_of(s)); }
Value approval_state_to_value(ApprovalState s) { return Value(word_of(s)); }
Value agent_mode_to_value(AgentMode m) { return Value(word_of(m)); }
Value via_to_value(Via v) { return Value(word_of(v)); }

[[nodiscard]] qm::base::Result<TargetKind> read_target_kind(Value v) {
  // Takes the value by copy and moves it into the engine, which reads the word back to its
  // enumerator.
  return read_json_value<TargetKind>(std::move(v));
}
[[nodiscard]] qm::base::Result<ConversationState> read_conversation_state(Value v) {
  return read_json_value<ConversationState>(std::move(v));
}
[[nodiscard]] qm::base::Result<Role> read_role(Value v) { return read_json_value<Role>(std::move(v)); }
[[nodiscard]] qm::base::Result<Trust> read_trust(Value v) { return read_json_value<Trust>(std::move(v)); }
[[nodiscard]] qm::base::Result<ApprovalState> read_approval_state(Value v) {
  return read_json_value<ApprovalState>(std::move(v));
}
[[nodiscard]] qm::base::Result<AgentMode> read_agent_mode(Value v) { return read_json_value<AgentMode>(std::move(v)); }

std::optional<AgentMode> parse_agent_mode(std::string_view text) {
  // Trimmed first, then lowered, so "  Ask " becomes "ask" and yields the mode of that word; an
  // empty or unknown word gives none.
  return base::enum_from_word<AgentMode>(base::ascii_lower(base::trim_white_space(text)));
}

}  // namespace qm::proto

// The record engine's entry points for the records defined here.
QM_JSON_ENTRY_POINTS(qm::proto::TargetInfo)
QM_JSON_ENTRY_POINTS(qm::proto::ConversationInfo)
QM_JSON_ENTRY_POINTS(qm::proto::AttachmentInfo)
QM_JSON_ENTRY_POINTS(qm::proto::MessageInfo)
QM_JSON_ENTRY_POINTS(qm::proto::ApprovalInfo)
QM_JSON_ENTRY_POINTS(std::vector<qm::proto::AttachmentInfo>)
QM_JSON_ENTRY_POINTS(qm::proto::TargetKind)
QM_JSON_ENTRY_POINTS(qm::proto::ConversationState)
QM_JSON_ENTRY_POINTS(qm::proto::Role)
QM_JSON_ENTRY_POINTS(qm::proto::Trust)
QM_JSON_ENTRY_POINTS(qm::proto::ApprovalSource)
QM_JSON_ENTRY_POINTS(qm::proto::ApprovalState)
QM_JSON_ENTRY_POINTS(qm::proto::AgentMode)
QM_JSON_ENTRY_POINTS(qm::proto::Via)
QM_JSON_ENTRY_POINTS(qm::proto::ActionClass)
