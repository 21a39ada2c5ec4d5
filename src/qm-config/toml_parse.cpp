// The one place that includes the TOML library: it turns a parsed document into a TomlValue tree.

#include <toml++/toml.h>

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "qm-config/toml_value.hpp"

namespace qm::config {

namespace {

std::string time_text(const toml::time& t) {
  std::string s = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
  if (t.nanosecond != 0) {
    std::string frac = fmt::format("{:09}", t.nanosecond);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  return s;
}

std::string date_text(const toml::date& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

std::string date_time_text(const toml::date_time& dt) {
  std::string s = date_text(dt.date) + "T" + time_text(dt.time);
  if (dt.offset) {
    int m = dt.offset->minutes;
    if (m == 0) {
      s += "Z";
    } else {
      char sign = m < 0 ? '-' : '+';
      if (m < 0) m = -m;
      s += fmt::format("{}{:02}:{:02}", sign, m / 60, m % 60);
    }
  }
  return s;
}

// A scalar node's value; tables and arrays are filled by convert().
TomlValue scalar(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return TomlValue::string(std::string(node.as_string()->get()));
    case toml::node_type::integer: return TomlValue::integer(node.as_integer()->get());
    case toml::node_type::floating_point: return TomlValue::floating(node.as_floating_point()->get());
    case toml::node_type::boolean: return TomlValue::boolean(node.as_boolean()->get());
    case toml::node_type::date: return TomlValue::date_time(date_text(node.as_date()->get()));
    case toml::node_type::time: return TomlValue::date_time(time_text(node.as_time()->get()));
    case toml::node_type::date_time: return TomlValue::date_time(date_time_text(node.as_date_time()->get()));
    case toml::node_type::array: return TomlValue::array();
    case toml::node_type::table:
    case toml::node_type::none: break;
  }
  return TomlValue::table();
}

// The whole tree without recursion: each table's or array's children are appended in full first
// (so the addresses of the new values stay put), then visited from an explicit stack.
TomlValue convert(const toml::table& root) {
  TomlValue out = TomlValue::table();
  std::vector<std::pair<const toml::node*, TomlValue*>> pending{{&root, &out}};
  while (!pending.empty()) {
    auto [node, target] = pending.back();
    pending.pop_back();
    std::size_t first = pending.size();
    if (const toml::table* t = node->as_table()) {
      // The library's tables iterate in ascending byte order of their keys.
      for (const auto& [key, value] : *t) target->append(std::string(key.str()), scalar(value));
      std::size_t i = 0;
      for (const auto& [key, value] : *t) {
        if (value.is_table() || value.is_array()) pending.emplace_back(&value, &target->entries()[i].value);
        ++i;
      }
    } else if (const toml::array* a = node->as_array()) {
      auto& items = target->items();
      items.reserve(a->size());
      for (const auto& item : *a) items.push_back(scalar(item));
      for (std::size_t i = 0; i < a->size(); ++i)
        if ((*a)[i].is_table() || (*a)[i].is_array()) pending.emplace_back(&(*a)[i], &items[i]);
    }
    // Visit this node's children in document order.
    std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
  }
  return out;
}

// How deep keys and tables nest in a document, counted before the parser sees it: a dotted key
// or table header of thousands of parts would take the parser (which descends once per part)
// down the stack. Every part of a header or key, every inline table and every array counts one
// level. Only the structure is followed; a text the parser refuses anyway may count wrongly.
class DepthScan {
 public:
  explicit DepthScan(std::string_view text) : s_(text) {}

  std::size_t deepest() {
    while (i_ < s_.size()) line();
    return deepest_;
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[i_]; }
  void skip_blank() {
    while (!at_end() && (peek() == ' ' || peek() == '\t')) ++i_;
  }
  void skip_comment() {
    while (!at_end() && peek() != '\n') ++i_;
  }
  void note(std::size_t depth) { deepest_ = std::max(deepest_, depth); }

  // A quoted string at i_ (opening quote there), single- or multi-line.
  void skip_string() {
    char q = peek();
    bool triple = s_.substr(i_, 3) == std::string(3, q);
    i_ += triple ? 3 : 1;
    while (!at_end()) {
      char c = s_[i_];
      if (c == '\\' && q == '"') {
        i_ += 2;
        continue;
      }
      if (!triple && c == '\n') return;
      if (c == q && (!triple || s_.substr(i_, 3) == std::string(3, q))) {
        i_ += triple ? 3 : 1;
        // A multi-line string may end with up to two more quotes of its kind.
        while (triple && peek() == q) ++i_;
        return;
      }
      ++i_;
    }
  }

  // The parts of a key up to (not including) `stop` characters.
  std::size_t key_parts(std::string_view stops) {
    std::size_t parts = 1;
    while (!at_end() && stops.find(peek()) == std::string_view::npos && peek() != '\n') {
      char c = peek();
      if (c == '"' || c == '\'') {
        skip_string();
      } else {
        if (c == '.') ++parts;
        ++i_;
      }
    }
    return parts;
  }

  void line() {
    skip_blank();
    if (at_end()) return;
    char c = peek();
    if (c == '\n' || c == '\r') {
      ++i_;
      return;
    }
    if (c == '#') return skip_comment();
    if (c == '[') {
      ++i_;
      if (peek() == '[') ++i_;
      table_depth_ = key_parts("]");
      note(table_depth_);
      return skip_comment();
    }
    std::size_t depth = table_depth_ + key_parts("=");
    note(depth);
    if (peek() == '=') ++i_;
    value(depth);
  }

  // A value, with the inline tables and arrays in it, up to the end of its (last) line.
  void value(std::size_t depth) {
    std::vector<std::pair<char, std::size_t>> open;  // '{' or '[' and the depth inside it
    bool want_key = false;
    while (!at_end()) {
      skip_blank();
      if (at_end()) return;
      char c = peek();
      std::size_t here = open.empty() ? depth : open.back().second;
      if (want_key && c != '}' && c != '\n' && c != '#') {
        std::size_t key_depth = here + key_parts("=}");
        note(key_depth);
        if (peek() == '=') ++i_;
        want_key = false;
        // The value of this key nests below it.
        open.emplace_back('=', key_depth);
        continue;
      }
      switch (c) {
        case '"':
        case '\'': skip_string(); break;
        case '#': skip_comment(); break;
        case '\n':
          ++i_;
          if (open.empty()) return;
          break;
        case '{':
          ++i_;
          note(here + 1);
          open.emplace_back('{', here + 1);
          want_key = true;
          break;
        case '[':
          ++i_;
          note(here + 1);
          open.emplace_back('[', here + 1);
          break;
        case ',':
          ++i_;
          while (!open.empty() && open.back().first == '=') open.pop_back();
          want_key = !open.empty() && open.back().first == '{';
          break;
        case '}':
        case ']':
          ++i_;
          while (!open.empty() && open.back().first == '=') open.pop_back();
          if (!open.empty()) open.pop_back();
          while (!open.empty() && open.back().first == '=') open.pop_back();
          break;
        default: ++i_;
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t table_depth_ = 0;
  std::size_t deepest_ = 0;
};

// A table given twice is what pasting a settings block under a file that already has that table
// gives: the reader's words name the table, this says what to do instead.
std::string with_table_fix(std::string message) {
  constexpr std::string_view kTwice = "cannot redefine existing table '";
  const auto at = message.find(kTwice);
  if (at == std::string::npos || !message.ends_with('\'')) return message;
  const std::size_t from = at + kTwice.size();
  const std::string table = message.substr(from, message.size() - from - 1);
  return fmt::format("{}: the file already has a [{}] table; set these keys in that table instead of adding a "
                     "second [{}]",
                     message, table, table);
}

}  // namespace

[[nodiscard]] qm::base::Result<TomlValue> parse_toml(std::string_view text) {
  if (DepthScan(text).deepest() > kMaxTomlDepth)
    return qm::base::unexpected(fmt::format("keys and tables nest deeper than {} levels", kMaxTomlDepth));
  try {
    toml::table root = toml::parse(text);
    return convert(root);
  } catch (const toml::parse_error& e) {
    return qm::base::unexpected(with_table_fix(std::string(e.description())));
  }
}

}  // namespace qm::config
