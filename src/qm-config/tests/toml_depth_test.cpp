/*
 * Checks that TOML documents whose dotted keys, table headers, arrays or inline tables nest past
 * the depth limit are refused with one fixed message before parsing. It also checks that dots
 * inside strings, quoted keys, floats and dates are not counted as key parts. A tree that stays
 * within the limit must convert with its arrays in document order. The settings loader must report
 * the refusal as a TOML error that names the file.
 */
#include <string>

#include <gtest/gtest.h>

#include "qm-config/settings_file.hpp"
#include "qm-config/toml_value.hpp"
#include "test_support.hpp"

namespace qm::config {
namespace {

// Builds a dotted key of n parts, for example parts(3) is "a.a.a", so parts(30000) is about 60 KB
// of text.
std::string parts(std::size_t n) {
  std::string key = "a";
  for (std::size_t i = 1; i < n; ++i) key += ".a";
  return key;
}

TEST(TomlDepth, DeepKeysAndTablesAreRefusedBeforeParsing) {
  // Every refused case must produce exactly this text. Case four counts 40 header parts plus 30
  // key parts, which is 70. Case six counts 1 for x, 1 for the brace and 70 key parts, which is
  // 72. Case seven reaches only 60 and is accepted.
  const std::string refused = "keys and tables nest deeper than 64 levels";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {parts(30000) + " = 1\n", false},                      // 60 KB dotted key
      {"[" + parts(30000) + "]\n", false},                   // table header
      {"[[" + parts(30000) + "]]\n", false},                 // array of tables
      {"[" + parts(40) + "]\n" + parts(30) + " = 1\n", false},  // header and key together
      {"x = " + std::string(30000, '[') + std::string(30000, ']') + "\n", false},
      {"x = {" + parts(70) + " = 1}\n", false},
      {"[" + parts(30) + "]\n" + parts(30) + " = 1\n", true},
      // Dots in strings, quoted keys, floats and dates are no parts.
      {"a = \"" + parts(500) + "\"\n\"" + parts(500) + "\" = 1.5\nd = 1979-05-27T07:32:00.5\n", true},
      {"m = '''\n" + parts(500) + "\n'''\nn = \"\"\"x\\\"\"\"\"\n", true},
  };
  for (const auto& c : cases) {
    auto r = parse_toml(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text.substr(0, 60);
    // The error text is read only when the case really failed, so error() is never called on a
    // parsed value.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error(), refused);
    }
  }
}

// The header goes 55 levels deep, and b's inner array and inline table go a few levels deeper, all
// under the limit of 64. Parsed tables hold their keys in ascending byte order, so "b" is entry 0
// even though z comes first in the text.
TEST(TomlDepth, NestedValuesConvertInDocumentOrder) {
  auto r = parse_toml("[" + parts(55) + "]\nz = 1\nb = [[1, 2], {k = [3]}]\n");
  ASSERT_TRUE(r) << r.error();
  const TomlValue* v = &*r;
  for (int i = 0; i < 55; ++i) {
    v = v->find("a");
    ASSERT_NE(v, nullptr);
  }
  ASSERT_EQ(v->entries().size(), 2u);
  EXPECT_EQ(v->entries()[0].key, "b");
  const TomlValue& b = v->entries()[0].value;
  ASSERT_EQ(b.items().size(), 2u);
  EXPECT_EQ(b.items()[0].items()[1].as_integer(), 2);
  EXPECT_EQ(b.items()[1].find("k")->items()[0].as_integer(), 3);
  EXPECT_EQ(v->find("z")->as_integer(), 1);
}

// The loader puts the file path and "is not valid TOML: " in front of the parser's refusal text.
TEST(TomlDepth, SettingsFileWithADeepKeyIsATomlError) {
  qm::testing::TempDir t;
  std::string file = t / "settings.toml";
  qm::testing::write_file(file, "version = 1\n" + parts(30000) + " = 1\n", 0600);
  auto loaded = load_settings(file);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, SettingsError::Kind::toml);
  EXPECT_EQ(loaded.error().text(), file + " is not valid TOML: keys and tables nest deeper than 64 levels");
}

}  // namespace
}  // namespace qm::config
