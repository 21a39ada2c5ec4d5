#include "qm-config/settings_value.hpp"

#include <charconv>
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace qm::config {

ReadError ReadError::at(std::string key) && {
  path.insert(path.begin(), std::move(key));
  return std::move(*this);
}

namespace {

// A string as errors show it: in double quotes, with quotes, backslashes and control characters
// escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
          // C1 control characters (U+0080 to U+009F).
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(s[i + 1])));
          ++i;
        } else {
          out += s[i];
        }
    }
  }
  out += '"';
  return out;
}

template <class F>
std::string display(F x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  return plain_decimal(x);
}

ReadError invalid_value(const TomlValue& v, std::string_view what) {
  return ReadError{fmt::format("invalid value: {}, expected {}", found_text(v), what), {}};
}

ReadResult<std::int64_t> read_integer(const TomlValue& v, std::int64_t lo, std::int64_t hi, std::string_view what) {
  if (v.kind() != TomlValue::Kind::Integer) return std::unexpected(invalid_type(v, what));
  std::int64_t n = v.as_integer();
  if (n < lo || n > hi) return std::unexpected(invalid_value(v, what));
  return n;
}

}  // namespace

std::string display_float(double x) { return display(x); }
std::string display_float(float x) { return display(x); }

std::string found_text(const TomlValue& v) {
  switch (v.kind()) {
    case TomlValue::Kind::Integer: return fmt::format("integer `{}`", v.as_integer());
    case TomlValue::Kind::Float: {
      std::string s = display_float(v.as_float());
      if (std::isfinite(v.as_float()) && s.find('.') == std::string::npos) s += ".0";
      return fmt::format("floating point `{}`", s);
    }
    case TomlValue::Kind::Boolean: return fmt::format("boolean `{}`", v.as_boolean());
    case TomlValue::Kind::String:
    case TomlValue::Kind::DateTime: return "string " + debug_quoted(v.text());
    case TomlValue::Kind::Array: return "sequence";
    case TomlValue::Kind::Table: return "map";
  }
  return "map";
}

ReadError invalid_type(const TomlValue& v, std::string_view what) {
  return ReadError{fmt::format("invalid type: {}, expected {}", found_text(v), what), {}};
}

ReadResult<std::string> read_text(const TomlValue& v) {
  if (v.kind() == TomlValue::Kind::String || v.kind() == TomlValue::Kind::DateTime) return v.text();
  return std::unexpected(invalid_type(v, "a string"));
}

ReadResult<bool> read_bool(const TomlValue& v) {
  if (v.kind() == TomlValue::Kind::Boolean) return v.as_boolean();
  return std::unexpected(invalid_type(v, "a boolean"));
}

namespace {

template <class T>
ReadResult<T> read_int_as(const TomlValue& v, std::string_view what) {
  auto n = read_integer(v, std::numeric_limits<T>::min(),
                        static_cast<std::int64_t>(std::min<std::uint64_t>(
                            std::numeric_limits<T>::max(), std::numeric_limits<std::int64_t>::max())),
                        what);
  if (!n) return std::unexpected(std::move(n).error());
  return static_cast<T>(*n);
}

}  // namespace

ReadResult<std::uint16_t> read_u16(const TomlValue& v) { return read_int_as<std::uint16_t>(v, "u16"); }
ReadResult<std::uint32_t> read_u32(const TomlValue& v) { return read_int_as<std::uint32_t>(v, "u32"); }
ReadResult<std::uint64_t> read_u64(const TomlValue& v) { return read_int_as<std::uint64_t>(v, "u64"); }
ReadResult<std::uint64_t> read_usize(const TomlValue& v) { return read_int_as<std::uint64_t>(v, "usize"); }
ReadResult<std::int32_t> read_i32(const TomlValue& v) { return read_int_as<std::int32_t>(v, "i32"); }

namespace {

// Nearest 32-bit float; values beyond its range become infinities rather than undefined behaviour.
float narrow_to_f32(double d) {
  // Halfway between the largest float and the next power of two: from here on, rounding gives inf.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  if (d >= kOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

}  // namespace

ReadResult<float> read_f32(const TomlValue& v) {
  if (v.kind() == TomlValue::Kind::Float) return narrow_to_f32(v.as_float());
  if (v.kind() == TomlValue::Kind::Integer) return static_cast<float>(v.as_integer());
  return std::unexpected(invalid_type(v, "f32"));
}

ReadResult<double> read_f64(const TomlValue& v) {
  if (v.kind() == TomlValue::Kind::Float) return v.as_float();
  if (v.kind() == TomlValue::Kind::Integer) return static_cast<double>(v.as_integer());
  return std::unexpected(invalid_type(v, "f64"));
}

ReadResult<std::vector<std::string>> read_text_list(const TomlValue& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : v.items()) {
    auto t = read_text(item);
    if (!t) return std::unexpected(std::move(t).error());
    out.push_back(std::move(*t));
  }
  return out;
}

