// Conversation, message, attachment and approval records byte for byte, the stored attachments
// text, the enumeration readers in all their forms and the lenient mode parser.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qm-proto/json_engine.hpp"
#include "qm-proto/records.hpp"

namespace qm::proto {
namespace {

// Shorthand that turns a Value into its compact JSON text.
std::string text_of(const Value& v) { return to_json(v); }

// A conversation with every required field set and the optional last left empty, so it is omitted
// from the output.
ConversationInfo claude_conversation() {
  ConversationInfo c;
  c.id = "c_1";
  c.title = "Fix the build";
  c.target.kind = TargetKind::claude;
  c.origin = "web";
  c.mode = AgentMode::ask;
  c.state = ConversationState::idle;
  c.created = 1700000000000;
  c.updated = 1700000000500;
  return c;
}

// Keys follow declaration order, and an optional field left empty is left out rather than written
// as null.
TEST(ConversationRecords, ConversationKeysOrderAndOmissions) {
  ConversationInfo c = claude_conversation();
  EXPECT_EQ(text_of(serialize_conversation_info(c)),
            R"({"id":"c_1","title":"Fix the build","target":{"kind":"claude"},"origin":"web","mode":"ask",)"
            R"("state":"idle","created":1700000000000,"updated":1700000000500})");

  // A pane's number travels as text; the latest message is the last key. Times beyond 2^53 stay
  // exact integers, and a time before the epoch (a broken clock) never goes out negative.
  c.target = TargetInfo{TargetKind::pane, "2"};
  // Setting last appends it as the final key.
  c.last = "done";
  // A negative created time is written as 0.
  c.created = -5;
  // 2^53 + 1 = 9007199254740993 cannot be held exactly by a double, so the expected text proves
  // the integer is written as an integer.
  c.updated = (std::int64_t{1} << 53) + 1;
  EXPECT_EQ(text_of(serialize_conversation_info(c)),
            R"({"id":"c_1","title":"Fix the build","target":{"kind":"pane","reference":"2"},"origin":"web",)"
            R"("mode":"ask","state":"idle","created":0,"updated":9007199254740993,"last":"done"})");
  // The text writer and the value writer agree.
  EXPECT_EQ(to_json(c), text_of(serialize_conversation_info(c)));
  // A pane target carries its reference as a string, even though it holds a number.
  EXPECT_EQ(text_of(target_info_to_value(c.target)), R"({"kind":"pane","reference":"2"})");
}

TEST(ConversationRecords, MessageAttachmentsOnlyWhenThereAreSome) {
  // The fields are positional, ending with attachments left empty and a final optional set to
  // nullopt; neither key appears in the output.
  MessageInfo m{"m_1", "c_1", Role::user, Trust::owner_typed, "owner", "web", "hi \"there\"", 42, {}, std::nullopt};
  EXPECT_EQ(text_of(serialize_message_info(m)),
            R"({"id":"m_1","conversation":"c_1","role":"user","trust":"owner-typed","sender":"owner",)"
            R"("channel":"web","text":"hi \"there\"","ts":42})");
  m.role = Role::tool;
  m.trust = Trust::tool_output;
  // The size is the largest u64, 2^64 - 1 = 18446744073709551615, and it must be printed exactly.
  m.attachments.push_back({"f_1", "a.png", "image/png", 18446744073709551615u});
  EXPECT_EQ(text_of(serialize_message_info(m)),
            R"({"id":"m_1","conversation":"c_1","role":"tool","trust":"tool-output","sender":"owner",)"
            R"("channel":"web","text":"hi \"there\"","ts":42,)"
            R"("attachments":[{"id":"f_1","name":"a.png","mime":"image/png","size":18446744073709551615}]})");
  EXPECT_EQ(to_json(m), text_of(serialize_message_info(m)));
  EXPECT_EQ(text_of(serialize_attachment_info(m.attachments[0])),
            R"({"id":"f_1","name":"a.png","mime":"image/png","size":18446744073709551615})");
}

