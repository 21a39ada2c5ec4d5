/*
 * Parses JSON text into Value trees, or walks it to check its form only, and keeps the first error
 * message with its byte offset so that error() can give a line and column. read_any recurses
 * through arrays and objects: enter and leave guard the depth, and values_left_ caps how many
 * values are read. scan_string, escape and hex4 decode strings, and read_number sorts numbers into
 * u64, i64 or f64. next_element, next_key and object_colon are the container steps that read_any
 * uses and that the friend Cursor can also drive. skip_value checks a value without recursion,
 * using a bit stack on the heap. The free functions each run one Reader, and only white space may
 * follow the value.
 */
#include "qm-proto/json_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "qm-base/message_text.hpp"
#include "qm-base/utf8.hpp"
#include "qm-proto/json_writer.hpp"

namespace qm::proto {

namespace {

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Gives the digit's value in either letter case, or -1 for any other byte, which hex4 reports as
// an invalid escape.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The stack of open levels of a skipped value, one bit per level (1 = object), on the heap:
// a skipped value may nest as deep as its text is long.
class LevelBits {
 public:
  void push(bool object) {
    // A word is added only when depth reaches a multiple of 64 that has no word yet, e.g. the push
    // at depth 64 with one word; after pops, later pushes reuse words and overwrite the bit either
    // way.
    if (depth_ % 64 == 0 && depth_ / 64 == words_.size()) words_.push_back(0);
    std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
    if (object)
      words_[depth_ / 64] |= bit;
    else
      words_[depth_ / 64] &= ~bit;
    ++depth_;
  }
  bool empty() const { return depth_ == 0; }
  // Precondition: not empty. Depth 65 reads bit 0 of word 1.
  bool top_is_object() const { return (words_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1; }
  // Only the depth drops; the words stay allocated for reuse.
  void pop() { --depth_; }

 private:
  std::vector<std::uint64_t> words_;
  std::size_t depth_ = 0;
};

}  // namespace

// Keeps only the first failure: calls made while unwinding leave the first message and position in
// place but still return false, so callers can write return fail(...).
bool Reader::fail_at(std::string message, std::size_t at) {
  if (!failed_) {
    failed_ = true;
    message_ = std::move(message);
    error_at_ = at;
  }
  return false;
}

std::string Reader::error() const {
  if (error_at_ == kNoPosition) return message_;
  std::string_view before = text_.substr(0, error_at_);
  std::size_t line_start = before.rfind('\n');
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
  return fmt::format("{} at line {} column {}", message_, line, error_at_ - line_start);
}

int Reader::peek_ws() noexcept {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    // Returns the byte as unsigned so that bytes 0x80 and above never equal the -1 end marker; the
    // byte is not consumed.
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

bool Reader::finish() {
  if (failed_) return false;
  // A position past the value that holds anything but white space fails at that character.
  if (peek_ws() >= 0) return fail_peek("trailing characters");
  return true;
}

bool Reader::enter() {
  // depth_left_ starts at 128; a decrement that would reach 0 is undone before failing, so 127
  // levels may be open and leave() stays balanced.
  if (--depth_left_ == 0) {
    ++depth_left_;
    return fail_peek("recursion limit exceeded");
  }
  return true;
}

bool Reader::expect_literal(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ == text_.size()) return fail("EOF while parsing a value");
    // The mismatching byte is consumed first, so the error points just past it.
    if (text_[pos_++] != expected) return fail("expected ident");
  }
  return true;
}

bool Reader::hex4(std::uint32_t& n) {
  // A short tail moves the cursor to the end, so the error is reported at the end of the text.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail("EOF while parsing a string");
  }
  n = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hex_value(static_cast<unsigned char>(text_[pos_++]));
    if (h < 0) return fail("invalid escape");
    // Digits build the value from the most significant end, e.g. "00e9" gives 0xE9.
    n = (n << 4) | static_cast<std::uint32_t>(h);
  }
  return true;
}