ReadResult<std::map<std::string, std::string>> read_text_map(const TomlValue& v) {
  if (!v.is_table()) return std::unexpected(invalid_type(v, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& e : v.entries()) {
    auto t = read_text(e.value);
    if (!t) return std::unexpected(std::move(t).error().at(e.key));
    out[e.key] = std::move(*t);
  }
  return out;
}

ReadError unknown_variant(std::string_view text, std::span<const std::string_view> words) {
  std::string list;
  if (words.size() == 2) {
    list = fmt::format("`{}` or `{}`", words[0], words[1]);
  } else {
    list = "one of ";
    for (std::size_t i = 0; i < words.size(); ++i) list += fmt::format("{}`{}`", i ? ", " : "", words[i]);
  }
  return ReadError{fmt::format("unknown variant `{}`, expected {}", text, list), {}};
}

ReadResult<std::size_t> enum_index_from_word(std::string_view text, std::span<const std::string_view> words) {
  for (std::size_t i = 0; i < words.size(); ++i)
    if (words[i] == text) return i;
  return std::unexpected(unknown_variant(text, words));
}

ReadResult<std::size_t> read_enum_index(const TomlValue& v, std::span<const std::string_view> words) {
  if (v.kind() == TomlValue::Kind::String) return enum_index_from_word(v.text(), words);
  if (!v.is_table()) return std::unexpected(ReadError{"invalid type: unit variant, expected string only", {}});

  const auto& entries = v.entries();
  if (entries.empty()) return std::unexpected(ReadError{"wanted exactly 1 element, found 0 elements", {}});
  if (entries.size() > 1) return std::unexpected(ReadError{"wanted exactly 1 element, more than 1 element", {}});
  auto index = enum_index_from_word(entries[0].key, words);
  if (!index) return index;
  const TomlValue& unit = entries[0].value;
  if (unit.is_table()) {
    if (!unit.entries().empty()) return std::unexpected(ReadError{"expected empty table", {}});
  } else if (unit.is_array()) {
    if (!unit.items().empty()) return std::unexpected(ReadError{"expected empty array", {}});
  } else {
    return std::unexpected(ReadError{fmt::format("expected table, found {}", unit.kind_name()), {}});
  }
  return index;
}

WriteResult write_setting_field(TomlValue& table, std::string_view key, const std::string& value) {
  table.append(std::string(key), TomlValue::string(value));
  return {};
}

WriteResult write_setting_field(TomlValue& table, std::string_view key, bool value) {
  table.append(std::string(key), TomlValue::boolean(value));
  return {};
}

WriteResult write_setting_field(TomlValue& table, std::string_view key, std::uint16_t value) {
  table.append(std::string(key), TomlValue::integer(value));
  return {};
}

WriteResult write_setting_field(TomlValue& table, std::string_view key, std::uint32_t value) {
  table.append(std::string(key), TomlValue::integer(value));
  return {};
}

WriteResult write_setting_field(TomlValue& table, std::string_view key, std::uint64_t value) {
  // TOML integers are signed 64-bit.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(std::string("out-of-range value for u64 type"));
  table.append(std::string(key), TomlValue::integer(static_cast<std::int64_t>(value)));
  return {};
}

WriteResult write_setting_field(TomlValue& table, std::string_view key, Usize value) {
  return write_setting_field(table, key, value.value);
}

WriteResult write_setting_field(TomlValue& table, std::string_view key, std::int32_t value) {
  table.append(std::string(key), TomlValue::integer(value));
  return {};
}

WriteResult write_setting_field(TomlValue& table, std::string_view key, float value) {
  table.append(std::string(key), TomlValue::floating(static_cast<double>(value)));
  return {};
}

WriteResult write_setting_field(TomlValue& table, std::string_view key, double value) {
  table.append(std::string(key), TomlValue::floating(value));
  return {};
}

WriteResult write_setting_field(TomlValue& table, std::string_view key, const std::optional<std::string>& value) {
  if (value) return write_setting_field(table, key, *value);
  return {};
}

WriteResult write_setting_field(TomlValue& table, std::string_view key, const std::optional<std::int32_t>& value) {
  if (value) return write_setting_field(table, key, *value);
  return {};
}

WriteResult write_setting_field(TomlValue& table, std::string_view key, const std::vector<std::string>& value) {
  std::vector<TomlValue> items;
  items.reserve(value.size());
  for (const auto& s : value) items.push_back(TomlValue::string(s));
  table.append(std::string(key), TomlValue::array(std::move(items)));
  return {};
}

WriteResult write_setting_field(TomlValue& table, std::string_view key,
                                const std::map<std::string, std::string>& value) {
  TomlValue sub = TomlValue::table();
  for (const auto& [k, v] : value) sub.append(k, TomlValue::string(v));  // std::map: ascending byte order
  table.append(std::string(key), std::move(sub));
  return {};
}

WriteResult write_setting_field(TomlValue& table, std::string_view key, TomlValue record) {
  table.append(std::string(key), std::move(record));
  return {};
}

}  // namespace qm::config