// The ten required keys always appear. The optional conversation, evidence and answeredBy raise
// the count to thirteen: conversation goes after id, evidence after summary, and answeredBy at the
// end.
TEST(ConversationRecords, ApprovalFromTenToThirteenKeys) {
  ApprovalInfo a;
  a.id = "a_x";
  a.tier = 3;
  a.source = ApprovalSource::desktop;
  a.summary = "type into pane 2";
  a.hash = "h1";
  a.requester = "claude";
  a.tainted = true;
  a.created = 1;
  a.expires = 2;
  a.state = ApprovalState::pending;
  EXPECT_EQ(text_of(serialize_approval_info(a)),
            R"({"id":"a_x","tier":3,"source":"desktop","summary":"type into pane 2","hash":"h1",)"
            R"("requester":"claude","tainted":true,"created":1,"expires":2,"state":"pending"})");
  a.conversation = "c_1";
  a.evidence = "page text";
  a.state = ApprovalState::denied;
  a.answered_by = "phone";
  a.source = ApprovalSource::mode;
  EXPECT_EQ(text_of(serialize_approval_info(a)),
            R"({"id":"a_x","conversation":"c_1","tier":3,"source":"mode","summary":"type into pane 2",)"
            R"("evidence":"page text","hash":"h1","requester":"claude","tainted":true,"created":1,"expires":2,)"
            R"("state":"denied","answeredBy":"phone"})");

  std::vector<ApprovalInfo> list{a, a};
  list[1].id = "a_y";
  // approvals_to_value takes the vector by rvalue and keeps the order of its elements.
  Value arr = approvals_to_value(std::move(list));
  ASSERT_TRUE(arr.is_array());
  ASSERT_EQ(arr.as_array().size(), 2u);
  EXPECT_EQ(arr.as_array()[1].find("id")->as_string(), "a_y");
  EXPECT_EQ(text_of(arr.as_array()[0]), text_of(serialize_approval_info(a)));
  // An empty list gives an empty array, not null.
  EXPECT_EQ(text_of(approvals_to_value({})), "[]");
}

TEST(StoredAttachments, WrittenCompactAndReadBack) {
  std::string empty;
  // An empty list is written as "[]".
  write_attachment_list({}, empty);
  EXPECT_EQ(empty, "[]");

  std::vector<AttachmentInfo> two{{"f_1", "a \"b\".txt", "text/plain", 3}, {"f_2", "é\n", "image/png", 0}};
  std::string text = "prefix:";
  // write_attachment_list appends, so the prefix already in the string survives. Quotes and the
  // newline are escaped, while é is written raw.
  write_attachment_list(two, text);
  EXPECT_EQ(text, R"(prefix:[{"id":"f_1","name":"a \"b\".txt","mime":"text/plain","size":3},)"
                  R"({"id":"f_2","name":"é\n","mime":"image/png","size":0}])");
  // substr(7) skips the 7 characters of "prefix:" and reads the list back, which must equal the
  // input.
  auto back = attachment_list_from_str(std::string_view(text).substr(7));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, two);

  std::string one;
  write_attachment_info(two[0], one);
  EXPECT_EQ(one, R"({"id":"f_1","name":"a \"b\".txt","mime":"text/plain","size":3})");
}

