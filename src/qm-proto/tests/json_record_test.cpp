// Records, enumeration words and tagged unions: the reading rules, their error texts and
// positions, and the compact writer.

#include <gtest/gtest.h>

#include <string>

#include "qm-proto/json_engine.hpp"
#include "qm-proto/admin_protocol.hpp"
#include "qm-proto/agent_snapshot.hpp"
#include "qm-proto/client_frames.hpp"
#include "qm-proto/records.hpp"
#include "qm-proto/stored_grant.hpp"
#include "sample_records.hpp"

namespace qm::proto {
namespace {

using sample::Pair;
using sample::Widths;

// Folds both outcomes into one string: "<read>" on success, or the reader's full message with its
// position. Each case table can then hold success and failure in a single expected column.
template <class T>
std::string read_error(std::string_view text) {
  auto r = read_json<T>(text);
  return r ? std::string("<read>") : r.error();
}

// Reads in two steps, first text to a parsed Value and then T from that value. A parse failure is
// wrapped in "<not json: ...>", so it can never match an expected reader message. Messages from
// the value step carry no line or column.
template <class T>
std::string value_error(std::string_view text) {
  auto v = json_value_from_str(text);
  if (!v) return "<not json: " + v.error() + ">";
  auto r = read_json_value<T>(std::move(*v));
  return r ? std::string("<read>") : r.error();
}

// Places a message at the last character of text, since the column is text.size(). For no_api
// below, which is 51 characters long, the missing field is reported at column 51, the closing
// brace.
std::string at_end(std::string_view message, std::string_view text) {
  return fmt::format("{} at line 1 column {}", message, text.size());
}

// Smallest complete grant, with every required field present and expires_at left out. Later cases
// append whitespace to it, or append a second copy to provoke trailing characters.
constexpr std::string_view kGrant = R"({"token":"t","id":"i","api":"a","toolsets":[],"created_at":0})";

TEST(Records, ObjectFormReadsFieldsInAnyOrderAndSkipsOthers) {
  // "scope" is not a field, so both of its entries are skipped. Its value holds 1e999 and a lone
  // surrogate escape, yet the read succeeds. Entries collected for a union, by contrast, reject an
  // out-of-range number (see Refusals).
  auto g = read_json<StoredGrant>(
      R"({"created_at":-7,"scope":{"deep":[[{"x":[1e999,"\ud800"]}]]},"toolsets":["a","b"],"api":"A","id":"I","token":"T","scope":1})");
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->token, "T");
  EXPECT_EQ(g->api, "A");
  EXPECT_EQ(g->toolsets, (std::vector<std::string>{"a", "b"}));
  // An absent optional field stays empty; the lines below show an explicit null gives the same
  // result.
  EXPECT_FALSE(g->expires_at);
  // created_at is signed, so -7 reads as is.
  EXPECT_EQ(g->created_at, -7);

