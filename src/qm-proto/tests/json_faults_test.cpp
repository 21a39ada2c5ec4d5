// Two faults mended in the reader: skipped values are walked without recursion, and repeated
// or many object keys do not make reading quadratic.

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "qm-proto/json_engine.hpp"
#include "qm-proto/admin_protocol.hpp"
#include "qm-proto/client_frames.hpp"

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

// Processor time of this thread: a loaded machine stretches the wall clock, not this.
double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

template <class F>
double millis(F&& f) {
  double start = thread_cpu_ms();
  f();
  return thread_cpu_ms() - start;
}

// Generous for unoptimised sanitizer builds (a few hundred ms there, a few ms optimised); a
// quadratic reader needs billions of key comparisons here, minutes at that speed.
constexpr double kBudgetMs = 5000;

TEST(RepeatedKeys, ManyDistinctKeysReadInLinearTime) {
  std::string text = "{";
  for (int i = 0; i < 100000; ++i) text += fmt::format("{}\"k{:06}\":{}", i ? "," : "", i, i);
  text += "}";
  ASSERT_GE(text.size(), kMiB);

  qm::base::Result<Value> v;
  double ms = millis([&] { v = json_value_from_str(text); });
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_object().size(), 100000u);
  EXPECT_EQ(*v->find("k099999"), Value(99999));
  EXPECT_LT(ms, kBudgetMs);

  // The same object as a JSON value field of a tagged union: collected with its keys, then merged.
  std::string frame = R"({"type":"call","id":"c","op":"o","args":)" + text + "}";
  qm::base::Result<ClientFrame> f;
  ms = millis([&] { f = read_json<ClientFrame>(frame); });
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(std::get<CallFrame>(*f).args.as_object().size(), 100000u);
  EXPECT_LT(ms, kBudgetMs);
}

TEST(RepeatedKeys, OneKeyRepeatedKeepsLastValue) {
  std::string text = "{\"first\":0";
  for (int i = 0; i < 100000; ++i) text += fmt::format(",\"same\":{}", i);
  text += ",\"last\":1}";
  ASSERT_GE(text.size(), kMiB);
  qm::base::Result<Value> v;
  double ms = millis([&] { v = json_value_from_str(text); });
  ASSERT_TRUE(v);
  EXPECT_EQ(to_json(*v), R"({"first":0,"same":99999,"last":1})");
  EXPECT_LT(ms, kBudgetMs);

  std::string frame = R"({"type":"call","id":"c","op":"o","args":)" + text + "}";
  qm::base::Result<ClientFrame> f;
  ms = millis([&] { f = read_json<ClientFrame>(frame); });
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(to_json(std::get<CallFrame>(*f).args), R"({"first":0,"same":99999,"last":1})");
  EXPECT_LT(ms, kBudgetMs);

  // A skipped key of a record may repeat freely.
  std::string record = "{\"ok\":true" + text.substr(text.find(",\"same\"")) ;
  EXPECT_TRUE(read_json<Response>(record));
}

}  // namespace
}  // namespace qm::proto