TEST(StoredAttachments, ReaderRules) {
  const AttachmentInfo f{"f", "n", "m", 7};
  struct Case {
    std::string text;
    std::string error;  // empty: reads as [f]
  };
  // Keys may come in any order. Unknown keys are skipped with nested content and all. Trailing
  // white space is allowed. The array element form is positional. size must be a non-negative
  // integer, and 7.0 and 7e0 count as floats. A repeated key, a wrong type, a wrong length, a
  // top-level object and null are all refused.
  const Case cases[] = {
      {R"([{"size":7,"mime":"m","name":"n","id":"f"}])", ""},
      {R"([{"id":"f","name":"n","mime":"m","size":7,"extra":{"deep":[1,{}]}}] )"
       "\n\t\r",
       ""},
      {R"([["f","n","m",7]])", ""},
      {R"([{"id":"f","name":"n","mime":"m"}])", "missing field `size` at line 1 column 33"},
      {R"([{"size":7}])", "missing field `id` at line 1 column 11"},
      {R"([{"id":"f","name":"n","mime":"m","size":-1}])", "invalid value: integer `-1`, expected u64 at line 1 column 42"},
      {R"([{"id":"f","name":"n","mime":"m","size":7.0}])",
       "invalid type: floating point `7.0`, expected u64 at line 1 column 43"},
      {R"([{"id":"f","name":"n","mime":"m","size":7e0}])",
       "invalid type: floating point `7.0`, expected u64 at line 1 column 43"},
      {R"([{"id":"f","id":"g","name":"n","mime":"m","size":7}])", "duplicate field `id` at line 1 column 15"},
      {R"([{"id":1,"name":"n","mime":"m","size":7}])", "invalid type: integer `1`, expected a string at line 1 column 8"},
      {R"([["f","n","m"]])", "invalid length 3, expected struct AttachmentInfo with 4 elements at line 1 column 14"},
      {R"([["f","n","m",7,8]])", "trailing characters at line 1 column 17"},
      {R"({"id":"f","name":"n","mime":"m","size":7})",
       "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([{"id":"f","name":"n","mime":"m","size":7}]x)", "trailing characters at line 1 column 44"},
      {"null", "invalid type: unit value, expected a sequence at line 1 column 4"},
  };
  for (const Case& c : cases) {
    auto r = attachment_list_from_str(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, std::vector<AttachmentInfo>{f}) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }

  // One element straight from a reader, as the store walks a row's array.
  Reader reader(R"( {"id":"f","name":"n","mime":"m","size":7} , 1)");
  // read_attachment_info reads one value from the reader's position, skipping the leading white
  // space, and succeeds even though ", 1" is left unread after it.
  auto one = read_attachment_info(reader);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(*one, f);
}

// Parses first and then applies a Value reader; "<not json>" keeps parse failures apart from the
// reader's own refusals.
template <class F>
std::string read_error(F read, std::string_view text) {
  auto v = json_value_from_str(text);
  if (!v) return "<not json>";
  auto r = read(std::move(*v));
  return r ? std::string("<read>") : r.error();
}

