// Reading rules the other JSON tests leave open: names compared after unescaping, the nesting
// limit counted through every kind of container a record reader opens, the long-number paths
// of the float conversion, and the found part of error texts for unusual values.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "qm-proto/json_engine.hpp"
#include "qm-proto/admin_protocol.hpp"
#include "qm-proto/agent_snapshot.hpp"
#include "qm-proto/client_frames.hpp"
#include "qm-proto/stored_grant.hpp"

namespace qm::proto {
namespace {

template <class T>
std::string read_error(std::string_view text) {
  auto r = read_json<T>(text);
  return r ? std::string("<read>") : r.error();
}

std::string value_error(std::string_view text) {
  auto v = json_value_from_str(text);
  return v ? std::string("<read>") : v.error();
}

TEST(JsonEscapedNames, ComparedAfterUnescapingAndExactly) {
  auto g = read_json<StoredGrant>(R"({"tok\u0065n":"t","id":"i","api":"a","toolsets":[],"created_at":0})");
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->token, "t");
  auto f = read_json<ClientFrame>(R"({"typ\u0065":"p\u0069ng","\u0069d":"x"})");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(std::get<PingFrame>(*f).id, "x");
  EXPECT_EQ(read_json<ClientKind>(R"("w\u0065b")").value(), ClientKind::web);
  EXPECT_EQ(read_json<ClientKind>(R"({"ch\u0061nnel":null})").value(), ClientKind::channel);
  // An escaped repeat is still the same field.
  EXPECT_EQ(read_error<StoredGrant>(R"({"id":"a","\u0069d":"b"})"), "duplicate field `id` at line 1 column 19");
  // The tag is a word position: only a string is taken there, not the word's object form.
  EXPECT_EQ(read_error<ClientFrame>(R"({"type":{"ping":null}})"), "invalid type: map, expected variant identifier at line 1 column 8");
}

// Every container a reader opens counts as a level, so 126 levels inside one read and 127 fail.
TEST(JsonNestingBoundary, LimitCountsTheRecordsOwnLevel) {
  auto arrays = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  auto objects = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += R"({"a":)";
    return s + "1" + std::string(n, '}');
  };
  struct Case {
    bool in_union;
    std::string head, tail;
    int opens_at;  // column of the text's first nested bracket, minus 1
  };
  const Case cases[] = {
      {false, R"({"ok":true,"data":)", "}", 18},                      // record, object form
      {false, R"([true,null,)", "]", 11},                             // record, array form
      {true, R"({"type":"call","id":"c","op":"o","args":)", "}", 40},  // union entries, kept field
      {true, R"({"type":"ping","x":)", "}", 19},                      // union entries, unknown key: collected too
      {true, R"(["call","c","o",)", "]", 16},                         // union, array form
  };
  for (const auto& c : cases) {
    std::string ok = c.head + arrays(126) + c.tail;
    std::string deep = c.head + arrays(127) + c.tail;
    std::string error = fmt::format("recursion limit exceeded at line 1 column {}", c.opens_at + 127);
    if (c.in_union) {
      EXPECT_EQ(read_error<ClientFrame>(ok), "<read>") << c.head;
      EXPECT_EQ(read_error<ClientFrame>(deep), error) << c.head;
    } else {
      EXPECT_EQ(read_error<Response>(ok), "<read>") << c.head;
      EXPECT_EQ(read_error<Response>(deep), error) << c.head;
    }
  }
  EXPECT_EQ(read_error<ClientFrame>(R"({"type":"ping","x":)" + objects(126) + "}"), "<read>");
  EXPECT_EQ(read_error<ClientFrame>(R"({"type":"ping","x":)" + objects(127) + "}"),
            fmt::format("recursion limit exceeded at line 1 column {}", 19 + 5 * 126 + 1));
}

// Numbers too long for the fast paths: the range check looks at the decimal point and exponent,
// not at the digit count.
TEST(JsonLongNumbers, LongDigitsAndExponents) {
  const std::string zeros(400, '0');
  struct Case {
    std::string text;
    std::string error;  // empty: reads
    double value = 0;
  };
  const Case cases[] = {
      {"1" + zeros, "number out of range at line 1 column 401"},
      {std::string(400, '9') + "e-300", "", 1e100},
      {"0." + zeros + "1", "", 0.0},
      {"0." + zeros + "1e330", "", 1e-71},
      {"0." + zeros + "1e800", "number out of range at line 1 column 407"},
      {"-0." + zeros + "1e-5", "", -0.0},
      {"1e-99999999999999999999", "", 0.0},
      {"1e99999999999999999999", "number out of range at line 1 column 22"},
      {"0e99999999999999999999", "", 0.0},
  };
  for (const auto& c : cases) {
    auto v = json_value_from_str(c.text);
    if (!c.error.empty()) {
      EXPECT_EQ(v ? std::string("<read>") : v.error(), c.error) << c.text.substr(0, 40);
      continue;
    }
    ASSERT_TRUE(v) << c.text.substr(0, 40) << ": " << v.error();
    ASSERT_EQ(v->kind(), Value::Kind::f64) << c.text.substr(0, 40);
    EXPECT_EQ(v->as_f64(), c.value) << c.text.substr(0, 40);
    EXPECT_EQ(std::signbit(v->as_f64()), std::signbit(c.value)) << c.text.substr(0, 40);
  }
  EXPECT_EQ(value_error("[1e+]"), "invalid number at line 1 column 5");
  EXPECT_EQ(value_error("1e+"), "EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(value_error("-01"), "invalid number at line 1 column 3");
}

TEST(JsonFoundValues, DescriptionsOfUnusualValues) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      // A tiny float is shown in positional notation, never with an exponent.
      {R"({"id":1e-7})", "invalid type: floating point `0.0000001`, expected u64 at line 1 column 10"},
      {R"({"id":-2.5e1})", "invalid type: floating point `-25.0`, expected u64 at line 1 column 12"},
      {R"({"id":"a\"b\\c\n"})", "invalid type: string \"a\\\"b\\\\c\\n\", expected u64 at line 1 column 17"},
      {R"({"id":{"x":1}})", "invalid type: map, expected u64 at line 1 column 6"},
      {R"({"id":nul})", "expected ident at line 1 column 10"},
      {R"({"id":)", "EOF while parsing a value at line 1 column 6"},
      {R"({"id")", "EOF while parsing an object at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<PendingInfo>(c.text), c.error) << c.text;
}

}  // namespace
}  // namespace qm::proto