// After the backslash. With out == nullptr the escape is only checked for form: a skipped
// string may hold any \u code unit.
bool Reader::escape(std::string* out) {
  if (pos_ == text_.size()) return fail("EOF while parsing a string");
  char c = text_[pos_++];
  char plain;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': {
      std::uint32_t n;
      if (!hex4(n)) return false;
      // In check-only mode surrogate pairing is not checked, so a skipped string may hold a lone
      // surrogate.
      if (!out) return true;
      if (n >= 0xDC00 && n <= 0xDFFF) return fail("lone leading surrogate in hex escape");
      // A code unit outside the surrogate range D800-DFFF is encoded as it is.
      if (n < 0xD800 || n > 0xDBFF) {
        base::append_utf8(*out, static_cast<char32_t>(n));
        return true;
      }
      if (pos_ == text_.size()) return fail("EOF while parsing a string");
      if (text_[pos_++] != '\\') return fail("unexpected end of hex escape");
      if (pos_ == text_.size()) return fail("EOF while parsing a string");
      if (text_[pos_++] != 'u') return fail("unexpected end of hex escape");
      std::uint32_t low;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
      base::append_utf8(*out, static_cast<char32_t>((((n - 0xD800) << 10) | (low - 0xDC00)) + 0x10000));
      return true;
    }
    default: return fail("invalid escape");
  }
  if (out) out->push_back(plain);
  return true;
}