  auto with_null = read_json<StoredGrant>(R"({"token":"t","id":"i","api":"a","toolsets":[],"expires_at":null,"created_at":0})");
  ASSERT_TRUE(with_null);
  EXPECT_FALSE(with_null->expires_at);
  auto with_value = read_json<StoredGrant>(R"({"token":"t","id":"i","api":"a","toolsets":[],"expires_at":99,"created_at":0})");
  ASSERT_TRUE(with_value);
  EXPECT_EQ(with_value->expires_at, 99);
}

TEST(Records, FieldRulesAndTheirPositions) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string no_api = R"({"token":"t","id":"i","toolsets":[],"created_at":0})";
  // Missing fields are reported after the closing brace, in declaration order. neither lacks both
  // toolsets and created_at, and only toolsets, the earlier one, is named.
  const std::string neither = R"({"token":"t","id":"i","api":"a"})";
  // A scalar is reported at its last character: `5` at 10, the last `l` of null at 13. A sequence
  // or map is reported at its opening bracket (9). A duplicate key is reported after the key and
  // any whitespace before the colon, so 20 becomes 21 with a space. Keys match case-sensitively,
  // so "Token" and "TOKEN" are skipped. Past the i64 range, a positive literal is an invalid
  // value, while a negative one is read as a float and reported as a type error.
  const Case cases[] = {
      {no_api, at_end("missing field `api`", no_api)},
      {neither, at_end("missing field `toolsets`", neither)},
      {R"({"token":"a","token":"b"})", "duplicate field `token` at line 1 column 20"},
      {R"({"token":"a","token" :"b"})", "duplicate field `token` at line 1 column 21"},
      {R"({"Token":"a","token":"b","id":"i","api":"a","toolsets":[],"created_at":0,"TOKEN":1})", "<read>"},
      {R"({"token":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"token":[1]})", "invalid type: sequence, expected a string at line 1 column 9"},
      {R"({"token":{}})", "invalid type: map, expected a string at line 1 column 9"},
      {R"({"token":null})", "invalid type: unit value, expected a string at line 1 column 13"},
      {R"({"token":"t","toolsets":"a"})", "invalid type: string \"a\", expected a sequence at line 1 column 27"},
      {R"({"token":"t","toolsets":[1]})", "invalid type: integer `1`, expected a string at line 1 column 26"},
      {R"({"expires_at":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 17"},
      {R"({"expires_at":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 33"},
      {R"({"expires_at":-9223372036854775809})",
       "invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 column 34"},
      {R"({"expires_at":1e400})", "number out of range at line 1 column 19"},
      {R"({"token":"t" "id":"i"})", "expected `,` or `}` at line 1 column 14"},
      {"5", "invalid type: integer `5`, expected struct StoredGrant at line 1 column 1"},
      {"\"g\"", "invalid type: string \"g\", expected struct StoredGrant at line 1 column 3"},
      {"null", "invalid type: unit value, expected struct StoredGrant at line 1 column 4"},
      {std::string(kGrant) + "\n \t\r", "<read>"},
      {std::string(kGrant) + kGrant.data(), fmt::format("trailing characters at line 1 column {}", kGrant.size() + 1)},
  };
  // The case text is streamed on failure so the failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(read_error<StoredGrant>(c.text), c.error) << c.text;
}

TEST(Records, DefaultsAndOptionalFields) {
  // With only code and publicKey given, name falls back to "" and kind and account stay empty.
  auto p = read_json<PairFrame>(R"({"code":"c","publicKey":"k"})");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->name, "");
  EXPECT_FALSE(p->kind);
  EXPECT_FALSE(p->account);
  // Explicit nulls for the optional fields read as absent.
  p = read_json<PairFrame>(R"({"code":"c","publicKey":"k","kind":null,"account":null,"name":"n"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "n");
  EXPECT_FALSE(p->kind);
  // A default does not make null acceptable.
  EXPECT_EQ(read_error<PairFrame>(R"({"code":"c","publicKey":"k","name":null})"),
            "invalid type: unit value, expected a string at line 1 column 39");
  // A JSON value field takes null as null, and its default is null too.
  auto call = read_json<CallFrame>(R"({"id":"c","op":"o"})");
  ASSERT_TRUE(call);
  // With args left out, the value is null.
  EXPECT_TRUE(call->args.is_null());
  call = read_json<CallFrame>(R"({"id":"c","op":"o","args":{"b":[1,{"c":null}],"a":-1.5}})");
  ASSERT_TRUE(call);
  // The object keeps its keys in written order, "b" before "a", and -1.5 survives the round trip.
  EXPECT_EQ(to_json(call->args), R"({"b":[1,{"c":null}],"a":-1.5})");
}

