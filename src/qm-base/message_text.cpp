#include "qm-base/message_text.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace qm::base {

std::string quote_for_message(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      // C1 control characters (U+0080 to U+009F) are not printable either.
      out += fmt::format("\\u{{{:x}}}", next);
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out += '"';
  return out;
}

int shortest_digits(double d, char* digits, int& point) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  const char* p = buf;
  int n = 0;
  while (p != r.ptr && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  int exp10 = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp10);
  point = exp10 + 1;
  return n;
}

namespace {

// Scientific notation without a precision gives the shortest digits that read back (for the
// value's own type); fixed notation would give the exact value's digits for large numbers.
template <class F>
std::string plain(F x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
  const int point = exponent + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

std::string plain_float_text(double x) { return plain(x); }
std::string plain_float_text(float x) { return plain(x); }

namespace found {

std::string integer(std::int64_t n) { return fmt::format("integer `{}`", n); }
std::string integer(std::uint64_t n) { return fmt::format("integer `{}`", n); }
std::string floating(double x) {
  std::string s = plain_float_text(x);
  if (std::isfinite(x) && s.find('.') == std::string::npos) s += ".0";
  return fmt::format("floating point `{}`", s);
}
std::string boolean(bool b) { return b ? "boolean `true`" : "boolean `false`"; }
std::string string(std::string_view s) { return "string " + quote_for_message(s); }

}  // namespace found

std::string invalid_type_text(std::string_view found, std::string_view what) {
  return fmt::format("invalid type: {}, expected {}", found, what);
}

}  // namespace qm::base
