/*
 * Writes Value trees as compact JSON text into a caller's string. append_value walks the tree
 * recursively and hands scalars to the append_json_* functions, which can also be used alone.
 * Strings escape only the bytes kStringSpecial marks, and floats are written from shortest
 * round-trip digits in a form that reads back as a float.
 */
#include "qm-proto/json_writer.hpp"

#include "qm-base/message_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace qm::proto {

namespace {

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\"", 2); return;
    case '\\': out.append("\\\\", 2); return;
    case '\b': out.append("\\b", 2); return;
    case '\t': out.append("\\t", 2); return;
    case '\n': out.append("\\n", 2); return;
    case '\f': out.append("\\f", 2); return;
    case '\r': out.append("\\r", 2); return;
    default: {
      static constexpr char hex[] = "0123456789abcdef";
      char buf[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      out.append(buf, 6);
    }
  }
}

void append_value(std::string& out, const Value& v);

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  // run marks the start of the unescaped bytes, which are copied in one append when an escape or
  // the end is reached.
  const char* run = p;
  while (p != end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (detail::kStringSpecial.v[c]) {
      out.append(run, static_cast<std::size_t>(p - run));
      append_escape(out, c);
      run = ++p;
    } else {
      ++p;
    }
  }
  out.append(run, static_cast<std::size_t>(p - run));
  out.push_back('"');
}

void append_json_u64(std::string& out, std::uint64_t n) {
  // 24 bytes hold any 64-bit integer, with its sign.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void append_json_i64(std::string& out, std::int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void append_json_f64(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // The sign goes first, so -0.0 is written as -0.0.
  if (std::signbit(d)) out.push_back('-');
  if (d == 0) {
    out += "0.0";
    return;
  }
  char digits[24];
  int kk = 0;
  // By the branches below, the value is 0.digits times 10^kk: kk says where the decimal point
  // falls among the n digits.
  int n = base::shortest_digits(d, digits, kk);
  auto put = [&](const char* p, int len) { out.append(p, static_cast<std::size_t>(len)); };
  // Plain notation is used up to 16 integer digits. For example, 1e15 (digits 1, kk 16) is written
  // as 1000000000000000.0, while 1e16 (kk 17) goes to the exponent form.
  if (kk >= n && kk <= 16) {
    // 1234e7 -> 12340000000.0
    put(digits, n);
    out.append(static_cast<std::size_t>(kk - n), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // 1234e-2 -> 12.34
    put(digits, kk);
    out.push_back('.');
    put(digits + kk, n - kk);
  } else if (kk > -5 && kk <= 0) {
    // 1234e-6 -> 0.001234
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    put(digits, n);
  } else {
    // 1e30, 1.234e33, 1e-7
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      put(digits + 1, n - 1);
    }
    out.push_back('e');
    // The exponent is kk - 1 because one digit stands before the point; for example, 1e-7 has kk =
    // -6.
    append_json_i64(out, kk - 1);
  }
}

namespace {

// Recursion goes as deep as the value nests.
void append_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null: out += "null"; break;
    case Value::Kind::boolean: out += v.as_bool() ? "true" : "false"; break;
    case Value::Kind::u64: append_json_u64(out, v.as_u64()); break;
    case Value::Kind::i64: append_json_i64(out, v.as_i64()); break;
    case Value::Kind::f64: append_json_f64(out, v.as_f64()); break;
    case Value::Kind::string: append_json_string(out, v.as_string()); break;
    case Value::Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, e);
      }
      out.push_back(']');
      break;
    }
    case Value::Kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, val] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, key);
        out.push_back(':');
        append_value(out, val);
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

void append_json(std::string& out, const Value& v) { append_value(out, v); }

std::string to_json(const Value& v) {
  std::string out;
  append_value(out, v);
  return out;
}

}  // namespace qm::proto
