#pragma once
// The free-form JSON value carried inside wire records (a call's arguments, an event's data ...).
// Numbers keep their reading: unsigned, negative signed, or float. Objects keep insertion order;
// a repeated key keeps its first position and takes the later value.

#include <concepts>  // IWYU pragma: keep (std::same_as in a requires-clause)
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qm::proto {

class Value;

class Object;

namespace detail {
class KeyIndex;
struct KeyIndexDeleter {
  void operator()(KeyIndex* index) const noexcept;
};
// Merges repeated keys of every object in v (first position, last value): entries collected
// for a tagged union keep repeats until a JSON value field takes them.
void merge_repeated_keys(Value& v);
// Appends without looking for the key (entries collected for a tagged union).
void append_entry(Object& o, std::string key, Value value);
}  // namespace detail

// Insertion-ordered map from string keys to values. Large objects get a hash index so that
// lookups and repeated keys stay O(1) on average. Const operations never write, so one object
// may be read from several threads.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object();
  Object(std::initializer_list<Member> members);
  Object(const Object& other);
  Object(Object&& other) noexcept;
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;
  ~Object();

  // Defined below Value, which they need complete.
  std::size_t size() const noexcept;
  bool empty() const noexcept;
  iterator begin() noexcept;
  iterator end() noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;
  const Member& front() const;
  void reserve(std::size_t n);

  Value* find(std::string_view key) noexcept;
  const Value* find(std::string_view key) const noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  // The value under key; a missing key is added at the end holding null.
  Value& operator[](std::string_view key);
  // Adds key at the end, or replaces the value of an existing key in place.
  Value& insert_or_assign(std::string key, Value value);
  bool erase(std::string_view key);

  // Equal when the same members stand in the same order.
  friend bool operator==(const Object& a, const Object& b);

 private:
  friend class Reader;
  friend void detail::merge_repeated_keys(Value& v);
  friend void detail::append_entry(Object& o, std::string key, Value value);

  std::size_t index_of(std::string_view key) const noexcept;  // size() when absent
  void build_index();
  // Appends without looking for the key: only for entries collected before a record reads them.
  void append_unchecked(std::string key, Value value);
  // Merges repeated keys (first position, last value), at every level below too.
  void merge_repeated_keys();
  static void merge_value(Value& v);

  std::vector<Member> entries_;
  std::unique_ptr<detail::KeyIndex, detail::KeyIndexDeleter> index_;  // from kIndexFrom entries on
};

class Value {
 public:
  using Array = std::vector<Value>;
  enum class Kind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : v_(b) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I n) noexcept {
    if constexpr (std::is_signed_v<I>) {
      if (n < 0) {
        v_ = static_cast<std::int64_t>(n);
        return;
      }
    }
    v_ = static_cast<std::uint64_t>(n);
  }
  // NaN and the infinities have no JSON form; they become null, as the writer would write them.
  Value(double d) noexcept;
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(Array a) noexcept : v_(std::move(a)) {}
  Value(Object o) noexcept : v_(std::move(o)) {}

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool is_bool() const noexcept { return kind() == Kind::boolean; }
  bool is_number() const noexcept { return kind() >= Kind::u64 && kind() <= Kind::f64; }
  bool is_string() const noexcept { return kind() == Kind::string; }
  bool is_array() const noexcept { return kind() == Kind::array; }
  bool is_object() const noexcept { return kind() == Kind::object; }

  // Accessors; the kind must match (checked by std::get).
  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Member lookup; nullptr when this is no object or has no such key.
  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept;

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

inline std::size_t Object::size() const noexcept { return entries_.size(); }
inline bool Object::empty() const noexcept { return entries_.empty(); }
inline Object::iterator Object::begin() noexcept { return entries_.begin(); }
inline Object::iterator Object::end() noexcept { return entries_.end(); }
inline Object::const_iterator Object::begin() const noexcept { return entries_.begin(); }
inline Object::const_iterator Object::end() const noexcept { return entries_.end(); }
inline const Object::Member& Object::front() const { return entries_.front(); }
inline void Object::reserve(std::size_t n) { entries_.reserve(n); }

}  // namespace qm::proto