TEST(Records, IntegerWidths) {
  struct Case {
    std::string value;
    std::string error;  // the message; the position is right after the number
  };
  // Any fraction or exponent makes a float, so 1e2 is reported as `100.0`. "-0" reads as floating
  // point -0.0, not integer zero. The accepted range runs from 0 through 4294967295 inclusive.
  const Case u32_cases[] = {
      {"0", ""},
      {"4294967295", ""},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"1.0", "invalid type: floating point `1.0`, expected u32"},
      {"1e2", "invalid type: floating point `100.0`, expected u32"},
      {"-0", "invalid type: floating point `-0.0`, expected u32"},
  };
  for (const auto& c : u32_cases) {
    // text ends with the number, so at_end places the error right after it. For 4294967296, the
    // 12-character prefix plus 10 digits gives column 22.
    std::string text = R"({"protocol":)" + c.value;
    auto r = read_json<ConnectFrame>(text + R"(,"client":{"name":"n","version":"v","kind":"web"},"device":"d","signature":"s"})");
    // An empty expected message marks a value that must read.
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.value << ": " << r.error();
    } else {
      EXPECT_EQ(r.error(), at_end(c.error, text)) << c.value;
    }
  }
  struct Wide {
    const char* text;
    const char* error;
  };
  // tier, port and when read as u8, u16 and i64. Each type's extreme value reads and one past it
  // fails. Neither a quoted digit nor a boolean is taken as a number.
  const Wide wide[] = {
      {R"({"tier":255,"port":65535,"when":-9223372036854775808})", "<read>"},
      {R"({"tier":256})", "invalid value: integer `256`, expected u8 at line 1 column 11"},
      {R"({"tier":1,"port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 22"},
      {R"({"tier":"1"})", "invalid type: string \"1\", expected u8 at line 1 column 11"},
      {R"({"tier":true})", "invalid type: boolean `true`, expected u8 at line 1 column 12"},
  };
  for (const auto& w : wide) EXPECT_EQ(read_error<Widths>(w.text), w.error) << w.text;
  // 2^64 is past u64, so the literal is read as a float and reported as a type error, printed
  // rounded to 18446744073709552000.0.
  EXPECT_EQ(read_error<PendingInfo>(R"({"id":18446744073709551616})"),
            "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 26");
}

