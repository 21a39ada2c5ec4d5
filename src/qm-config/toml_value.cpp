/*
 * Builds TomlValue nodes through factories that each set the kind and one payload field, and looks
 * up and appends table entries. It also writes a tree back out as TOML text. write_toml_document
 * starts write_table at the root. write_table emits each table's plain keys first and then its
 * sub-tables and arrays of tables as sections. write_inline renders all other values, quoting keys
 * and strings and formatting floats so the reader can take them back.
 */
#include "qm-config/toml_value.hpp"

#include "qm-base/message_text.hpp"

#include <charconv>
#include <cmath>
#include <fmt/format.h>

namespace qm::config {

TomlValue TomlValue::string(std::string s) {
  TomlValue v;
  v.kind_ = Kind::string;
  v.text_ = std::move(s);
  return v;
}

TomlValue TomlValue::integer(std::int64_t n) {
  TomlValue v;
  v.kind_ = Kind::integer;
  v.integer_ = n;
  return v;
}

TomlValue TomlValue::floating(double x) {
  TomlValue v;
  v.kind_ = Kind::floating;
  v.float_ = x;
  return v;
}

TomlValue TomlValue::boolean(bool b) {
  TomlValue v;
  v.kind_ = Kind::boolean;
  v.boolean_ = b;
  return v;
}

TomlValue TomlValue::date_time(std::string text) {
  TomlValue v;
  v.kind_ = Kind::date_time;
  v.text_ = std::move(text);
  return v;
}

TomlValue TomlValue::array() { return array(std::vector<TomlValue>{}); }

TomlValue TomlValue::array(std::vector<TomlValue> items) {
  TomlValue v;
  v.kind_ = Kind::array;
  v.items_ = std::move(items);
  return v;
}

// The default constructor already gives a table with no entries.
TomlValue TomlValue::table() { return TomlValue{}; }

// This is a linear scan that returns the first entry whose key matches. append does not reject
// duplicates, so a later entry with the same key is never found.
const TomlValue* TomlValue::find(std::string_view key) const {
  if (kind_ != Kind::table) return nullptr;
  for (const auto& e : entries_)
    if (e.key == key) return &e.value;
  return nullptr;
}

// The const lookup is shared here. Casting its result back is allowed because this object is not
// const.
TomlValue* TomlValue::find(std::string_view key) {
  return const_cast<TomlValue*>(static_cast<const TomlValue*>(this)->find(key));
}

void TomlValue::append(std::string key, TomlValue value) {
  entries_.push_back(TomlEntry{std::move(key), std::move(value)});
}

std::string_view TomlValue::kind_name() const {
  switch (kind_) {
    case Kind::string: return "string";
    case Kind::integer: return "integer";
    case Kind::floating: return "float";
    case Kind::boolean: return "boolean";
    case Kind::date_time: return "datetime";
    case Kind::array: return "array";
    case Kind::table: return "table";
  }
  // This is reached only for a kind value outside the enumerators.
  return "table";
}

namespace {

constexpr std::size_t kMaxNumberChars = 126;

}  // namespace

// A float text with no '.' would read back as a TOML integer, so ".0" is appended. Zero is handled
// first so that the sign of -0.0 survives.
std::string toml_float_text(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
  std::string s = base::plain_float_text(x);
  if (s.find('.') == std::string::npos) s += ".0";
  // The TOML reader refuses a number of more than 126 characters; the plain digits of a value from
  // about 1e124 up, or of a very small one, run longer, so those alone keep their value in exponent form.
  if (s.size() > kMaxNumberChars) {
    // This is well above the longest shortest-form scientific text of a double, which is about 24
    // characters.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    s.assign(buf, r.ptr);
  }
  return s;
}

namespace {

// A key made only of ASCII letters, digits, '_' and '-' can be written bare. An empty key must be
// quoted as "".
bool bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A TOML basic string. Not named `quoted`: where <iomanip> is in sight, std::quoted wins an
// unqualified call with a std::string argument.
std::string toml_quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        else
          out += ch;
    }
  }
  out += '"';
  return out;
}

std::string key_text(std::string_view key) { return bare_key(key) ? std::string(key) : toml_quoted(key); }

// An empty array does not count as an array of tables, so it is written inline as [] instead of
// producing no [[...]] section and disappearing.
bool is_table_array(const TomlValue& v) {
  if (!v.is_array() || v.items().empty()) return false;
  for (const auto& item : v.items())
    if (!item.is_table()) return false;
  return true;
}

// Only when top is set does an array of two or more items span lines, for example [1, 2] becomes
// "[\n    1,\n    2,\n]" with a trailing comma that TOML allows. Nested arrays and values inside
// inline tables stay on one line.
void write_inline(std::string& out, const TomlValue& v, bool top) {
  switch (v.kind()) {
    case TomlValue::Kind::string: out += toml_quoted(v.text()); break;
    case TomlValue::Kind::integer: out += fmt::format("{}", v.as_integer()); break;
    case TomlValue::Kind::floating: out += toml_float_text(v.as_float()); break;
    case TomlValue::Kind::boolean: out += v.as_boolean() ? "true" : "false"; break;
    case TomlValue::Kind::date_time: out += v.text(); break;
    case TomlValue::Kind::array: {
      const auto& items = v.items();
      if (top && items.size() >= 2) {
        out += "[\n";
        for (const auto& item : items) {
          out += "    ";
          write_inline(out, item, false);
          out += ",\n";
        }
        out += "]";
      } else {
        out += "[";
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (i) out += ", ";
          write_inline(out, items[i], false);
        }
        out += "]";
      }
      break;
    }
    // Writes "{ a = 1, b = 2 }" with spaces inside the braces, or "{}" when the table is empty.
    case TomlValue::Kind::table: {
      out += "{";
      for (std::size_t i = 0; i < v.entries().size(); ++i) {
        out += i ? ", " : " ";
        out += key_text(v.entries()[i].key) + " = ";
        write_inline(out, v.entries()[i].value, false);
      }
      out += v.entries().empty() ? "}" : " }";
      break;
    }
  }
}

// Two passes are needed because a key written after a [section] header would belong to that
// section. Every plain key must therefore come before the first header. Arrays that mix tables
// with other values go inline in the first pass.
void write_table(std::string& out, const std::string& path, const TomlValue& table) {
  for (const auto& e : table.entries()) {
    if (e.value.is_table() || is_table_array(e.value)) continue;
    out += key_text(e.key) + " = ";
    write_inline(out, e.value, true);
    out += "\n";
  }
  for (const auto& e : table.entries()) {
    // The section path repeats each parent's key, quoted when needed, for example [a."b c"].
    std::string sub = path.empty() ? key_text(e.key) : path + "." + key_text(e.key);
    if (e.value.is_table()) {
      // A blank line separates sections, but none is added at the very start of the document.
      if (!out.empty()) out += "\n";
      out += "[" + sub + "]\n";
      write_table(out, sub, e.value);
    } else if (is_table_array(e.value)) {
      for (const auto& item : e.value.items()) {
        if (!out.empty()) out += "\n";
        out += "[[" + sub + "]]\n";
        write_table(out, sub, item);
      }
    }
  }
}

}  // namespace

// The root's path is empty, so its sub-tables get headers without a prefix.
std::string write_toml_document(const TomlValue& root) {
  std::string out;
  write_table(out, "", root);
  return out;
}

}  // namespace qm::config