bool Reader::scan_string(std::string* out) {
  if (out) out->clear();
  const std::size_t start = pos_;
  // run marks the start of the raw span not yet copied; text is appended only at an escape or the
  // closing quote, so plain runs are copied in one piece.
  std::size_t run = pos_;
  const std::size_t n = text_.size();
  const char* s = text_.data();
  for (;;) {
    // Eight bytes at a time while none of them is a quote, a backslash or a control character.
    while (n - pos_ >= 8) {
      std::uint64_t x;
      std::memcpy(&x, s + pos_, 8);
      constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
      std::uint64_t quote = x ^ (ones * '"'), backslash = x ^ (ones * '\\');
      // A high bit in stop marks a byte that was zero after the XOR (a quote or a backslash) or a
      // byte below 0x20; & ~x drops bytes whose own high bit is set. Any hit only hands over to
      // the byte loop below, which decides exactly.
      std::uint64_t stop = ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | (x - ones * 0x20);
      if (stop & ~x & highs) break;
      pos_ += 8;
    }
    while (pos_ < n && !detail::kStringSpecial.v[static_cast<unsigned char>(s[pos_])]) ++pos_;
    // End of text before the closing quote.
    if (pos_ == n) return fail("EOF while parsing a string");
    char c = s[pos_];
    if (c == '"') {
      if (out) out->append(s + run, pos_ - run);
      ++pos_;
      // Escapes are ASCII and decode to valid UTF-8, so the raw span tells.
      if (utf8_ && !base::valid_utf8(text_.substr(start, pos_ - 1 - start)))
        return fail("invalid unicode code point");
      return true;
    }
    if (c == '\\') {
      if (out) out->append(s + run, pos_ - run);
      ++pos_;
      if (!escape(out)) return false;
      // Copying resumes after the escape's last byte.
      run = pos_;
      continue;
    }
    ++pos_;
    // The cursor is moved past the control byte first, so the error position falls just after it.
    return fail("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

bool Reader::read_number(Value& out) {
  const std::size_t start = pos_;
  bool negative = false;
  // Precondition: the cursor stands on '-' or a digit, as the callers peeked.
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ == text_.size()) return fail("EOF while parsing a value");
  char first = text_[pos_++];
  std::uint64_t significand = 0;
  bool is_float = false;
  if (first == '0') {
    // A leading zero may not be followed by a digit, e.g. "01".
    if (pos_ < text_.size() && is_digit(text_[pos_])) return fail_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Too large for 64 bits: the number is read as a float.
      if (significand > (UINT64_MAX - digit) / 10) is_float = true;
      significand = significand * 10 + digit;
      ++pos_;
    }
  } else {
    return fail("invalid number");
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ == text_.size()) return fail_peek("EOF while parsing a value");
    if (!is_digit(text_[pos_])) return fail_peek("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ == text_.size()) return fail("EOF while parsing a value");
    if (!is_digit(text_[pos_++])) return fail("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (!is_float) {
    if (!negative) {
      out = Value(significand);
    } else if (significand == 0 || significand > std::uint64_t{1} << 63) {
      // "-0" and integers below the signed range are floats.
      out = Value(-static_cast<double>(significand));
    } else {
      out = Value(static_cast<std::int64_t>(0 - significand));
    }
    return true;
  }
  // from_chars rounds correctly; it reports both overflow and underflow as out of range.
  const char* b = text_.data() + start;
  const char* e = text_.data() + pos_;
  double d = 0;
  auto r = std::from_chars(b, e, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Tell underflow (reads as zero) from overflow by the decimal exponent of the first
    // significant digit.
    const char* p = b + (negative ? 1 : 0);
    // point is the decimal exponent of the first significant digit plus one: "1" gives 1, and
    // "0.001" gives -2 through lead.
    long long point = 0;
    bool seen_digit = false, in_fraction = false;
    long long lead = 0;
    for (; p != e && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        in_fraction = true;
        continue;
      }
      if (!seen_digit && *p == '0') {
        if (in_fraction) --lead;
        continue;
      }
      if (!seen_digit) {
        seen_digit = true;
        if (in_fraction) point = lead;
      }
      if (!in_fraction) ++point;
    }
    long long exponent = 0;
    if (p != e) {
      ++p;
      bool exp_negative = *p == '-';
      if (*p == '+' || *p == '-') ++p;
      // The clamp keeps a long exponent from overflowing the accumulator.
      for (; p != e; ++p) exponent = std::min<long long>(exponent * 10 + (*p - '0'), 1'000'000'000LL);
      if (exp_negative) exponent = -exponent;
    }
    // A value with first digit below 10^0 is an underflow: "1e-400" gives 1 - 400 ≤ 0 and reads as
    // a signed zero, while "1e400" gives 401 and fails.
    if (point + exponent <= 0) {
      out = Value(negative ? -0.0 : 0.0);
      return true;
    }
    return fail("number out of range");
  }
  if (!std::isfinite(d)) return fail("number out of range");
  out = Value(d);
  return true;
}

bool Reader::read_any(Value& out, bool content) {
  // Each value counts before it is read, containers too: "[1,2]" uses 3.
  if (values_left_ == 0) return fail_peek(fmt::format("more than {} values", values_limit_));
  --values_left_;
  int c = peek_ws();
  switch (c) {
    case -1: return fail_peek("EOF while parsing a value");
    case 'n':
      ++pos_;
      if (!expect_literal("ull")) return false;
      out = Value();
      return true;
    case 't':
      ++pos_;
      if (!expect_literal("rue")) return false;
      out = Value(true);
      return true;
    case 'f':
      ++pos_;
      if (!expect_literal("alse")) return false;
      out = Value(false);
      return true;
    case '"': {
      ++pos_;
      std::string s;
      if (!scan_string(&s)) return false;
      out = Value(std::move(s));
      return true;
    }
    case '[': {
      // The depth is checked before the bracket is consumed, so the error column names the
      // bracket.
      if (!enter()) return false;
      ++pos_;
      Value::Array items;
      bool first = true;
      for (;;) {
        int more = next_element(first);
        if (more < 0) return false;
        if (more == 0) break;
        items.emplace_back();
        if (!read_any(items.back(), content)) return false;
      }
      // Consumes the ']' that next_element left in place.
      ++pos_;
      leave();
      out = Value(std::move(items));
      return true;
    }
    case '{': {
      if (!enter()) return false;
      ++pos_;
      Object members;
      bool first = true;
      std::string key;
      for (;;) {
        int more = next_key(first, key);
        if (more < 0) return false;
        if (more == 0) break;
        if (members.empty()) members.reserve(4);  // skips the 1-2-4 growth of small objects
        if (!object_colon()) return false;
        Value v;
        if (!read_any(v, content)) return false;
        if (content)
          members.append_unchecked(std::move(key), std::move(v));
        else
          members.insert_or_assign(std::move(key), std::move(v));
        // key was moved from; it is reset to a defined empty string before next_key fills it
        // again.
        key = std::string();
      }
      ++pos_;
      leave();
      out = Value(std::move(members));
      return true;
    }
    default:
      // Anything else, including a stray ',' or ']', is not a value.
      if (c == '-' || is_digit(c)) return read_number(out);
      return fail_peek("expected value");
  }
}

// Returns 1 with the cursor at an element, 0 with ']' not yet consumed, or -1 after failing. For
// "[,1]", the first call returns 1 and read_any then fails with "expected value" at the comma; for
// "[1 2]", the second call fails with "expected `,` or `]`".
int Reader::next_element(bool& first) {
  int c = peek_ws();
  if (c == ']') return 0;
  if (c == ',' && !first) {
    ++pos_;
    c = peek_ws();
    if (c == ']') return fail_peek("trailing comma"), -1;
    if (c < 0) return fail_peek("EOF while parsing a value"), -1;
  } else if (c < 0) {
    return fail_peek("EOF while parsing a list"), -1;
  } else if (!first) {
    return fail_peek("expected `,` or `]`"), -1;
  }
  first = false;
  return 1;
}

// Like next_element, but it also reads the key. "{\"a\":1,}" fails with "trailing comma" once the
// '}' is seen after the comma.
int Reader::next_key(bool& first, std::string& key) {
  int c = peek_ws();
  if (c == '}') return 0;
  if (c == ',' && !first) {
    ++pos_;
    c = peek_ws();
  } else if (c < 0) {
    return fail_peek("EOF while parsing an object"), -1;
  } else if (!first) {
    return fail_peek("expected `,` or `}`"), -1;
  }
  first = false;
  if (c == '"') {
    ++pos_;
    return scan_string(&key) ? 1 : -1;
  }
  if (c == '}') return fail_peek("trailing comma"), -1;
  if (c < 0) return fail_peek("EOF while parsing a value"), -1;
  return fail_peek("key must be a string"), -1;
}

bool Reader::object_colon() {
  int c = peek_ws();
  if (c == ':') {
    ++pos_;
    return true;
  }
  if (c < 0) return fail_peek("EOF while parsing an object");
  return fail_peek("expected `:`");
}

// A comma here means the array has more elements than the record took; it is reported as a
// trailing comma only when ']' follows at once.
bool Reader::end_array() {
  int c = peek_ws();
  if (c == ']') {
    ++pos_;
    return true;
  }
  if (c == ',') {
    ++pos_;
    if (peek_ws() == ']') return fail_peek("trailing comma");
    return fail_peek("trailing characters");
  }
  if (c < 0) return fail_peek("EOF while parsing a list");
  return fail_peek("trailing characters");
}

bool Reader::invalid_type_here(std::string_view expected) {
  std::string found;
  // At the end of the text c is 0, which ends in "expected value".
  int c = pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : 0;
  switch (c) {
    case 'n':
      ++pos_;
      if (!expect_literal("ull")) return false;
      found = base::found::unit;
      break;
    case 't':
      ++pos_;
      if (!expect_literal("rue")) return false;
      found = base::found::boolean(true);
      break;
    case 'f':
      ++pos_;
      if (!expect_literal("alse")) return false;
      found = base::found::boolean(false);
      break;
    case '"': {
      ++pos_;
      std::string s;
      if (!scan_string(&s)) return false;
      found = base::found::string(s);
      break;
    }
    // Containers are named without being read, so the failure stands at the bracket; scalars are
    // read first, so that a string's text or a number's value can be named.
    case '[': found = base::found::sequence; break;
    case '{': found = base::found::map; break;
    default:
      if (c == '-' || is_digit(c)) {
        Value n;
        if (!read_number(n)) return false;
        found = detail::describe(n);
        break;
      }
      return fail_peek("expected value");
  }
  // If reading the scalar itself fails, that error is kept instead, because only the first failure
  // counts.
  return fail(base::invalid_type_text(found, expected));
}

// The grammar of read_number with its messages, without converting: a skipped number is not
// range checked.
bool Reader::skip_number() {
  // Same steps and messages as read_number, so a bad number gives the same error whether it is
  // skipped or kept; "1e999" passes here.
  if (text_[pos_] == '-') ++pos_;
  if (pos_ == text_.size()) return fail("EOF while parsing a value");
  char first = text_[pos_++];
  if (first == '0') {
    if (pos_ < text_.size() && is_digit(text_[pos_])) return fail_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  } else {
    return fail("invalid number");
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (pos_ == text_.size()) return fail_peek("EOF while parsing a value");
    if (!is_digit(text_[pos_])) return fail_peek("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ == text_.size()) return fail("EOF while parsing a value");
    if (!is_digit(text_[pos_++])) return fail("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  return true;
}

// Iterative: the open levels live in a bit stack on the heap, so no input depth reaches the
// call stack, and there is no nesting limit here (skipped values were never limited).
bool Reader::skip_value() {
  LevelBits levels;
  for (;;) {
    // A value starts here.
    int c = peek_ws();
    // Just after an opening bracket, a comma is not accepted: "[,1]" breaks out and then fails
    // with "expected value", as read_any does.
    bool opened = false;
    switch (c) {
      case -1: return fail_peek("EOF while parsing a value");
      case 'n':
        ++pos_;
        if (!expect_literal("ull")) return false;
        break;
      case 't':
        ++pos_;
        if (!expect_literal("rue")) return false;
        break;
      case 'f':
        ++pos_;
        if (!expect_literal("alse")) return false;
        break;
      case '"':
        ++pos_;
        if (!scan_string(nullptr)) return false;
        break;
      case '[':
      case '{':
        ++pos_;
        levels.push(c == '{');
        opened = true;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          if (!skip_number()) return false;
          break;
        }
        return fail_peek("expected value");
    }
    // Close finished levels until another value is due.
    bool accept_comma = !opened;
    bool after_comma = false;
    // A scalar at the top level is the whole value.
    if (levels.empty()) return true;
    for (;;) {
      bool object = levels.top_is_object();
      c = peek_ws();
      if (c == ',' && accept_comma) {
        ++pos_;
        after_comma = true;
        // The same message as where values are kept.
        if (peek_ws() == (object ? '}' : ']')) return fail_peek("trailing comma");
        break;
      }
      // Closing a level makes a comma or another close the next allowed token for the parent.
      if ((c == ']' && !object) || (c == '}' && object)) {
        ++pos_;
        levels.pop();
        if (levels.empty()) return true;
        accept_comma = true;
        continue;
      }
      if (c < 0) return fail_peek(object ? "EOF while parsing an object" : "EOF while parsing a list");
      if (accept_comma) return fail_peek(object ? "expected `,` or `}`" : "expected `,` or `]`");
      // Reached only right after an opener that is not closed at once: its first value is due.
      break;
    }
    // In an object, each value is preceded by a key and a colon. After a comma, the end of text
    // gives the same message that next_key gives.
    if (levels.top_is_object()) {
      c = peek_ws();
      if (c < 0) return fail_peek(after_comma ? "EOF while parsing a value" : "EOF while parsing an object");
      if (c != '"') return fail_peek("key must be a string");
      ++pos_;
      if (!scan_string(nullptr)) return false;
      if (!object_colon()) return false;
    }
  }
}

[[nodiscard]] qm::base::Result<Value> json_value_from_str(std::string_view text) {
  Reader r(text);
  Value v;
  // finish() runs only when the read succeeded; strings are not checked for UTF-8 here.
  if (!r.read_value(v) || !r.finish()) return fail(r.error());
  return v;
}

[[nodiscard]] qm::base::Result<Value> json_value_from_bytes(std::string_view bytes) {
  // true makes scan_string check each string's raw span for UTF-8.
  Reader r(bytes, true);
  Value v;
  if (!r.read_value(v) || !r.finish()) return fail(r.error());
  return v;
}

[[nodiscard]] qm::base::Result<Value> value_from_slice(std::string_view text) { return json_value_from_str(text); }

namespace detail {

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null: return std::string(base::found::unit);
    case Value::Kind::boolean: return base::found::boolean(v.as_bool());
    case Value::Kind::u64: return base::found::integer(v.as_u64());
    case Value::Kind::i64: return base::found::integer(v.as_i64());
    case Value::Kind::f64: return base::found::floating(v.as_f64());
    case Value::Kind::string: return base::found::string(v.as_string());
    case Value::Kind::array: return std::string(base::found::sequence);
    case Value::Kind::object: return std::string(base::found::map);
  }
  // Reached only for a kind outside the enumeration.
  return {};
}

}  // namespace detail

}  // namespace qm::proto