TEST(Records, ArrayForm) {
  struct Case {
    std::string text;
    std::string error;
  };
  // In array form, elements follow declaration order; the fifth is the optional expires_at, which
  // may hold null or a number. A short array is reported at its closing bracket. An extra element
  // is reported as trailing characters at that element, the 1 at column 24. A comma before the
  // bracket is a trailing comma at the bracket.
  const Case cases[] = {
      {R"(["t","i","a",[],null,0])", "<read>"},
      {R"( [ "t" , "i" , "a" , [ ] , 5 , 0 ] )", "<read>"},
      {R"(["t","i","a",[],0])", "invalid length 5, expected struct StoredGrant with 6 elements at line 1 column 18"},
      {"[]", "invalid length 0, expected struct StoredGrant with 6 elements at line 1 column 2"},
      {R"(["t","i","a",[],null,0,1])", "trailing characters at line 1 column 24"},
      {R"(["t","i","a",[],null,0,])", "trailing comma at line 1 column 24"},
      {R"(["t","i","a",[],null,0)", "EOF while parsing a list at line 1 column 22"},
      {R"(["t","i",])", "trailing comma at line 1 column 10"},
      {R"(["t" "i"])", "expected `,` or `]` at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<StoredGrant>(c.text), c.error) << c.text;

  // Trailing fields with a default may be left off; a required one after them may not.
  auto p = read_json<PairFrame>(R"(["c","n",null,"k"])");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->public_key, "k");
  // With only code given, the error falls at the closing bracket, column 5.
  EXPECT_EQ(read_error<PairFrame>(R"(["c"])"), "invalid length 3, expected struct PairFrame with 5 elements at line 1 column 5");
  // A one-element array fills ok; error and data keep their defaults, data being null.
  auto r = read_json<Response>("[true]");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  EXPECT_TRUE(r->data.is_null());
}

TEST(Words, TextForms) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A word reads either as a string or as an object with exactly one key whose value is null, with
  // whitespace allowed around both. Other shapes fail with the syntax message "expected value".
  // That message falls at the first character for a number, null or array, and at column 2 for an
  // empty object. A second entry fails at column 11, the end of the first entry's null. A
  // non-string key is a type fault, and variant names match case-sensitively, reported at the
  // closing quote.
  const Case cases[] = {
      {R"("web")", "<read>"},
      {R"({"web":null})", "<read>"},
      {R"( { "cli" : null } )", "<read>"},
      {R"({"web":1})", "invalid type: integer `1`, expected unit at line 1 column 8"},
      {R"({"web":{}})", "invalid type: map, expected unit at line 1 column 7"},
      {"5", "expected value at line 1 column 1"},
      {"null", "expected value at line 1 column 1"},
      {"[\"web\"]", "expected value at line 1 column 1"},
      {"{}", "expected value at line 1 column 2"},
      {R"({"web":null,"cli":null})", "expected value at line 1 column 11"},
      {R"({"web":null)", "EOF while parsing an object at line 1 column 11"},
      {R"({"web"})", "expected `:` at line 1 column 7"},
      {R"({5:null})", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {R"("Web")", "unknown variant `Web`, expected one of `web`, `phone`, `cli`, `channel` at line 1 column 5"},
      {R"({"WEB":null})", "unknown variant `WEB`, expected one of `web`, `phone`, `cli`, `channel` at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<ClientKind>(c.text), c.error) << c.text;
  // The object form picks the variant from its key.
  EXPECT_EQ(read_json<ClientKind>(R"({"phone":null})").value(), ClientKind::phone);
  // With just two variants, the message lists them as "`left` or `right`" instead of "one of".
  EXPECT_EQ(read_error<Pair>(R"("up")"), "unknown variant `up`, expected `left` or `right` at line 1 column 4");
  // A word is written as a bare JSON string.
  EXPECT_EQ(to_json(ClientKind::channel), R"("channel")");
  EXPECT_EQ(to_json_value(AgentMode::trusted), Value("trusted"));
  // word_from takes the bare word without quotes, and its error carries no position.
  EXPECT_EQ(word_from<AgentMode>("ask").value(), AgentMode::ask);
  EXPECT_EQ(word_from<AgentMode>("Ask").error(), "unknown variant `Ask`, expected one of `watch`, `ask`, `trusted`");
}

TEST(Words, ValueAndCollectedForms) {
  // From a parsed value: the one entry's value must be null.
  struct Case {
    const char* json;
    const char* from_value;
    const char* in_union;  // as a field of a tagged union's variant
  };
  // The two paths disagree only when the entry's value is an empty object: {"cli":{}} is refused
  // from a parsed value but reads as cli inside a union. A non-empty object, a number, and extra
  // or missing entries fail the same way on both paths, with no position. A bare number is
  // reported here as "expected string or map", unlike the "expected value" of a direct read.
  const Case cases[] = {
      {R"("cli")", "<read>", "<read>"},
      {R"({"cli":null})", "<read>", "<read>"},
      {R"({"cli":{}})", "invalid type: map, expected unit", "<read>"},
      {R"({"cli":{"a":1}})", "invalid type: map, expected unit", "invalid type: map, expected unit"},
      {R"({"cli":1})", "invalid type: integer `1`, expected unit", "invalid type: integer `1`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key", "invalid value: map, expected map with a single key"},
      {R"({"cli":null,"web":null})", "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key"},
      {"5", "invalid type: integer `5`, expected string or map", "invalid type: integer `5`, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map", "invalid type: sequence, expected string or map"},
      {R"("Cli")", "unknown variant `Cli`, expected one of `web`, `phone`, `cli`, `channel`",
       "unknown variant `Cli`, expected one of `web`, `phone`, `cli`, `channel`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_error<ClientKind>(c.json), c.from_value) << c.json;
    // Inserts the word as the client's kind; doubled braces are fmt escapes for literal braces in
    // the frame.
    std::string frame = fmt::format(
        R"({{"type":"connect","protocol":1,"client":{{"name":"n","version":"v","kind":{}}},"device":"d","signature":"s"}})", c.json);
    EXPECT_EQ(read_error<ClientFrame>(frame), c.in_union) << frame;
  }
  auto f = read_json<ClientFrame>(
      R"({"type":"connect","protocol":1,"client":{"name":"n","version":"v","kind":{"phone":{}}},"device":"d","signature":"s"})");
  ASSERT_TRUE(f);
  EXPECT_EQ(std::get<ConnectFrame>(*f).client.kind, ClientKind::phone);
}

TEST(Unions, TagAnywhereAndBothForms) {
  // The tag need not come first; fields before it are still read.
  auto f = read_json<ClientFrame>(R"({"id":"p1","type":"ping"})");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(std::get<PingFrame>(*f).id, "p1");
  // An explicit null id reads as absent.
  f = read_json<ClientFrame>(R"({"type":"ping","id":null})");
  ASSERT_TRUE(f);
  EXPECT_FALSE(std::get<PingFrame>(*f).id);
  // Unknown keys such as "extra" are skipped. Omitted args becomes null and the omitted
  // idempotency_key stays empty. The trailing newline is allowed whitespace.
  f = read_json<ClientFrame>(R"({"op":"snapshot","extra":[1,2],"id":"c1","type":"call"})" "\n");
  ASSERT_TRUE(f) << f.error();
  const auto& call = std::get<CallFrame>(*f);
  EXPECT_EQ(call.id, "c1");
  EXPECT_EQ(call.op, "snapshot");
  EXPECT_TRUE(call.args.is_null());
  EXPECT_FALSE(call.idempotency_key);
  // In array form, the tag is the first element and the rest follow the variant's field order, so
  // this fills id, op and args.
  f = read_json<ClientFrame>(R"(["call","c1","snapshot",{"x":1}])");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(to_json(std::get<CallFrame>(*f).args), R"({"x":1})");
  f = read_json<ClientFrame>(R"(["ping","k3"])");
  ASSERT_TRUE(f);
  EXPECT_EQ(std::get<PingFrame>(*f).id, "k3");
  // Defaults apply inside a union too: a pair without name gets "".
  auto p = read_json<ClientFrame>(R"({"type":"pair","code":"c","publicKey":"k"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(std::get<PairFrame>(*p).name, "");
  // protocol 2 reads as u32, and the omitted lastSeq stays empty.
  auto c = read_json<ClientFrame>(R"({"type":"connect","protocol":2,"client":{"name":"n","version":"v","kind":"web"},"device":"d","signature":"s"})");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(std::get<ConnectFrame>(*c).protocol, 2u);
  EXPECT_FALSE(std::get<ConnectFrame>(*c).last_seq);
}

TEST(Unions, Refusals) {
  struct Case {
    std::string text;
    std::string error;
  };
  // In array form, lengths count the elements after the tag. ["ping","a","b"] has 2 against the 1
  // allowed, and a call takes at most 4, so 5 trailing values fail. A number, null or boolean
  // where an object belongs is a type fault reported at its last character. Input holding only
  // whitespace fails with EOF at column 0 of its last line.
  const Case cases[] = {
      // Faults found while collecting carry a position.
      {R"({"id":"x"})", "missing field `type` at line 1 column 10"},
      {R"({"type":"ping","type":"ping"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":null})", "invalid type: unit value, expected variant identifier at line 1 column 12"},
      {R"({"type":"PING"})", "unknown variant `PING`, expected one of `connect`, `pair`, `call`, `ping` at line 1 column 14"},
      {"[]", "missing field `type` at line 1 column 2"},
      {"[5]", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {"\"ping\"", "invalid type: string \"ping\", expected internally tagged enum ClientFrame at line 1 column 6"},
      {"null", "invalid type: unit value, expected internally tagged enum ClientFrame at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum ClientFrame at line 1 column 4"},
      {"-2.5", "invalid type: floating point `-2.5`, expected internally tagged enum ClientFrame at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n", "EOF while parsing a value at line 2 column 0"},
      {R"({"type":"ping"}x)", "trailing characters at line 1 column 16"},
      {R"({"type":"ping","x":1e400})", "number out of range at line 1 column 24"},
      {R"({"type":"ping","x":[1,]})", "trailing comma at line 1 column 23"},
      // Faults in the variant's fields, read from the collected entries, carry none.
      {R"({"type":"ping","id":7})", "invalid type: integer `7`, expected a string"},
      {R"({"type":"call","id":"c1","id":"c2","op":"x"})", "duplicate field `id`"},
      {R"({"type":"call","op":"x"})", "missing field `id`"},
      {R"({"type":"call","id":5,"op":"x"})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"connect"})", "missing field `protocol`"},
      {R"({"type":"connect","protocol":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"type":"connect","protocol":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"connect","protocol":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"connect","protocol":1,"client":5})", "invalid type: integer `5`, expected struct ClientInfo"},
      {R"({"type":"connect","protocol":1,"client":["n"]})", "invalid length 1, expected struct ClientInfo with 3 elements"},
      {R"({"type":"connect","protocol":1,"client":{"name":"a","name":"b"}})", "duplicate field `name`"},
      {R"({"type":"connect","protocol":1,"client":{"name":"n","version":"v","kind":"web"},"device":"d","signature":"s","lastSeq":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"(["ping"])", "invalid length 0, expected struct variant ClientFrame::Ping with 1 element"},
      {R"(["ping","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["connect",1])", "invalid length 1, expected struct ConnectFrame with 7 elements"},
      {R"(["call","c","o",null,null,9])", "invalid length 5, expected 4 elements in sequence"},
  };
  // Each failing row prints its input text.
  for (const auto& c : cases) EXPECT_EQ(read_error<ClientFrame>(c.text), c.error) << c.text;
}

TEST(Unions, CollectedValuesMergeRepeatedKeys) {
  // Inside a collected value, a repeated key keeps its last value but stays where it first
  // appeared. "a" is written first with 2, and the nested "c" and "d" repeats merge the same way.
  auto f = read_json<ClientFrame>(R"({"type":"call","id":"c","op":"o","args":{"a":1,"b":{"c":1,"c":[{"d":1,"d":2}]},"a":2}})");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(to_json(std::get<CallFrame>(*f).args), R"({"a":2,"b":{"c":[{"d":2}]}})");
}

TEST(Unions, UnitCommandsAndNullWrittenFields) {
  // Here the tag is "cmd", and unknown keys before and after it are skipped; ping is variant 0.
  auto r = read_json<AdminRequest>(R"({"x":[1],"cmd":"ping","y":{}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->index(), 0u);
  // A unit command in array form takes no elements after the tag, while revoke needs one.
  EXPECT_EQ(read_error<AdminRequest>(R"(["ping",1])"), "invalid length 1, expected 0 elements in sequence");
  EXPECT_EQ(read_error<AdminRequest>(R"(["revoke"])"), "invalid length 0, expected struct variant AdminRequest::Revoke with 1 element");
  // Variant names match case-sensitively; the message lists thirteen words in order.
  EXPECT_EQ(read_error<AdminRequest>(R"({"cmd":"Ping"})"),
            "unknown variant `Ping`, expected one of `ping`, `status`, `pair-new`, `devices`, `revoke`, `approvals`, "
            "`answer`, `cut`, `uncut`, `approval-request`, `pane-event`, `audit`, `shutdown` at line 1 column 13");
  auto revoke = read_json<AdminRequest>(R"(["revoke","d1"])");
  ASSERT_TRUE(revoke);
  EXPECT_EQ(std::get<admin::Revoke>(*revoke).id, "d1");

  // Written with the tag first and fields in declaration order whatever the input order. Absent
  // optional fields of this command are written as null rather than left out.
  auto pair = read_json<AdminRequest>(R"({"kind":"device","cmd":"pair-new"})");
  ASSERT_TRUE(pair);
  EXPECT_EQ(to_json(*pair), R"({"cmd":"pair-new","kind":"device","channel":null,"scope":null})");
  EXPECT_EQ(to_json(AdminRequest(admin::Ping{})), R"({"cmd":"ping"})");
  // PairNew is built from kind, channel and scope in that order.
  EXPECT_EQ(to_json(AdminRequest(admin::PairNew{"chat", "slack", std::vector<std::string>{"read", "chat"}})),
            R"({"cmd":"pair-new","kind":"chat","channel":"slack","scope":["read","chat"]})");

  // limit reads as u32: 4294967295 fits and one more fails. The failure has no position because
  // the value was collected.
  auto audit = read_json<AdminRequest>(R"({"cmd":"audit","limit":4294967295})");
  ASSERT_TRUE(audit);
  EXPECT_EQ(std::get<admin::Audit>(*audit).limit, 4294967295u);
  EXPECT_EQ(read_error<AdminRequest>(R"({"cmd":"audit","limit":4294967296})"), "invalid value: integer `4294967296`, expected u32");
  // The absent limit is written as null.
  EXPECT_EQ(to_json(*read_json<AdminRequest>(R"({"cmd":"audit"})")), R"({"cmd":"audit","limit":null})");
}

TEST(Writing, KeysInDeclarationOrderWithOmissions) {
  // Response leaves out error when empty and data when null, so a read null data is dropped on
  // writing back.
  EXPECT_EQ(to_json(Response{true, std::nullopt, Value()}), R"({"ok":true})");
  EXPECT_EQ(to_json(Response{false, "x", Value()}), R"({"ok":false,"error":"x"})");
  EXPECT_EQ(to_json(Response{true, std::nullopt, Value(Value::Array{Value(1)})}), R"({"ok":true,"data":[1]})");
  auto read_back = read_json<Response>(R"({"ok":true,"data":null})");
  ASSERT_TRUE(read_back);
  EXPECT_EQ(to_json(*read_back), R"({"ok":true})");

  // Widths omits an empty items list and an absent note; once filled, the quote inside the name is
  // escaped as \".
  Widths w{3, 8080, -5, {}, std::nullopt};
  EXPECT_EQ(to_json(w), R"({"tier":3,"port":8080,"when":-5})");
  w.items.push_back({"a\"b", "1", ClientKind::cli});
  w.note = "n";
  const std::string full = R"({"tier":3,"port":8080,"when":-5,"items":[{"name":"a\"b","version":"1","kind":"cli"}],"note":"n"})";
  EXPECT_EQ(to_json(w), full);
  // Going through to_json_value first gives identical text, so the value form keeps key order.
  EXPECT_EQ(to_json(to_json_value(w)), full);

  CallFrame call{"c1", "op", Value(Object{{"b", Value(1)}, {"a", Value(2.0)}}), std::nullopt};
  // A frame writes its tag first and writes idempotencyKey as null rather than omitting it. The
  // float 2.0 keeps its fraction. Reading this text and writing it again reproduces it.
  const std::string call_text = R"({"type":"call","id":"c1","op":"op","args":{"b":1,"a":2.0},"idempotencyKey":null})";
  EXPECT_EQ(to_json(ClientFrame(call)), call_text);
  EXPECT_EQ(to_json(to_json_value(ClientFrame(call))), call_text);
  auto again = read_json<ClientFrame>(call_text);
  ASSERT_TRUE(again);
  EXPECT_EQ(to_json(*again), call_text);

  // append_json adds to the existing contents rather than replacing them; a default PingFrame
  // writes a null id.
  std::string appended = "x";
  append_json(appended, ClientFrame(PingFrame{}));
  EXPECT_EQ(appended, R"(x{"type":"ping","id":null})");
}

TEST(FromValue, RecordRules) {
  // A field list that reads; the two trusted_ fields are left off and stay empty.
  const std::string base = R"("mode":"ask","estop":false,"pending":[],"sessions":[],"allowed":0,"denied":0)";
  auto s = json_value_from_str("{" + base + "}");
  ASSERT_TRUE(s);
  auto snap = read_json_value<AgentSnapshot>(*s);
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->mode, AgentMode::ask);
  EXPECT_FALSE(snap->trusted_secs_left);

  struct Case {
    std::string json;
    std::string error;
  };
  // Reading from a parsed value differs from reading text in three ways. A repeated estop is
  // accepted, since parsing already merged it. An extra array element gives "expected fewer
  // elements in array" instead of trailing characters. No message carries a position. A mode given
  // as {"trusted":null} also reads.
  const Case cases[] = {
      {"{" + base + R"(,"trusted_secs_left":null,"trusted_session":null,"extra":1})", "<read>"},
      {R"({"mode":{"trusted":null},"estop":true,"estop":false,"pending":[],"sessions":["s"],"allowed":1,"denied":2})", "<read>"},
      {R"({"mode":"Trusted"})", "unknown variant `Trusted`, expected one of `watch`, `ask`, `trusted`"},
      {R"({"mode":"ask","estop":false,"sessions":[],"allowed":0,"denied":0})", "missing field `pending`"},
      {R"({"mode":"ask","allowed":2.0})", "invalid type: floating point `2.0`, expected u64"},
      {R"({"mode":"ask","sessions":[1]})", "invalid type: integer `1`, expected a string"},
      {R"(["ask",null,null,false,[],[],0,0])", "<read>"},
      {R"(["ask",null,null,false,[],[],0,0,0])", "invalid length 9, expected fewer elements in array"},
      {R"(["ask"])", "invalid length 3, expected struct AgentSnapshot with 8 elements"},
      {R"(["ask",1,"s"])", "invalid length 3, expected struct AgentSnapshot with 8 elements"},
      {R"([])", "invalid length 0, expected struct AgentSnapshot with 8 elements"},
      {R"(["ask",1,"s",true,[]])", "invalid length 5, expected struct AgentSnapshot with 8 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct AgentSnapshot"},
      {R"({"mode":"ask","pending":[{"id":-1}]})", "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<AgentSnapshot>(c.json), c.error) << c.json;
  // The repeat resolves to the later false.
  auto repeated = json_value_from_str(R"({"mode":"ask","estop":true,"estop":false,"pending":[],"sessions":[],"allowed":0,"denied":0})");
  EXPECT_FALSE(read_json_value<AgentSnapshot>(*repeated)->estop);

  // age_ms is absent from this list.
  const std::string pending = R"("id":1,"session":"s","tool":"t","summary":"u","why":"w","age_secs":2)";
  auto p = read_json_value<PendingInfo>(*json_value_from_str("{" + pending + "}"));
  ASSERT_TRUE(p);
  // An absent age_ms defaults to 0, but an explicit null is refused.
  EXPECT_EQ(p->age_ms, 0u);
  EXPECT_EQ(value_error<PendingInfo>("{" + pending + R"(,"age_ms":null})"), "invalid type: unit value, expected u64");
  EXPECT_EQ(value_error<PendingInfo>(R"({"id":1,"session":"s","tool":"t","summary":"u","age_secs":2})"), "missing field `why`");
  // Six elements suffice, with age_ms optional at the end; five fail, and the message counts seven
  // fields.
  EXPECT_EQ(value_error<PendingInfo>(R"([1,"s","t","u","w",2])"), "<read>");
  EXPECT_EQ(value_error<PendingInfo>(R"([1,"s","t","u","w"])"), "invalid length 5, expected struct PendingInfo with 7 elements");
}

TEST(Bytes, EveryStringIsUtf8) {
  // read_json_bytes checks every string for UTF-8, skipped ones included, and reports a fault at
  // the string's closing quote: column 12 for the token, column 15 inside the skipped array.
  EXPECT_TRUE(read_json_bytes<StoredGrant>(kGrant));
  EXPECT_EQ(read_json_bytes<StoredGrant>("{\"token\":\"\xFF\"}").error(), "invalid unicode code point at line 1 column 12");
  EXPECT_EQ(read_json_bytes<StoredGrant>("{\"skipped\":[\"\xC3\"]}").error(), "invalid unicode code point at line 1 column 15");
  // The same check runs on values collected for a union.
  EXPECT_EQ(read_json_bytes<ClientFrame>("{\"type\":\"ping\",\"id\":\"\xE0\x80\x80\"}").error(),
            "invalid unicode code point at line 1 column 25");
}

TEST(ReaderCursor, RecordsReadInPlace) {
  // The engine's cursor walks an array and reads records one by one from the same reader.
  Reader r(R"( [{"name":"a","version":"1","kind":"web"}, ["b","2","cli"]] )");
  // The cursor works on reader r, and records are read through r directly between cursor steps, so
  // both share one position.
  detail::Cursor c(r);
  // peek_ws skips the leading space and shows the next character without consuming it.
  ASSERT_EQ(c.peek_ws(), '[');
  // enter can fail, hence the assert; it is paired with leave below.
  ASSERT_TRUE(c.enter());
  // bump consumes the '['.
  c.bump();
  std::vector<ClientInfo> items;
  bool first = true;
  // Elements are read while next_element returns 1; after the loop, r.failed() tells a fault apart
  // from reaching the closing bracket.
  while (c.next_element(first) == 1) {
    items.emplace_back();
    // read_from takes either form of a record: the first item is an object, the second an array.
    ASSERT_TRUE(read_from(r, items.back())) << r.error();
  }
  ASSERT_FALSE(r.failed()) << r.error();
  // Consumes the ']' before leave closes the level opened by enter.
  c.bump();
  c.leave();
  // finish accepts the trailing space.
  ASSERT_TRUE(r.finish());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].kind, ClientKind::cli);
}

TEST(ReaderCursor, LeavingLevelsNeverOpenedKeepsTheNestingLimit) {
  // 200 levels is past the nesting limit, so reading this value must fail.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  Reader r(deep);
  detail::Cursor c(r);
  // A thousand leave calls with no matching enter.
  for (int i = 0; i < 1000; ++i) c.leave();
  Value v;
  EXPECT_FALSE(r.read_value(v));
  // The error is exactly that of a fresh parse, so the unmatched leave calls gave no extra depth.
  EXPECT_EQ(r.error(), json_value_from_str(deep).error());
}

}  // namespace
}  // namespace qm::proto