TEST(Enumerations, ValueReadersTakeAStringOrAOneEntryObjectWithNull) {
  auto kind = [](Value v) { return read_target_kind(std::move(v)); };
  // Enumeration values read either as a bare string or as an object with exactly one key whose
  // value is null. Matching is case-sensitive, and every other kind of value is refused with its
  // own message.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("pane")", "<read>"},
      {R"({"pane":null})", "<read>"},
      {R"("Pane")", "unknown variant `Pane`, expected one of `claude`, `pane`, `ploverd`"},
      {R"({"Pane":null})", "unknown variant `Pane`, expected one of `claude`, `pane`, `ploverd`"},
      {R"({"pane":1})", "invalid type: integer `1`, expected unit"},
      {R"({"pane":{}})", "invalid type: map, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"pane":null,"claude":null})", "invalid value: map, expected map with a single key"},
      {"1", "invalid type: integer `1`, expected string or map"},
      {"null", "invalid type: unit value, expected string or map"},
      {R"(["pane"])", "invalid type: sequence, expected string or map"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(read_error(kind, text), error) << text;
  EXPECT_EQ(read_target_kind(Value("pane")).value(), TargetKind::pane);

  // Trust words use a hyphen, so the underscore spelling is refused.
  EXPECT_EQ(read_trust(Value("tool-output")).value(), Trust::tool_output);
  EXPECT_EQ(read_trust(Value("tool_output")).error(),
            "unknown variant `tool_output`, expected one of `owner-typed`, `forwarded`, `attachment`, `web`, "
            "`tool-output`");
  EXPECT_EQ(read_conversation_state(Value("waiting")).value(), ConversationState::waiting);
  EXPECT_EQ(read_conversation_state(Value("busy")).error(),
            "unknown variant `busy`, expected one of `idle`, `working`, `waiting`, `closed`");
  EXPECT_EQ(read_role(Value("assistant")).value(), Role::assistant);
  EXPECT_EQ(read_role(Value("User")).error(),
            "unknown variant `User`, expected one of `user`, `assistant`, `system`, `tool`");
  EXPECT_EQ(read_agent_mode(Value("trusted")).value(), AgentMode::trusted);
  // Value readers do not trim, so a leading space is an unknown variant here, unlike in
  // parse_agent_mode.
  EXPECT_EQ(read_agent_mode(Value(" ask")).error(), "unknown variant ` ask`, expected one of `watch`, `ask`, `trusted`");
}

TEST(Enumerations, WritersGiveTheWords) {
  // Applies to_value to each enumerator with a fold over the comma operator and joins the words,
  // each followed by a space.
  auto words = [](auto to_value, auto... e) {
    std::string out;
    ((out += to_value(e).as_string() + " "), ...);
    return out;
  };
  EXPECT_EQ(words(target_kind_to_value, TargetKind::claude, TargetKind::pane, TargetKind::ploverd), "claude pane ploverd ");
  EXPECT_EQ(words(conversation_state_to_value, ConversationState::idle, ConversationState::working,
                  ConversationState::waiting, ConversationState::closed),
            "idle working waiting closed ");
  EXPECT_EQ(words(role_to_value, Role::user, Role::assistant, Role::system, Role::tool), "user assistant system tool ");
  EXPECT_EQ(words(trust_to_value, Trust::owner_typed, Trust::forwarded, Trust::attachment, Trust::web, Trust::tool_output),
            "owner-typed forwarded attachment web tool-output ");
  EXPECT_EQ(words(approval_source_to_value, ApprovalSource::claude, ApprovalSource::desktop, ApprovalSource::pane,
                  ApprovalSource::ploverd, ApprovalSource::mode),
            "claude desktop pane ploverd mode ");
  EXPECT_EQ(words(approval_state_to_value, ApprovalState::pending, ApprovalState::allowed, ApprovalState::denied,
                  ApprovalState::expired),
            "pending allowed denied expired ");
  EXPECT_EQ(words(agent_mode_to_value, AgentMode::watch, AgentMode::ask, AgentMode::trusted), "watch ask trusted ");
  EXPECT_EQ(words(via_to_value, Via::loopback, Via::tailnet, Via::relay, Via::tunnel), "loopback tailnet relay tunnel ");
  // An ActionClass goes straight through to_json, with no separate to_value step.
  EXPECT_EQ(to_json(ActionClass::command), R"("command")");
}

TEST(Enumerations, ParseAgentModeTrimsUnicodeWhiteSpaceAndLowersAsciiOnly) {
  // parse_agent_mode trims Unicode White_Space from both ends and lowers ASCII letters only. Inner
  // spaces, non-ASCII look-alikes, characters that are not White_Space, and cut UTF-8 sequences
  // all give nullopt, as does a text that is empty after trimming.
  const std::pair<std::string_view, std::optional<AgentMode>> cases[] = {
      {" Trusted ", AgentMode::trusted},
      {"TRUSTED\n", AgentMode::trusted},
      {"ask\u00A0", AgentMode::ask},
      {"\u3000\u2028\u0085\t\v\f\r watch\u2000\u200A\u202F\u205F\u1680\u2029", AgentMode::watch},
      {"wAtCh", AgentMode::watch},
      {"", std::nullopt},
      {" \u00A0 ", std::nullopt},
      {"trusted mode", std::nullopt},
      {"AS\u212A", std::nullopt},        // KELVIN SIGN is no ASCII K
      {"ask\u200B", std::nullopt},       // ZERO WIDTH SPACE is not White_Space
      {"\u180Eask", std::nullopt},       // MONGOLIAN VOWEL SEPARATOR is no longer White_Space
      {"a sk", std::nullopt},
      {"ask\xC2", std::nullopt},         // a cut character is not white space
      {"\xE3\x80" "ask", std::nullopt},
  };
  // nullopt means the text names no mode.
  for (const auto& [text, mode] : cases) EXPECT_EQ(parse_agent_mode(text), mode) << text;
}

}  // namespace
}  // namespace qm::proto
