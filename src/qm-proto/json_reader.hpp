#pragma once
// The pull reader over one JSON text: a cursor with the nesting limit and the exact error texts
// (with line and column) that peers and users see. Records read straight from it (the engine in
// json_engine.hpp walks it); only JSON value fields build values.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qm-proto/json_value.hpp"
#include "qm-proto/result.hpp"

namespace qm::proto {

namespace detail {
class Cursor;
}  // namespace detail

class Reader {
 public:
  // check_utf8: the input is bytes, so every string must be valid UTF-8.
  explicit Reader(std::string_view text, bool check_utf8 = false) noexcept
      : text_(text), utf8_(check_utf8) {}

  bool failed() const noexcept { return failed_; }
  // The failure as its one text: the message, then " at line L column C" when a position is known.
  std::string error() const;
  // After the value only white space may follow.
  bool finish();
  // A wrong value found among a tagged union variant's fields is named in the error ("field
  // `threads`: invalid value: ..."): those faults carry no position that would point at it.
  void name_fields() noexcept { name_fields_ = true; }
  // At most `most` values (every element and member counts, containers too) are read: what a
  // peer sends then cannot grow the tree past a known size. More fails "more than N values".
  void limit_values(std::size_t most) noexcept { values_left_ = values_limit_ = most; }

  // Any JSON value, under the nesting limit.
  bool read_value(Value& out) { return read_any(out, false); }
  // Like read_value, but objects keep repeated keys in order, so that the record read from the
  // collected entries can still refuse a duplicate field.
  bool read_content(Value& out) { return read_any(out, true); }
  // Walks one value for well-formedness only: no nesting limit, nothing kept, no recursion.
  bool skip_value();

 private:
  // The cursor, for the record engine alone (through detail::Cursor): a caller outside it could
  // walk levels it did not open.
  friend class detail::Cursor;
  // Skips white space; the next byte, or -1 at the end.
  int peek_ws() noexcept;
  void bump() noexcept { ++pos_; }
  // The string after its opening quote (already consumed).
  bool read_string(std::string& out) { return scan_string(&out); }
  // A number starting at the cursor ('-' or a digit): u64, negative i64 or f64.
  bool read_number(Value& out);
  // The rest of a literal whose first letter was consumed.
  bool expect_literal(std::string_view rest);

  // Opens an array or object level at the cursor; fails at the 128th level.
  bool enter();
  // Closes a level opened by enter(); never raises the limit above where it started.
  void leave() noexcept {
    if (depth_left_ < kMaxDepth) ++depth_left_;
  }

  // Array walk: 1 when an element follows (cursor at it), 0 when ']' is next (not consumed).
  int next_element(bool& first);
  // Object walk: 1 when a key was read into key (colon still ahead), 0 when '}' is next.
  int next_key(bool& first, std::string& key);
  bool object_colon();
  // After the elements a record took: ']' must follow.
  bool end_array();
  // "invalid type: {found}, expected {expected}" for the value at the cursor (which it reads).
  bool invalid_type_here(std::string_view expected);

  // Failures; all return false. fail(): where the reader stands; fail_peek(): at the next
  // character; fail_unpositioned(): no position (faults found after reading).
  bool fail(std::string message) { return fail_at(std::move(message), pos_); }
  bool fail_peek(std::string message) {
    return fail_at(std::move(message), pos_ < text_.size() ? pos_ + 1 : text_.size());
  }
  bool fail_unpositioned(std::string message) { return fail_at(std::move(message), kNoPosition); }

  static constexpr std::size_t kNoPosition = static_cast<std::size_t>(-1);
  static constexpr int kMaxDepth = 128;

  bool fail_at(std::string message, std::size_t at);
  bool read_any(Value& out, bool content);
  bool scan_string(std::string* out);  // nullptr: check only
  bool escape(std::string* out);
  bool hex4(std::uint32_t& n);
  bool skip_number();

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_left_ = kMaxDepth;
  bool utf8_;
  bool name_fields_ = false;
  std::size_t values_left_ = static_cast<std::size_t>(-1);
  std::size_t values_limit_ = static_cast<std::size_t>(-1);
  bool failed_ = false;
  std::string message_;
  std::size_t error_at_ = kNoPosition;
};

// One JSON value from text; only white space may follow. Text is UTF-8 by contract here; input
// whose encoding nobody checked yet goes through json_value_from_bytes.
[[nodiscard]] qm::base::Result<Value> json_value_from_str(std::string_view text);
// The same from bytes: every string must be valid UTF-8.
[[nodiscard]] qm::base::Result<Value> json_value_from_bytes(std::string_view bytes);
// The same operation as json_value_from_str, under the name the configuration builder uses.
[[nodiscard]] qm::base::Result<Value> value_from_slice(std::string_view text);

namespace detail {
// What was found, as error texts describe it: "integer `1`", "string \"x\"", "map" ...
std::string describe(const Value& v);
}  // namespace detail

}  // namespace qm::proto
