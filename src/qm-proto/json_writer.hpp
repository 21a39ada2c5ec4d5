#pragma once
// The compact JSON writer: appends to a std::string, no white space between tokens.

#include <cstdint>
#include <string>
#include <string_view>

#include "qm-proto/json_value.hpp"

namespace qm::proto {

// A JSON string with the escapes the peers expect: \" \\ \b \t \n \f \r, \u00xx (lower-case hex)
// for the other characters below U+0020, everything else (including '/', U+007F, non-ASCII) raw.
void append_json_string(std::string& out, std::string_view s);
void append_json_u64(std::string& out, std::uint64_t n);
void append_json_i64(std::string& out, std::int64_t n);
// Shortest text that reads back as the same double and still reads as a float (2.0, 1e16, 1e-7);
// NaN and the infinities are written as null.
void append_json_f64(std::string& out, double d);

void append_json(std::string& out, const Value& v);
std::string to_json(const Value& v);

namespace detail {
// The bytes that cannot stand raw inside a JSON string: the quote, the backslash and the
// control characters. The writer escapes them; the reader stops its fast scan at them.
inline constexpr auto kStringSpecial = [] {
  struct Table {
    bool v[256] = {};
  } t;
  for (int c = 0; c < 0x20; ++c) t.v[c] = true;
  t.v[static_cast<unsigned char>('"')] = true;
  t.v[static_cast<unsigned char>('\\')] = true;
  return t;
}();

}  // namespace detail

}  // namespace qm::proto
