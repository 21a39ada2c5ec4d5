/*
 * Writes a Value as indented JSON text, two spaces per level, with one element or member on each
 * line and ": " after every key. Empty arrays and objects and all scalars go through the compact
 * writer, so they stay on one line.
 */
#include "qm-proto/json_pretty.hpp"

#include "qm-proto/json_writer.hpp"

namespace qm::proto {

namespace {

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

void write_pretty(std::string& out, const Value& v, int depth) {
  // A non-empty container opens its line and indents its children one level deeper: {"a":[1]}
  // comes out as the key "a" at depth 1 and the 1 at depth 2.
  if (v.is_array() && !v.as_array().empty()) {
    const auto& items = v.as_array();
    out += "[\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
      indent(out, depth + 1);
      write_pretty(out, items[i], depth + 1);
      if (i + 1 < items.size()) out.push_back(',');
      out.push_back('\n');
    }
    indent(out, depth);
    out.push_back(']');
  } else if (v.is_object() && !v.as_object().empty()) {
    const auto& members = v.as_object();
    out += "{\n";
    std::size_t i = 0;
    for (const auto& [key, value] : members) {
      indent(out, depth + 1);
      append_json_string(out, key);
      out += ": ";
      write_pretty(out, value, depth + 1);
      if (++i < members.size()) out.push_back(',');
      out.push_back('\n');
    }
    indent(out, depth);
    out.push_back('}');
  } else {
    append_json(out, v);
  }
}

}  // namespace

std::string to_pretty_json(const Value& v) {
  std::string out;
  write_pretty(out, v, 0);
  return out;
}

}  // namespace qm::proto
