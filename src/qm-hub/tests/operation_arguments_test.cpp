// Every operation of the registry through the argument binder: a missing, a wrongly typed and an
// extra argument each, with the texts clients have always received; the scope before any argument.
#include <gtest/gtest.h>

#include "conversation_fixture.hpp"
#include "qm-proto/arguments.hpp"
#include "qm-proto/json_reader.hpp"
#include "qm-proto/json_writer.hpp"

namespace qm::hub {
namespace {

using qm::proto::Value;
using testing::ConversationHub;
using testing::kDesk;

// Each row pairs one registry operation with the scope the registry should declare for it and a
// list of argument texts with their outcomes; the agreement test requires the sorted row names to
// equal the registry's names, so every registered operation needs exactly one row.
struct OperationCases {
  const char* op;
  // A std::nullopt row is still compared against the registry's scope, so it asserts the operation
  // declares none, and the refusal loop skips it.
  std::optional<std::string> scope;  // what the registry checks first; none: the handler checks
  // Arguments (with "$c" for a conversation id) and the outcome: "ok", a result's JSON text, or
  // "code: message".
  std::vector<std::pair<std::string, std::string>> cases;
};

// A function-local static builds the table once, on first use, and all three tests share it.
const std::vector<OperationCases>& table() {
  // Most rows end with one case that sets a wrongly typed optional argument beside "extra":1,
  // showing both are tolerated; for example, mode.set with "minutes":"5" answers minutes 10, so
  // the string is not read as five. Operations that read no arguments expect "ok" even for a bare
  // scalar, array or null in place of the argument object.
  static const std::vector<OperationCases> t = {
      {"status", "read", {{"{}", "ok"}, {"5", "ok"}, {R"({"extra":1})", "ok"}}},
      {"snapshot", "read", {{"{}", "ok"}, {"[]", "ok"}, {R"({"extra":1})", "ok"}}},
      {"pane.list", "read", {{"{}", "ok"}, {"null", "ok"}, {R"({"extra":1})", "ok"}}},
      {"device.list", "read", {{"{}", "ok"}, {R"("x")", "ok"}, {R"({"extra":1})", "ok"}}},
      {"approval.list", "read", {{"{}", "ok"}, {"true", "ok"}, {R"({"extra":1})", "ok"}}},
      {"stop",
       "chat",
       {{"{}", "bad_request: name a conversation, or all"},
        {R"({"conversation":5,"all":"true"})", "bad_request: name a conversation, or all"},
        {R"({"conversation":"$c","extra":1})", R"({"stopped":[]})"}}},
      {"mode.set",
       "chat",
       {{R"({"mode":"ask"})", "bad_request: conversation is required"},
        {R"({"conversation":5,"mode":"ask"})", "bad_request: conversation is required"},
        {R"({"conversation":"c_none"})", "not_found: no conversation c_none"},
        {R"({"conversation":"$c","mode":1})", "bad_request: mode is required"},
        {R"({"conversation":"$c","mode":"trusted","minutes":"5","extra":1})", R"({"mode":"trusted","minutes":10})"}}},
      {"pane.read",
       "read",
       {{"{}", "bad_request: tab is required"},
        {R"({"tab":"1"})", "bad_request: tab is required"},
        {R"({"tab":1,"lines":"x","extra":1})", R"({"tab":1,"text":""})"}}},
      {"audit.tail", "read", {{"{}", "ok"}, {R"({"limit":"5","after":-1})", "ok"}, {R"({"extra":1})", "ok"}}},
      {"file.ticket",
       "chat",
       {{"{}", "bad_request: kind is put or get"},
        {R"({"kind":"put","conversation":5})", "bad_request: conversation is required"},
        {R"({"kind":"get","id":5})", "bad_request: id is required"},
        {R"({"kind":"put","conversation":"$c","extra":1})", "ok"}}},
      {"message.send",
       "chat",
       {{R"({"text":"hi"})", "bad_request: conversation is required"},
        {R"({"conversation":"$c","text":5})", "bad_request: text is required"},
        {R"({"conversation":"$c","text":"hi","trust":"Forwarded"})",
         "bad_request: trust Forwarded cannot be claimed by a client"},
        {R"({"conversation":"$c","text":"hi","trust":5,"files":"f","extra":1})",
         "unavailable: no worker can be started on this hub"}}},
      {"device.revoke",
       "admin",
       {{"{}", "bad_request: id is required"},
        {R"({"id":5})", "bad_request: id is required"},
        {R"({"id":"dev_none","extra":1})", "not_found: no live device or chat account dev_none"}}},
      {"device.narrow",
       std::nullopt,
       {{"{}", "bad_request: id is required"},
        {R"({"id":5})", "bad_request: id is required"},
        {R"({"id":"dev_none","scope":"read","extra":1})", "forbidden: a scope can only get narrower"}}},
      {"approval.answer",
       std::nullopt,
       {{R"({"hash":"h","allow":true})", "bad_request: id is required"},
        {R"({"id":"a","hash":5,"allow":true})", "bad_request: hash is required"},
        {R"({"id":"a","hash":"h","allow":"true"})", "bad_request: allow is required"},
        {R"({"id":"$a","hash":"$h","allow":false,"signature":5,"extra":1})", "ok"}}},
      {"conversation.new",
       "chat",
       {{"{}", "ok"},
        {R"({"target":"pane","pane":"1"})", "bad_request: pane is required for a pane target"},
        {R"({"target":"Pane"})", "bad_request: unknown target Pane"},
        {R"({"target":5,"title":5,"profile":5,"extra":1})", "ok"}}},
      {"conversation.list", "read", {{"{}", "ok"}, {R"({"includeClosed":"true"})", "ok"}, {R"({"extra":1})", "ok"}}},
      {"conversation.bind",
       "chat",
       {{"{}", "bad_request: id is required"},
        {R"({"id":5,"target":"pane","pane":1})", "bad_request: id is required"},
        {R"({"id":"$c","pane":"1"})", "bad_request: pane is required"},
        {R"({"id":"$c","target":"claude","extra":1})", "ok"}}},
      {"conversation.history",
       "read",
       {{"{}", "bad_request: id is required"},
        {R"({"id":5})", "bad_request: id is required"},
        {R"({"id":"$c","limit":"5","extra":1})", "ok"}}},
      {"conversation.close",
       "chat",
       {{"{}", "bad_request: id is required"},
        {R"({"id":5})", "bad_request: id is required"},
        {R"({"id":"$c","extra":1})", "ok"}}},
  };
  return t;
}

// Replaces every occurrence of key, resuming the search just past the inserted value so that text
// inside the value is never searched again; for example, {"id":"$c"} with "$c" and "c_12345678"
// yields {"id":"c_12345678"}.
std::string with(std::string text, const std::string& key, const std::string& value) {
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    text.replace(at, key.size(), value);
  return text;
}

// Raises the open-conversation limit to 100 so the conversations this test creates (two up front,
// more from the conversation.new rows) are never refused as rate_limited; the default fixture
// allows four.
qm::config::HubSettings roomy() {
  qm::config::HubSettings s;
  s.limits.concurrent_conversations = 100;
  return s;
}

TEST(OperationArguments, EveryOperationReadsItsArgumentsAsBefore) {
  ConversationHub h(roomy());
  const std::string c = h.create();
  const auto approval = h.ask(h.create());  // of another conversation: stopping $c expires its own
  // Rows run in table order against one hub, so later rows see earlier effects: stop and mode.set
  // reach $c before conversation.close, the last row, closes it.
  for (const auto& row : table()) {
    for (const auto& [raw, want] : row.cases) {
      // Placeholders are substituted in the raw text before parsing, so the ids land inside the
      // JSON strings the rows already quote.
      const std::string text = with(with(with(raw, "$c", c), "$a", approval.info.id), "$h", approval.info.hash);
      auto args = qm::proto::json_value_from_str(text);
      ASSERT_TRUE(args) << text;
      auto r = h.call(kDesk, row.op, *args);
      std::string got;
      // The outcome is put into the table's string form: a failure becomes "word: message" ("?" if
      // no error is attached), and a success is compared as JSON only when the expected text
      // starts with { or [; otherwise it collapses to "ok" and its content goes unchecked.
      if (!r.ok)
        got = r.error ? std::string(qm::base::word_of(r.error->code)) + ": " + r.error->message : "?";
      else if (want.starts_with("{") || want.starts_with("["))
        got = qm::proto::to_json(r.result.value_or(Value()));
      else
        got = "ok";
      EXPECT_EQ(got, want) << row.op << " " << text;
    }
  }
}

// A caller without the operation's scope hears about the scope, whatever its arguments lack.
TEST(OperationArguments, TheScopeIsRefusedBeforeAnyArgumentIsRead) {
  ConversationHub h;
  // A device caller with an empty scope list, so every operation that declares a scope must refuse
  // it.
  const Caller nobody = testing::device_caller("dev_n", {});
  for (const auto& row : table()) {
    const Operation* op = h.ops.find(row.op);
    ASSERT_NE(op, nullptr) << row.op;
    EXPECT_EQ(op->scope, row.scope) << row.op;
    if (!row.scope) continue;
    // "5" is not even an object, so getting the same refusal text as for "{}" shows the scope is
    // checked before any argument is read; both texts parse, so the dereference holds.
    for (const char* args : {"{}", "5"})
      EXPECT_EQ(h.refused(nobody, row.op, *qm::proto::json_value_from_str(args)),
                "forbidden: this connection has no " + *row.scope + " scope")
          << row.op << " " << args;
  }
}

// The table above, the registry and the web client's generated argument types name the same
// operations.
TEST(OperationArguments, TheRegistryTheTableAndTheGeneratedTypesAgree) {
  ConversationHub h;
  std::vector<std::string> tabled, typed;
  for (const auto& row : table()) tabled.emplace_back(row.op);
  // These names come from the generated argument types, not from the registry, so this catches an
  // operation added to only one of them.
  for (auto name : qm::proto::argument_operation_names()) typed.emplace_back(name);
  std::ranges::sort(tabled);
  std::ranges::sort(typed);
  // Both sides were sorted, so this also requires names() to return the registry's names in sorted
  // order.
  EXPECT_EQ(h.ops.names(), tabled);
  EXPECT_EQ(h.ops.names(), typed);
}

}  // namespace
}  // namespace qm::hub
