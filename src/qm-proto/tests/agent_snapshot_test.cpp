// The agent snapshot and its pending questions, read from a reply's data.

#include <gtest/gtest.h>

#include <string>

#include "qm-proto/agent_snapshot.hpp"

namespace qm::proto {
namespace {

// Parses JSON text into a Value; a parse failure is recorded as a test failure showing the text
// and the error, and a null Value is returned so the calling test still reaches its own checks.
Value parse(std::string_view json) {
  auto v = json_value_from_str(json);
  EXPECT_TRUE(v) << json << ": " << v.error();
  return v ? std::move(*v) : Value();
}

// Folds a snapshot read into one string, "<read>" on success or the reader's error text otherwise,
// so successes and refusals in a case table are checked with the same EXPECT_EQ.
std::string snapshot_error(std::string_view json) {
  auto r = read_agent_snapshot(parse(json));
  return r ? std::string("<read>") : r.error();
}

// The same folding as snapshot_error, for a single pending entry.
std::string pending_error(std::string_view json) {
  auto r = read_pending_info(parse(json));
  return r ? std::string("<read>") : r.error();
}

// Every required field is given and both trusted_* fields are left out, which ReadsTheObjectForm
// expects to read as nullopt.
constexpr std::string_view kAsk = R"({"mode":"ask","estop":false,"pending":[],"sessions":[],"allowed":0,"denied":0})";

TEST(AgentSnapshot, ReadsTheObjectForm) {
  auto s = read_agent_snapshot(parse(kAsk));
  ASSERT_TRUE(s) << s.error();
  // Aggregate order is mode, trusted_secs_left, trusted_session, estop, pending, sessions,
  // allowed, denied; the array-form test below uses the same order.
  EXPECT_EQ(*s, (AgentSnapshot{AgentMode::ask, std::nullopt, std::nullopt, false, {}, {}, 0, 0}));
  // Explicit nulls for the two optional fields and an unknown "extra" key must give the same
  // snapshot as leaving them out.
  auto with_nulls = read_agent_snapshot(
      parse(R"({"mode":"ask","trusted_secs_left":null,"trusted_session":null,"estop":false,"pending":[],"sessions":[],"allowed":0,"denied":0,"extra":1})"));
  ASSERT_TRUE(with_nulls);
  EXPECT_EQ(*with_nulls, *s);

  // Keys come in reverse order, denied is the largest u64, mode uses the single-key map form, and
  // pending mixes the object form (with an unknown "x" ignored) and the positional array form.
  auto full = read_agent_snapshot(parse(R"({"denied":18446744073709551615,"allowed":4,"sessions":["a","b"],
      "pending":[{"id":9,"session":"a","tool":"Bash","summary":"ls","why":"asks","age_secs":3,"age_ms":3100,"x":[]},
                 [10,"b","Edit","f","w",1]],
      "estop":true,"trusted_session":"a","trusted_secs_left":60,"mode":{"trusted":null}})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->mode, AgentMode::trusted);
  EXPECT_EQ(full->trusted_secs_left, 60u);
  EXPECT_EQ(full->trusted_session, "a");
  EXPECT_TRUE(full->estop);
  EXPECT_EQ(full->sessions, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(full->allowed, 4u);
  EXPECT_EQ(full->denied, 18446744073709551615u);
  ASSERT_EQ(full->pending.size(), 2u);
  // PendingInfo order is id, session, tool, summary, why, age_secs, age_ms.
  EXPECT_EQ(full->pending[0], (PendingInfo{9, "a", "Bash", "ls", "asks", 3, 3100}));
  // The array element has only six items, so age_ms takes its default of 0.
  EXPECT_EQ(full->pending[1], (PendingInfo{10, "b", "Edit", "f", "w", 1, 0}));
}

TEST(AgentSnapshot, Refusals) {
  // The expected-variant list that every unknown mode string is reported with; matching is
  // case-sensitive, so "Trusted" is refused.
  const std::string modes = "one of `watch`, `ask`, `trusted`";
  struct Case {
    std::string json;
    std::string error;
  };
  // Each case yields one error only. A bad value in a field that is present is reported before any
  // missing field: {"mode":"ask","estop":null} names estop, not the absent pending. A number
  // written with a fraction or an exponent counts as floating point even when its value is whole,
  // so 1e3 is refused as `1000.0`. The map form of mode needs exactly one key whose value is null.
  const Case cases[] = {
      {R"({"mode":"Trusted","estop":false,"pending":[],"sessions":[],"allowed":0,"denied":0})",
       "unknown variant `Trusted`, expected " + modes},
      {R"({"mode":{"ask":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"mode":{"ask":{}}})", "invalid type: map, expected unit"},
      {R"({"mode":{}})", "invalid value: map, expected map with a single key"},
      {R"({"mode":null})", "invalid type: unit value, expected string or map"},
      {R"({"mode":"ask","estop":false,"sessions":[],"allowed":0,"denied":0})", "missing field `pending`"},
      {R"({"estop":false})", "missing field `mode`"},
      {R"({"mode":"ask","estop":null})", "invalid type: unit value, expected a boolean"},
      {R"({"mode":"ask","allowed":2.0})", "invalid type: floating point `2.0`, expected u64"},
      {R"({"mode":"ask","denied":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"mode":"ask","denied":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"mode":"ask","trusted_secs_left":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"mode":"ask","sessions":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"mode":"ask","pending":{}})", "invalid type: map, expected a sequence"},
      {R"({"mode":"ask","pending":[{"id":-1}]})", "invalid value: integer `-1`, expected u64"},
      {R"("ask")", "invalid type: string \"ask\", expected struct AgentSnapshot"},
      {"null", "invalid type: unit value, expected struct AgentSnapshot"},
  };
  // The JSON text is streamed on failure so the failing row can be told apart.
  for (const auto& c : cases) EXPECT_EQ(snapshot_error(c.json), c.error) << c.json;
}

TEST(AgentSnapshot, ArrayFormAndItsLengths) {
  // The array form is positional, in the same order as the aggregate.
  auto s = read_agent_snapshot(parse(R"(["watch",5,"s",true,[],["s"],1,2])"));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, (AgentSnapshot{AgentMode::watch, 5u, "s", true, {}, {"s"}, 1, 2}));
  const std::string expected = "expected struct AgentSnapshot with 8 elements";
  struct Case {
    std::string json;
    std::string error;
  };
  // A short array is reported at the position of the first required element it lacks: the two
  // optional trusted_* positions count as read, so ["ask"] and ["ask",null] both report length 3,
  // while [] fails at mode and reports 0. A longer array is refused with a separate message.
  const Case cases[] = {
      {"[]", "invalid length 0, " + expected},
      {R"(["ask"])", "invalid length 3, " + expected},
      {R"(["ask",null])", "invalid length 3, " + expected},
      {R"(["ask",null,null])", "invalid length 3, " + expected},
      {R"(["ask",null,null,false])", "invalid length 4, " + expected},
      {R"(["ask",null,null,false,[],[],0])", "invalid length 7, " + expected},
      {R"(["ask",null,null,false,[],[],0,0,0])", "invalid length 9, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(snapshot_error(c.json), c.error) << c.json;
}

TEST(AgentSnapshot, ARepeatedKeyInAParsedValueTakesTheLaterValue) {
  // The pure reader sees the value after the JSON reader merged the keys; the control client
  // refuses such replies before they get here (see the exchange tests).
  auto s = read_agent_snapshot(
      parse(R"({"mode":"ask","estop":true,"estop":false,"pending":[],"sessions":[],"allowed":0,"denied":0})"));
  ASSERT_TRUE(s);
  // The later false replaced the earlier true.
  EXPECT_FALSE(s->estop);
}

TEST(PendingInfo, FieldsDefaultsAndArrayForm) {
  // The six fields without age_ms; a missing age_ms reads as 0.
  const std::string base = R"("id":1,"session":"s","tool":"t","summary":"u","why":"w","age_secs":2)";
  auto p = read_pending_info(parse("{" + base + "}"));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (PendingInfo{1, "s", "t", "u", "w", 2, 0}));
  const std::string expected = "expected struct PendingInfo with 7 elements";
  struct Case {
    std::string json;
    std::string error;
  };
  // An absent age_ms defaults, but an explicit null is refused, unlike the snapshot's nullable
  // trusted_* fields. The array form reads with six or seven elements; five reports length 5
  // because age_secs at that position is required.
  const Case cases[] = {
      {"{" + base + R"(,"age_ms":7,"extra":1})", "<read>"},
      {"{" + base + R"(,"age_ms":null})", "invalid type: unit value, expected u64"},
      {R"({"id":1,"session":"s","tool":"t","summary":"u","age_secs":2})", "missing field `why`"},
      {R"({"id":-1,"session":"s","tool":"t","summary":"u","why":"w","age_secs":2})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"session":null})", "invalid type: unit value, expected a string"},
      {R"([1,"s","t","u","w",2,3])", "<read>"},
      {R"([1,"s","t","u","w",2])", "<read>"},
      {R"([1,"s","t","u","w"])", "invalid length 5, " + expected},
      {"[]", "invalid length 0, " + expected},
      {R"([1,"s","t","u","w",2,3,4])", "invalid length 8, expected fewer elements in array"},
      {"7", "invalid type: integer `7`, expected struct PendingInfo"},
  };
  for (const auto& c : cases) EXPECT_EQ(pending_error(c.json), c.error) << c.json;
}

TEST(PendingInfo, ListStopsAtTheFirstBadElement) {
  // One list may mix the array and object forms of its entries.
  auto list = read_pending_list(parse(R"([[1,"s","t","u","w",2],{"id":2,"session":"s","tool":"t","summary":"u","why":"w","age_secs":0}])"));
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].id, 2u);
  // Entries are read in order and reading stops at the first failure, so only the second entry's
  // error is returned and the third entry's -1 is never reported.
  auto bad = read_pending_list(parse(R"([[1,"s","t","u","w",2],{"id":"x"},{"id":-1}])"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid type: string \"x\", expected u64");
  EXPECT_EQ(read_pending_list(parse("{}")).error(), "invalid type: map, expected a sequence");
  // An empty array gives an empty list rather than an error.
  EXPECT_TRUE(read_pending_list(parse("[]"))->empty());
}

}  // namespace
}  // namespace qm::proto
