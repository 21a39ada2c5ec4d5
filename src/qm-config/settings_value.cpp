/*
 * Converts parsed TOML values into typed settings values and back. Each reader checks the value's
 * kind and then, for integers, the target type's range, and returns either the value or a
 * ReadError. The list and map readers stop at the first bad element, and the map reader puts the
 * failing key in front of the error's path with ReadError::at. Enumerations are read as a word
 * from a fixed list, given either as a string or as a one-entry table, and the word's position in
 * the list becomes the enum value. Each writer appends one key to the end of a table; the only
 * failure is a u64 above the largest signed 64-bit integer.
 */
#include "qm-config/settings_value.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "qm-base/enum_words.hpp"
#include "qm-base/message_text.hpp"

namespace qm::config {

// Consumes the error, and each level up prepends its own key: an error raised under "b" and passed
// through at("b") and then at("a") ends with the path {"a", "b"}.
ReadError ReadError::at(std::string key) && {
  path.insert(path.begin(), std::move(key));
  return std::move(*this);
}

namespace {

// Used when the kind is right but the number is outside the target range, as opposed to
// invalid_type.
ReadError invalid_value(const TomlValue& v, std::string_view what) {
  return ReadError{fmt::format("invalid value: {}, expected {}", found_text(v), what), {}};
}

[[nodiscard]] ReadResult<std::int64_t> read_integer(const TomlValue& v, std::int64_t lo, std::int64_t hi,
                                                                  std::string_view what) {
  // The kind is checked before the range, so a string or float gets the type error and never the
  // range error; both bounds are inclusive.
  if (v.kind() != TomlValue::Kind::integer) return qm::base::unexpected(invalid_type(v, what));
  std::int64_t n = v.as_integer();
  if (n < lo || n > hi) return qm::base::unexpected(invalid_value(v, what));
  return n;
}

}  // namespace

std::string found_text(const TomlValue& v) {
  switch (v.kind()) {
    case TomlValue::Kind::integer: return base::found::integer(v.as_integer());
    case TomlValue::Kind::floating: return base::found::floating(v.as_float());
    case TomlValue::Kind::boolean: return base::found::boolean(v.as_boolean());
    // Date-times are described as strings, just as read_text accepts them as text.
    case TomlValue::Kind::string:
    case TomlValue::Kind::date_time: return base::found::string(v.text());
    case TomlValue::Kind::array: return std::string(base::found::sequence);
    case TomlValue::Kind::table: return std::string(base::found::map);
  }
  return std::string(base::found::map);
}

ReadError invalid_type(const TomlValue& v, std::string_view what) {
  return ReadError{base::invalid_type_text(found_text(v), what), {}};
}

[[nodiscard]] ReadResult<std::string> read_text(const TomlValue& v) {
  // A date-time is returned as its text, so string settings accept one without error.
  if (v.kind() == TomlValue::Kind::string || v.kind() == TomlValue::Kind::date_time) return v.text();
  return qm::base::unexpected(invalid_type(v, "a string"));
}

[[nodiscard]] ReadResult<bool> read_bool(const TomlValue& v) {
  if (v.kind() == TomlValue::Kind::boolean) return v.as_boolean();
  return qm::base::unexpected(invalid_type(v, "a boolean"));
}

namespace {

template <class T>
[[nodiscard]] ReadResult<T> read_int_as(const TomlValue& v, std::string_view what) {
  // The bounds come from T: 0..65535 for u16 and -2147483648..2147483647 for i32. The upper bound
  // is capped at the int64 maximum because the u64 maximum does not fit in it. So for u64 any
  // non-negative integer passes, and a negative one gets invalid_value.
  auto n = read_integer(v, std::numeric_limits<T>::min(),
                        static_cast<std::int64_t>(std::min<std::uint64_t>(
                            std::numeric_limits<T>::max(), std::numeric_limits<std::int64_t>::max())),
                        what);
  if (!n) return qm::base::unexpected(std::move(n).error());
  return static_cast<T>(*n);
}

}  // namespace

// The string passed in only names the type in error text; read_usize differs from read_u64 in
// nothing else.
[[nodiscard]] ReadResult<std::uint16_t> read_u16(const TomlValue& v) { return read_int_as<std::uint16_t>(v, "u16"); }
[[nodiscard]] ReadResult<std::uint32_t> read_u32(const TomlValue& v) { return read_int_as<std::uint32_t>(v, "u32"); }
[[nodiscard]] ReadResult<std::uint64_t> read_u64(const TomlValue& v) { return read_int_as<std::uint64_t>(v, "u64"); }
[[nodiscard]] ReadResult<std::uint64_t> read_usize(const TomlValue& v) {
  return read_int_as<std::uint64_t>(v, "usize");
}
[[nodiscard]] ReadResult<std::int32_t> read_i32(const TomlValue& v) { return read_int_as<std::int32_t>(v, "i32"); }

namespace {

// Nearest 32-bit float; values beyond its range become infinities rather than undefined behaviour.
float narrow_to_f32(double d) {
  // Halfway between the largest float and the next power of two: from here on, rounding gives inf.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  // Example: 1e39 is above this bound, so it becomes +inf; the negative check mirrors this one.
  if (d >= kOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

}  // namespace

[[nodiscard]] ReadResult<float> read_f32(const TomlValue& v) {
  // Float settings also accept integers, and large ones round: 16777217 reads as 16777216.
  if (v.kind() == TomlValue::Kind::floating) return narrow_to_f32(v.as_float());
  if (v.kind() == TomlValue::Kind::integer) return static_cast<float>(v.as_integer());
  return qm::base::unexpected(invalid_type(v, "f32"));
}

[[nodiscard]] ReadResult<double> read_f64(const TomlValue& v) {
  if (v.kind() == TomlValue::Kind::floating) return v.as_float();
  if (v.kind() == TomlValue::Kind::integer) return static_cast<double>(v.as_integer());
  return qm::base::unexpected(invalid_type(v, "f64"));
}

[[nodiscard]] ReadResult<std::vector<std::string>> read_text_list(const TomlValue& v) {
  // The first non-text item ends the read with that item's own error; unlike the map reader, no
  // position is added to the path.
  if (!v.is_array()) return qm::base::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : v.items()) {
    auto t = read_text(item);
    if (!t) return qm::base::unexpected(std::move(t).error());
    out.push_back(std::move(*t));
  }
  return out;
}

[[nodiscard]] ReadResult<std::map<std::string, std::string>> read_text_map(const TomlValue& v) {
  if (!v.is_table()) return qm::base::unexpected(invalid_type(v, "a map"));
  std::map<std::string, std::string> out;
  // Keys land in std::map order, not document order; if the entries repeat a key, the last value
  // wins.
  for (const auto& e : v.entries()) {
    auto t = read_text(e.value);
    // The failing entry's key is put in front of the path, so the error records which entry was
    // wrong.
    if (!t) return qm::base::unexpected(std::move(t).error().at(e.key));
    out[e.key] = std::move(*t);
  }
  return out;
}

ReadError unknown_variant(std::string_view text, std::span<const std::string_view> words) {
  return ReadError{base::unknown_variant(text, words), {}};
}

[[nodiscard]] ReadResult<std::size_t> enum_index_from_word(std::string_view text,
                                                           std::span<const std::string_view> words) {
  // Returns the position in words; read_enum casts it straight to the enum, so the list order must
  // match the enumerator values.
  if (auto i = base::word_index(text, words)) return *i;
  return qm::base::unexpected(unknown_variant(text, words));
}

[[nodiscard]] ReadResult<std::size_t> read_enum_index(const TomlValue& v, std::span<const std::string_view> words) {
  // Only a plain string is taken as a word here; a date-time, which read_text would accept, falls
  // to the type error below.
  if (v.kind() == TomlValue::Kind::string) return enum_index_from_word(v.text(), words);
  if (!v.is_table()) return qm::base::unexpected(ReadError{"invalid type: unit variant, expected string only", {}});

  const auto& entries = v.entries();
  // A table must hold exactly one entry; zero entries and several entries get different messages.
  if (entries.empty()) return qm::base::unexpected(ReadError{"wanted exactly 1 element, found 0 elements", {}});
  if (entries.size() > 1) return qm::base::unexpected(ReadError{"wanted exactly 1 element, more than 1 element", {}});
  // The word is checked before the entry's value, so an unknown word is reported even when the
  // value is also malformed.
  auto index = enum_index_from_word(entries[0].key, words);
  if (!index) return index;
  const TomlValue& unit = entries[0].value;
  // The accepted forms are { word = {} } and { word = [] }; a non-empty table or array, or any
  // scalar, is rejected.
  if (unit.is_table()) {
    if (!unit.entries().empty()) return qm::base::unexpected(ReadError{"expected empty table", {}});
  } else if (unit.is_array()) {
    if (!unit.items().empty()) return qm::base::unexpected(ReadError{"expected empty array", {}});
  } else {
    return qm::base::unexpected(ReadError{fmt::format("expected table, found {}", unit.kind_name()), {}});
  }
  return index;
}

[[nodiscard]] qm::base::Result<void> write_setting_field(TomlValue& table, std::string_view key,
                                                         const std::string& value) {
  // Always succeeds. The key goes after any existing entries, so the order of calls is the order
  // of the file.
  table.append(std::string(key), TomlValue::string(value));
  return {};
}

[[nodiscard]] qm::base::Result<void> write_setting_field(TomlValue& table, std::string_view key, bool value) {
  table.append(std::string(key), TomlValue::boolean(value));
  return {};
}

[[nodiscard]] qm::base::Result<void> write_setting_field(TomlValue& table, std::string_view key, std::uint16_t value) {
  table.append(std::string(key), TomlValue::integer(value));
  return {};
}

[[nodiscard]] qm::base::Result<void> write_setting_field(TomlValue& table, std::string_view key, std::uint32_t value) {
  table.append(std::string(key), TomlValue::integer(value));
  return {};
}

// Example: 2^63 fails and leaves the table unchanged, while 2^63 - 1 is written. The u16 and u32
// writers need no such check because those values always fit.
[[nodiscard]] qm::base::Result<void> write_setting_field(TomlValue& table, std::string_view key, std::uint64_t value) {
  // TOML integers are signed 64-bit.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return qm::base::unexpected(std::string("out-of-range value for u64 type"));
  table.append(std::string(key), TomlValue::integer(static_cast<std::int64_t>(value)));
  return {};
}

[[nodiscard]] qm::base::Result<void> write_setting_field(TomlValue& table, std::string_view key, Usize value) {
  // Same limit and same error as the u64 writer.
  return write_setting_field(table, key, value.value);
}

[[nodiscard]] qm::base::Result<void> write_setting_field(TomlValue& table, std::string_view key, std::int32_t value) {
  table.append(std::string(key), TomlValue::integer(value));
  return {};
}

[[nodiscard]] qm::base::Result<void> write_setting_field(TomlValue& table, std::string_view key, float value) {
  // Widening float to double is exact, so the written number is the float's own value.
  table.append(std::string(key), TomlValue::floating(static_cast<double>(value)));
  return {};
}

[[nodiscard]] qm::base::Result<void> write_setting_field(TomlValue& table, std::string_view key, double value) {
  table.append(std::string(key), TomlValue::floating(value));
  return {};
}

[[nodiscard]] qm::base::Result<void> write_setting_field(TomlValue& table, std::string_view key,
                                                         const std::optional<std::string>& value) {
  // An absent value leaves the key out entirely rather than writing an empty entry.
  if (value) return write_setting_field(table, key, *value);
  return {};
}

[[nodiscard]] qm::base::Result<void> write_setting_field(TomlValue& table, std::string_view key,
                                                         const std::optional<std::int32_t>& value) {
  if (value) return write_setting_field(table, key, *value);
  return {};
}

[[nodiscard]] qm::base::Result<void> write_setting_field(TomlValue& table, std::string_view key,
                                                         const std::vector<std::string>& value) {
  std::vector<TomlValue> items;
  items.reserve(value.size());
  for (const auto& s : value) items.push_back(TomlValue::string(s));
  // Items keep the vector's order, and an empty vector writes an empty array.
  table.append(std::string(key), TomlValue::array(std::move(items)));
  return {};
}

[[nodiscard]] qm::base::Result<void> write_setting_field(TomlValue& table, std::string_view key,
                                                         const std::map<std::string, std::string>& value) {
  TomlValue sub = TomlValue::table();
  for (const auto& [k, v] : value) sub.append(k, TomlValue::string(v));  // std::map: ascending byte order
  table.append(std::string(key), std::move(sub));
  return {};
}

// The record is taken by value and moved in, so the caller's converted record is consumed.
[[nodiscard]] qm::base::Result<void> write_setting_field(TomlValue& table, std::string_view key, TomlValue record) {
  table.append(std::string(key), std::move(record));
  return {};
}

}  // namespace qm::config
