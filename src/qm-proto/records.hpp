#pragma once
// The records the hub shows to clients, chats and its admin socket (conversations, messages with
// their attachments, approvals), the text form in which a message's attachments are stored, and
// the enumerations shared across the programs, each travelling as one word.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm-base/agent_mode.hpp"
#include "qm-proto/json.hpp"

namespace qm::proto {

// ---- shared enumerations (the enumerator's value is the index of its word) ----

enum class TargetKind : std::uint8_t { claude, pane, ploverd };
inline constexpr std::string_view kTargetKindWords[] = {"claude", "pane", "ploverd"};
QM_ENUM_WORDS(TargetKind, kTargetKindWords)

enum class ConversationState : std::uint8_t { idle, working, waiting, closed };
inline constexpr std::string_view kConversationStateWords[] = {"idle", "working", "waiting", "closed"};
QM_ENUM_WORDS(ConversationState, kConversationStateWords)

enum class Role : std::uint8_t { user, assistant, system, tool };
inline constexpr std::string_view kRoleWords[] = {"user", "assistant", "system", "tool"};
QM_ENUM_WORDS(Role, kRoleWords)

enum class Trust : std::uint8_t { owner_typed, forwarded, attachment, web, tool_output };
inline constexpr std::string_view kTrustWords[] = {"owner-typed", "forwarded", "attachment", "web", "tool-output"};
QM_ENUM_WORDS(Trust, kTrustWords)

enum class ApprovalSource : std::uint8_t { claude, desktop, pane, ploverd, mode };
inline constexpr std::string_view kApprovalSourceWords[] = {"claude", "desktop", "pane", "ploverd", "mode"};
QM_ENUM_WORDS(ApprovalSource, kApprovalSourceWords)

enum class ApprovalState : std::uint8_t { pending, allowed, denied, expired };
inline constexpr std::string_view kApprovalStateWords[] = {"pending", "allowed", "denied", "expired"};
QM_ENUM_WORDS(ApprovalState, kApprovalStateWords)

using AgentMode = qm::base::AgentMode;
using qm::base::kAgentModeWords;

// How a client reached the hub.
enum class Via : std::uint8_t { loopback, tailnet, relay, tunnel };
inline constexpr std::string_view kViaWords[] = {"loopback", "tailnet", "relay", "tunnel"};
QM_ENUM_WORDS(Via, kViaWords)

// The class of a planned desktop action, as the terminal application's gate is asked about it.
enum class ActionClass : std::uint8_t { observe, input, command, system };
inline constexpr std::string_view kActionClassWords[] = {"observe", "input", "command", "system"};
QM_ENUM_WORDS(ActionClass, kActionClassWords)

// ---- records ----

// Times are milliseconds since the Unix epoch, signed in memory as the store keeps them, and
// written as non-negative integers.

struct TargetInfo {
  TargetKind kind{};
  std::optional<std::string> reference;  // a pane's number in decimal digits
  static constexpr auto json() {
    return record<TargetInfo>("TargetInfo", field("kind", &TargetInfo::kind),
                              field("reference", &TargetInfo::reference).or_default().omit_if_absent());
  }
};

struct ConversationInfo {
  std::string id;
  std::string title;
  TargetInfo target;
  std::string origin;
  AgentMode mode{};
  ConversationState state{};
  std::int64_t created = 0;
  std::int64_t updated = 0;
  std::optional<std::string> last;
  static constexpr auto json() {
    return record<ConversationInfo>(
        "ConversationInfo", field("id", &ConversationInfo::id), field("title", &ConversationInfo::title),
        field("target", &ConversationInfo::target), field("origin", &ConversationInfo::origin),
        field("mode", &ConversationInfo::mode), field("state", &ConversationInfo::state),
        field("created", &ConversationInfo::created).written_unsigned(),
        field("updated", &ConversationInfo::updated).written_unsigned(),
        field("last", &ConversationInfo::last).or_default().omit_if_absent());
  }
};

struct AttachmentInfo {
  std::string id;
  std::string name;
  std::string mime;
  std::uint64_t size = 0;
  static constexpr auto json() {
    return record<AttachmentInfo>("AttachmentInfo", field("id", &AttachmentInfo::id),
                                  field("name", &AttachmentInfo::name), field("mime", &AttachmentInfo::mime),
                                  field("size", &AttachmentInfo::size));
  }
  friend bool operator==(const AttachmentInfo&, const AttachmentInfo&) = default;
};

struct MessageInfo {
  std::string id;
  std::string conversation;
  Role role{};
  Trust trust{};
  std::string sender;
  std::string channel;
  std::string text;
  std::int64_t ts = 0;
  std::vector<AttachmentInfo> attachments;  // left out of the object when empty
  // A tool call's standing while it waits for, or after it got, the owner's answer; left out for
  // every other message and for a call that went ahead without asking.
  std::optional<ApprovalState> outcome;
  static constexpr auto json() {
    return record<MessageInfo>(
        "MessageInfo", field("id", &MessageInfo::id), field("conversation", &MessageInfo::conversation),
        field("role", &MessageInfo::role), field("trust", &MessageInfo::trust), field("sender", &MessageInfo::sender),
        field("channel", &MessageInfo::channel), field("text", &MessageInfo::text),
        field("ts", &MessageInfo::ts).written_unsigned(),
        field("attachments", &MessageInfo::attachments).or_default().omit_if_absent(),
        field("outcome", &MessageInfo::outcome).or_default().omit_if_absent());
  }
};

struct ApprovalInfo {
  std::string id;
  std::optional<std::string> conversation;
  std::uint8_t tier = 0;
  ApprovalSource source{};
  std::string summary;
  std::optional<std::string> evidence;
  std::string hash;
  std::string requester;
  bool tainted = false;
  std::int64_t created = 0;
  std::int64_t expires = 0;
  ApprovalState state{};
  std::optional<std::string> answered_by;
  static constexpr auto json() {
    return record<ApprovalInfo>(
        "ApprovalInfo", field("id", &ApprovalInfo::id),
        field("conversation", &ApprovalInfo::conversation).or_default().omit_if_absent(),
        field("tier", &ApprovalInfo::tier), field("source", &ApprovalInfo::source),
        field("summary", &ApprovalInfo::summary),
        field("evidence", &ApprovalInfo::evidence).or_default().omit_if_absent(), field("hash", &ApprovalInfo::hash),
        field("requester", &ApprovalInfo::requester), field("tainted", &ApprovalInfo::tainted),
        field("created", &ApprovalInfo::created).written_unsigned(),
        field("expires", &ApprovalInfo::expires).written_unsigned(), field("state", &ApprovalInfo::state),
        field("answeredBy", &ApprovalInfo::answered_by).or_default().omit_if_absent());
  }
};

// ---- record writers (JSON values; absent optional keys are left out, never null) ----

Value serialize_conversation_info(const ConversationInfo& c);
Value target_info_to_value(const TargetInfo& t);
Value serialize_message_info(const MessageInfo& m);
Value serialize_attachment_info(const AttachmentInfo& a);
Value serialize_approval_info(const ApprovalInfo& a);
// Takes the list over: the admin socket's reply to `approvals`.
Value approvals_to_value(std::vector<ApprovalInfo>&& approvals);

// ---- the stored text of a message's attachments (column `attachments`, never null) ----

// Appends the list as one compact JSON array ("[]" when empty).
void write_attachment_list(const std::vector<AttachmentInfo>& list, std::string& out);
void write_attachment_info(const AttachmentInfo& a, std::string& out);
// One AttachmentInfo (object or four-element array) at the reader's cursor.
[[nodiscard]] qm::base::Result<AttachmentInfo> read_attachment_info(Reader& r);
// The whole stored text: one array of attachments, then only white space. A failure drops the
// elements read so far; the store then takes the list as empty.
[[nodiscard]] qm::base::Result<std::vector<AttachmentInfo>> attachment_list_from_str(std::string_view text);

// ---- enumeration writers: the word as a JSON string value ----

Value target_kind_to_value(TargetKind k);
Value conversation_state_to_value(ConversationState s);
Value role_to_value(Role r);
Value trust_to_value(Trust t);
Value approval_source_to_value(ApprovalSource s);
Value approval_state_to_value(ApprovalState s);
Value agent_mode_to_value(AgentMode m);
Value via_to_value(Via v);

// ---- enumeration readers from a parsed value: a string, or a one-entry object whose value is null ----

[[nodiscard]] qm::base::Result<TargetKind> read_target_kind(Value v);
[[nodiscard]] qm::base::Result<ConversationState> read_conversation_state(Value v);
[[nodiscard]] qm::base::Result<Role> read_role(Value v);
[[nodiscard]] qm::base::Result<Trust> read_trust(Value v);
[[nodiscard]] qm::base::Result<ApprovalState> read_approval_state(Value v);
[[nodiscard]] qm::base::Result<AgentMode> read_agent_mode(Value v);

// The lenient reading of a mode typed by a person: Unicode white space trimmed at both ends,
// ASCII letters lowered, then exactly "watch", "ask" or "trusted"; anything else gives none.
std::optional<AgentMode> parse_agent_mode(std::string_view text);

}  // namespace qm::proto
