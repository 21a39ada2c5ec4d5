#pragma once
// A parsed TOML document as a plain tree. The settings readers and writers work on this tree so that
// only toml_parse.cpp needs the (heavy) TOML library: parsed tables hold their keys in ascending byte
// order, tables built by the writers hold them in the order they were appended.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include "qm-base/result.hpp"

namespace qm::config {

struct TomlEntry;

class TomlValue {
 public:
  enum class Kind : std::uint8_t { string, integer, floating, boolean, date_time, array, table };

  TomlValue();

  static TomlValue string(std::string s);
  static TomlValue integer(std::int64_t n);
  static TomlValue floating(double x);
  static TomlValue boolean(bool b);
  // A date, time or date-time, held as its TOML text.
  static TomlValue date_time(std::string text);
  static TomlValue array();
  static TomlValue array(std::vector<TomlValue> items);
  static TomlValue table();

  Kind kind() const { return kind_; }
  bool is_table() const { return kind_ == Kind::table; }
  bool is_array() const { return kind_ == Kind::array; }

  // String and DateTime: the text.
  const std::string& text() const { return text_; }
  std::int64_t as_integer() const { return integer_; }
  double as_float() const { return float_; }
  bool as_boolean() const { return boolean_; }
  const std::vector<TomlValue>& items() const { return items_; }
  std::vector<TomlValue>& items() { return items_; }
  const std::vector<TomlEntry>& entries() const { return entries_; }
  std::vector<TomlEntry>& entries() { return entries_; }

  // Table look-up by exact key; nullptr when absent or when this is not a table.
  const TomlValue* find(std::string_view key) const;
  TomlValue* find(std::string_view key);
  // Appends key at the end of the table's order.
  void append(std::string key, TomlValue value);

  // "string", "integer", "float", "boolean", "datetime", "array" or "table".
  std::string_view kind_name() const;

 private:
  Kind kind_;
  std::string text_;
  std::int64_t integer_ = 0;
  double float_ = 0;
  bool boolean_ = false;
  std::vector<TomlValue> items_;
  std::vector<TomlEntry> entries_;
};

struct TomlEntry {
  std::string key;
  TomlValue value;
};

// Out of the class: its members need TomlEntry complete.
inline TomlValue::TomlValue() : kind_(Kind::table) {}

// How deep keys, tables, inline tables and arrays may nest in a settings document (far more than
// any setting needs).
inline constexpr std::size_t kMaxTomlDepth = 64;

// Parses a TOML document into its root table. The error is the parser's description alone, with no
// position appended.
[[nodiscard]] qm::base::Result<TomlValue> parse_toml(std::string_view text);

// Writes a root table as a TOML document: each table's plain keys first, in order, then its
// sub-tables as [a.b] sections and arrays of tables as [[a]] sections. Arrays of two or more plain
// items are written one item per line, indented by four spaces.
std::string write_toml_document(const TomlValue& root);

// The float text of a written value: "nan", "inf", "-inf", "0.0", "-0.0", whole numbers with ".0",
// otherwise the shortest decimal that reads back to the same double, without an exponent unless
// the plain text would run past the 126 characters the reader takes (about 1e124 and up, or tiny values).
std::string toml_float_text(double x);

}  // namespace qm::config
