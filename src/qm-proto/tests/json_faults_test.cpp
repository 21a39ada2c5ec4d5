// Two faults mended in the reader: skipped values are walked without recursion, and repeated
// or many object keys do not make reading quadratic.

#include <gtest/gtest.h>

#include <string>

#include "qm-proto/json_engine.hpp"
#include "qm-proto/admin_protocol.hpp"
#include "qm-proto/client_frames.hpp"
#include "linear_growth.hpp"

namespace qm::proto {
namespace {

constexpr std::size_t kMiB = 1 << 20;

TEST(SkippedValues, MebibyteOfOpenBracketsFailsWithoutRecursion) {
  // Walking this recursively would need a million stack frames.
  std::string text = R"({"ok":true,"x":)" + std::string(kMiB, '[');
  auto r = read_json<Response>(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("EOF while parsing a list at line 1 column {}", text.size()));
}

TEST(SkippedValues, DeepWellFormedValuesReadWithoutLimit) {
  for (std::size_t depth : {std::size_t{1000}, kMiB / 2}) {
    std::string deep = std::string(depth, '[') + std::string(depth, ']');
    std::string text = R"({"x":)" + deep + R"(,"ok":true,"y":)" + deep + "}";
    auto r = read_json<Response>(text);
    ASSERT_TRUE(r) << r.error().substr(0, 200);
    EXPECT_TRUE(r->ok);
  }
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += R"({"a":[)";
  for (int i = 0; i < 100000; ++i) objects += "]}";
  auto r = read_json<Response>(R"({"ok":false,"skip":)" + objects + "}");
  ASSERT_TRUE(r) << r.error().substr(0, 200);

  // Mismatched brackets in a skipped value are still syntax faults.
  EXPECT_EQ(read_json<Response>(R"({"ok":true,"x":[[}]]})").error(), "expected value at line 1 column 18");
  EXPECT_EQ(read_json<Response>(R"({"ok":true,"x":[{"a" 1}]})").error(), "expected `:` at line 1 column 22");
  EXPECT_EQ(read_json<Response>(R"({"ok":true,"x":{1:2}})").error(), "key must be a string at line 1 column 17");
  // Skipped or kept, a value's faults read the same.
  for (std::string bad : {"[1,]", "{\"a\":1,}", "[1", "{\"a\":1,", "{", "[1 2]", "{\"a\":1 \"b\":2}", "[1.]", "[1.", "[-", "[1e", "[01]", "\"\\x\"", "tru"}) {
    std::string kept = json_value_from_str(bad).error();
    std::string skipped = read_json<Response>(R"({"ok":true,"x":)" + bad).error();
    // Both positions count from the value's first character.
    auto column = [](const std::string& e) { return std::stoul(e.substr(e.rfind(' ') + 1)); };
    EXPECT_EQ(skipped.substr(0, skipped.find(" at line")), kept.substr(0, kept.find(" at line"))) << bad;
    EXPECT_EQ(column(skipped) - 15, column(kept)) << bad;
  }
}

TEST(SkippedValues, LimitStillHoldsWhereValuesAreKept) {
  std::string deep = std::string(1000, '[') + std::string(1000, ']');
  // Inside a tagged union every entry is collected, so the limit applies.
  EXPECT_EQ(read_json<ClientFrame>(R"({"type":"ping","x":)" + deep + "}").error(),
            "recursion limit exceeded at line 1 column 146");
  EXPECT_EQ(json_value_from_str(deep).error(), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(read_json<Response>(R"({"ok":true,"data":)" + deep + "}").error(),
            "recursion limit exceeded at line 1 column 145");
}

std::string distinct_keys(std::size_t count) {
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i) text += fmt::format("{}\"k{:06}\":{}", i ? "," : "", i, i);
  return text + "}";
}

std::string one_key_repeated(std::size_t count) {
  std::string text = "{\"first\":0";
  for (std::size_t i = 0; i < count; ++i) text += fmt::format(",\"same\":{}", i);
  return text + ",\"last\":1}";
}

std::string as_call_args(const std::string& object) {
  return R"({"type":"call","id":"c","op":"o","args":)" + object + "}";
}

// A quadratic reader grows sixteenfold from 25,000 keys to 100,000, a linear one fourfold.
constexpr std::size_t kKeys = 25000;

TEST(RepeatedKeys, ManyDistinctKeysReadInLinearTime) {
  std::string text = distinct_keys(100000);
  ASSERT_GE(text.size(), kMiB);
  auto v = json_value_from_str(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_object().size(), 100000u);
  EXPECT_EQ(*v->find("k099999"), Value(99999));
  qm::testing::expect_linear("distinct keys", kKeys, distinct_keys,
                             [](const std::string& t) { EXPECT_TRUE(json_value_from_str(t)); });

  // The same object as a JSON value field of a tagged union: collected with its keys, then merged.
  auto f = read_json<ClientFrame>(as_call_args(text));
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(std::get<CallFrame>(*f).args.as_object().size(), 100000u);
  qm::testing::expect_linear(
      "distinct keys in a frame", kKeys, [](std::size_t n) { return as_call_args(distinct_keys(n)); },
      [](const std::string& t) { EXPECT_TRUE(read_json<ClientFrame>(t)); });
}

TEST(RepeatedKeys, OneKeyRepeatedKeepsLastValue) {
  std::string text = one_key_repeated(100000);
  ASSERT_GE(text.size(), kMiB);
  auto v = json_value_from_str(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(to_json(*v), R"({"first":0,"same":99999,"last":1})");
  qm::testing::expect_linear("one key repeated", kKeys, one_key_repeated,
                             [](const std::string& t) { EXPECT_TRUE(json_value_from_str(t)); });

  auto f = read_json<ClientFrame>(as_call_args(text));
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(to_json(std::get<CallFrame>(*f).args), R"({"first":0,"same":99999,"last":1})");
  qm::testing::expect_linear(
      "one key repeated in a frame", kKeys, [](std::size_t n) { return as_call_args(one_key_repeated(n)); },
      [](const std::string& t) { EXPECT_TRUE(read_json<ClientFrame>(t)); });

  // A skipped key of a record may repeat freely.
  std::string record = "{\"ok\":true" + text.substr(text.find(",\"same\"")) ;
  EXPECT_TRUE(read_json<Response>(record));
}

}  // namespace
}  // namespace qm::proto
