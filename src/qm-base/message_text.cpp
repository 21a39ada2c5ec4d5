/*
 * Formats what the JSON and TOML readers found, for their error messages: strings quoted with
 * escapes, floats as plain shortest digits, and the "invalid type" text built from those pieces.
 * Both float helpers take the standard library's scientific form and split it into its digits and
 * the position of the decimal point.
 */
#include "qm-base/message_text.hpp"

#include "qm-base/utf8.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace qm::base {

std::string quote_for_message(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto d = decode_next(s, i);
    char32_t c = d.ch;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (is_control(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else if (!d.valid) {
          append_utf8(out, c);  // ill-formed bytes show as U+FFFD
        } else {
          out.append(s.substr(i, d.len));
        }
    }
    i += d.len;
  }
  out += '"';
  return out;
}

// Example: 1234.5 formats as "1.2345e+03"; the digits 12345 are copied without the point, the
// exponent 3 is read past its '+', and point becomes 4, giving 0.12345 x 10^4.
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
  // The '+' is skipped because from_chars accepts no plus sign; a '-' is read as part of the
  // number.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp10);
  point = exp10 + 1;
  return n;
}

namespace {

// Scientific notation without a precision gives the shortest digits that read back (for the
// value's own type); fixed notation would give the exact value's digits for large numbers.
template <class F>
std::string plain(F x) {
  // Non-finite values are named outright, so the split below only ever sees a mantissa and an
  // exponent; a negative NaN also reads "NaN".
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
  // The three layouts for the digits 125: point -1 gives 0.0125, point 5 gives 12500, and point 1
  // gives 1.25.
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
  // A whole finite value such as 2 gets ".0" so that it reads as a float; NaN and the infinities
  // stay bare.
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
