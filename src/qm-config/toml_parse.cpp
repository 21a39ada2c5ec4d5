// The one place that includes the TOML library: it turns a parsed document into a TomlValue tree.

#include <toml++/toml.h>

#include <fmt/format.h>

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

TomlValue convert(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: {
      TomlValue t = TomlValue::table();
      // The library's tables iterate in ascending byte order of their keys.
      for (const auto& [key, value] : *node.as_table()) t.append(std::string(key.str()), convert(value));
      return t;
    }
    case toml::node_type::array: {
      std::vector<TomlValue> items;
      for (const auto& item : *node.as_array()) items.push_back(convert(item));
      return TomlValue::array(std::move(items));
    }
    case toml::node_type::string: return TomlValue::string(std::string(node.as_string()->get()));
    case toml::node_type::integer: return TomlValue::integer(node.as_integer()->get());
    case toml::node_type::floating_point: return TomlValue::floating(node.as_floating_point()->get());
    case toml::node_type::boolean: return TomlValue::boolean(node.as_boolean()->get());
    case toml::node_type::date: return TomlValue::date_time(date_text(node.as_date()->get()));
    case toml::node_type::time: return TomlValue::date_time(time_text(node.as_time()->get()));
    case toml::node_type::date_time: return TomlValue::date_time(date_time_text(node.as_date_time()->get()));
    case toml::node_type::none: break;
  }
  return TomlValue::table();
}

}  // namespace

base::expected<TomlValue, std::string> parse_toml(std::string_view text) {
  try {
    toml::table root = toml::parse(text);
    return convert(root);
  } catch (const toml::parse_error& e) {
    return base::unexpected(std::string(e.description()));
  }
}

}  // namespace qm::config
