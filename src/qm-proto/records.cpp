#include "qm-proto/records.hpp"

#include <algorithm>
#include <utility>

namespace qm::proto {

Value serialize_conversation_info(const ConversationInfo& c) { return to_json_value(c); }
Value target_info_to_value(const TargetInfo& t) { return to_json_value(t); }
Value serialize_message_info(const MessageInfo& m) { return to_json_value(m); }
Value serialize_attachment_info(const AttachmentInfo& a) { return to_json_value(a); }
Value serialize_approval_info(const ApprovalInfo& a) { return to_json_value(a); }

Value approvals_to_value(std::vector<ApprovalInfo>&& approvals) {
  std::vector<ApprovalInfo> taken = std::move(approvals);
  Value::Array out;
  out.reserve(taken.size());
  for (const ApprovalInfo& a : taken) out.push_back(serialize_approval_info(a));
  return Value(std::move(out));
}

void write_attachment_list(const std::vector<AttachmentInfo>& list, std::string& out) { append_json(out, list); }
void write_attachment_info(const AttachmentInfo& a, std::string& out) { append_json(out, a); }

Result<AttachmentInfo> read_attachment_info(Reader& r) {
  AttachmentInfo a;
  if (!read_from(r, a)) return Unexpected(r.error());
  return a;
}

Result<std::vector<AttachmentInfo>> attachment_list_from_str(std::string_view text) {
  return read_json<std::vector<AttachmentInfo>>(text);
}

Value target_kind_to_value(TargetKind k) { return Value(word_of(k)); }
Value conversation_state_to_value(ConversationState s) { return Value(word_of(s)); }
Value role_to_value(Role r) { return Value(word_of(r)); }
Value trust_to_value(Trust t) { return Value(word_of(t)); }
Value approval_source_to_value(ApprovalSource s) { return Value(word_of(s)); }
Value approval_state_to_value(ApprovalState s) { return Value(word_of(s)); }
Value agent_mode_to_value(AgentMode m) { return Value(word_of(m)); }
Value via_to_value(Via v) { return Value(word_of(v)); }

Result<TargetKind> read_target_kind(Value v) { return read_json_value<TargetKind>(std::move(v)); }
Result<ConversationState> read_conversation_state(Value v) {
  return read_json_value<ConversationState>(std::move(v));
}
Result<Role> read_role(Value v) { return read_json_value<Role>(std::move(v)); }
Result<Trust> read_trust(Value v) { return read_json_value<Trust>(std::move(v)); }
Result<AgentMode> read_agent_mode(Value v) { return read_json_value<AgentMode>(std::move(v)); }

namespace {

// Every code point with the Unicode White_Space property (a fixed set since Unicode 6.3).
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The white-space character that starts at text[i]: its length in bytes, or 0 when the bytes
// there are anything else (invalid UTF-8 included, which is never white space).
std::size_t white_space_at(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b = byte(i);
  if (b < 0x80) return is_white_space(b) ? 1 : 0;
  std::size_t len = b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;  // every white space lies below U+10000
  if (len == 0 || b >= 0xF0 || i + len > text.size()) return 0;
  char32_t c = b & (len == 2 ? 0x1F : 0x0F);
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  if ((len == 2 && c < 0x80) || (len == 3 && c < 0x800)) return 0;  // overlong forms are not characters
  return is_white_space(c) ? len : 0;
}

// The start of the UTF-8 character that ends just before `end`.
std::size_t char_start_before(std::string_view text, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::optional<AgentMode> parse_agent_mode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t n = white_space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = char_start_before(text, end);
    if (start < begin || white_space_at(text, start) != end - start) break;
    end = start;
  }
  std::string word(text.substr(begin, end - begin));
  std::transform(word.begin(), word.end(), word.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  Words words = json_words(AgentMode{});
  for (std::size_t i = 0; i < words.size(); ++i)
    if (words[i] == word) return static_cast<AgentMode>(i);
  return std::nullopt;
}

}  // namespace qm::proto
