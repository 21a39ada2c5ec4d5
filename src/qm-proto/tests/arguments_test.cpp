// The operations' argument reader: lenient by type, required fields refused in table order.
#include <gtest/gtest.h>

#include "qm-proto/arguments.hpp"
#include "qm-proto/json_reader.hpp"
#include "qm-proto/ts_types.hpp"

namespace qm::proto {
namespace {

// The three fields without or_default are required; the rest may be left out.
struct Sample {
  std::string id;
  std::uint64_t tab = 0;
  bool allow = false;
  bool flag = false;
  std::optional<std::string> title;
  std::optional<std::uint64_t> pane;
  std::vector<std::string> files;
  // The cases below show limit reading as 7 when absent or unusable and being capped at 2000,
  // while 0 is kept as 0.
  Count<7, 2000> limit;
  static constexpr auto json() {
    return record<Sample>("Sample", field("id", &Sample::id), field("tab", &Sample::tab),
                          field("allow", &Sample::allow), field("flag", &Sample::flag).or_default(),
                          field("title", &Sample::title).or_default(), field("pane", &Sample::pane).or_default(),
                          field("files", &Sample::files).or_default(), field("limit", &Sample::limit).or_default());
  }
};

// Expects well-formed JSON text; every input in this file is.
Value arguments_value(std::string_view text) { return *json_value_from_str(text); }

TEST(Arguments, OptionalValuesOfAnotherTypeCountAsAbsent) {
  struct Case {
    const char* extra;  // appended to the required fields
    std::optional<std::string> title;
    std::optional<std::uint64_t> pane;
    std::uint64_t limit;
    bool flag;
    std::vector<std::string> files;
  };
  // A value of the wrong type for an optional field reads as absent instead of failing the call: a
  // string holding a number, a whole float such as 5.0 or 1e3, a negative number and an explicit
  // null all fall back. Inside files, non-string entries are dropped and the strings kept in
  // order, and a files value that is not an array leaves the list empty. Unknown keys are ignored.
  const std::vector<Case> cases = {
      {"", std::nullopt, std::nullopt, 7, false, {}},
      {R"(,"title":"","pane":0,"limit":0,"flag":true)", "", 0, 0, true, {}},
      {R"(,"title":5,"pane":-1,"limit":-1,"flag":"true")", std::nullopt, std::nullopt, 7, false, {}},
      {R"(,"title":null,"pane":2.5,"limit":5.0,"flag":1)", std::nullopt, std::nullopt, 7, false, {}},
      {R"(,"pane":"3","limit":1e3)", std::nullopt, std::nullopt, 7, false, {}},
      {R"(,"limit":100000)", std::nullopt, std::nullopt, 2000, false, {}},
      {R"(,"files":["a",42,null,"b"])", std::nullopt, std::nullopt, 7, false, {"a", "b"}},
      {R"(,"files":"a","unknown":{"x":1})", std::nullopt, std::nullopt, 7, false, {}},
  };
  for (const auto& c : cases) {
    // The required fields are always given in valid form, so every case reads and only the
    // optional fields vary.
    auto read = read_arguments<Sample>(arguments_value(std::string(R"({"id":"","tab":0,"allow":false)") + c.extra + "}"));
    ASSERT_TRUE(read) << c.extra << ": " << read.error();
    EXPECT_EQ(read->title, c.title) << c.extra;
    EXPECT_EQ(read->pane, c.pane) << c.extra;
    EXPECT_EQ(read->limit.value, c.limit) << c.extra;
    EXPECT_EQ(read->flag, c.flag) << c.extra;
    EXPECT_EQ(read->files, c.files) << c.extra;
  }
}

TEST(Arguments, TheFirstMissingRequiredFieldIsNamed) {
  // Required fields are checked in table order id, tab, allow, and a value of the wrong type
  // counts as missing; an array or null is not an object at all, so the first field, id, is named.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({})", "id is required"},
      {R"({"id":5,"tab":1,"allow":true})", "id is required"},
      {R"({"id":"x","tab":-1,"allow":true})", "tab is required"},
      {R"({"id":"x","tab":"1","allow":true})", "tab is required"},
      {R"({"id":"x","tab":1,"allow":"yes"})", "allow is required"},
      {R"([])", "id is required"},
      {R"(null)", "id is required"},
  };
  for (const auto& [text, want] : cases) {
    auto read = read_arguments<Sample>(arguments_value(text));
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), want) << text;
  }
  auto read = read_arguments<Sample>(arguments_value(R"({"id":"x","tab":3,"allow":true})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->id, "x");
  EXPECT_EQ(read->tab, 3u);
  EXPECT_TRUE(read->allow);
}

TEST(Arguments, GeneratedTypesMarkWhatMayBeLeftOut) {
  TsTypes ts;
  ts.add<Sample>();
  // Fields marked or_default are written as optional with "?", optional<> fields also allow null,
  // the vector becomes string[] and the Count field becomes a plain number.
  EXPECT_EQ(ts.text(),
            "export type Sample = {\n  id: string;\n  tab: number;\n  allow: boolean;\n  flag?: boolean;\n"
            "  title?: string | null;\n  pane?: number | null;\n  files?: string[];\n  limit?: number;\n};\n\n");
}

}  // namespace
}  // namespace qm::proto
