/*
 * Reads typed records from JSON text or from an already parsed Value, writes them back as text,
 * and turns them into Values. Every type's shape comes from its static json() table, reached
 * through table_of, and each reader or writer picks a branch at compile time for strings,
 * booleans, integers, Value, optionals, vectors, words, records and tagged unions. Text reading
 * goes through a Cursor over the Reader, so failures carry the reader's position. Tree reading
 * works on a Value through Tree, which keeps only an error text. A tagged union is read from text
 * by collecting its entries into a Value and then reading the chosen alternative from that tree,
 * so its field failures carry no position.
 */
#pragma once
// The record engine: reading records from text or from a parsed value, writing them, turning
// them into values. Only the sources that define records include it; they instantiate the entry
// points for their records with QM_JSON_ENTRY_POINTS(T).

#include <fmt/format.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qm-proto/json_reader.hpp"
#include "qm-proto/json_record.hpp"
#include "qm-proto/json_value.hpp"
#include "qm-proto/json_writer.hpp"

namespace qm::proto {

namespace detail {

// The reader's cursor, open to the engine alone: the record readers walk the text with it.
class Cursor {
 public:
  // Holds only a reference, so the Reader must outlive the cursor; every call forwards to the
  // reader.
  explicit Cursor(Reader& r) noexcept : r_(r) {}

  bool failed() const noexcept { return r_.failed(); }
  // Passed into the Tree built for a union's collected entries, so those failures get a field
  // prefix only when the reader asks for one.
  bool names_fields() const noexcept { return r_.name_fields_; }
  std::string error() const { return r_.error(); }
  bool read_value(Value& out) { return r_.read_value(out); }
  bool read_content(Value& out) { return r_.read_content(out); }
  bool skip_value() { return r_.skip_value(); }
  int peek_ws() noexcept { return r_.peek_ws(); }
  void bump() noexcept { r_.bump(); }
  bool read_string(std::string& out) { return r_.read_string(out); }
  bool read_number(Value& out) { return r_.read_number(out); }
  bool expect_literal(std::string_view rest) { return r_.expect_literal(rest); }
  bool enter() { return r_.enter(); }
  void leave() noexcept { r_.leave(); }
  int next_element(bool& first) { return r_.next_element(first); }
  int next_key(bool& first, std::string& key) { return r_.next_key(first, key); }
  bool object_colon() { return r_.object_colon(); }
  bool end_array() { return r_.end_array(); }
  bool invalid_type_here(std::string_view expected) { return r_.invalid_type_here(expected); }
  bool fail(std::string message) { return r_.fail(std::move(message)); }
  bool fail_peek(std::string message) { return r_.fail_peek(std::move(message)); }
  bool fail_unpositioned(std::string message) { return r_.fail_unpositioned(std::move(message)); }

 private:
  Reader& r_;
};

}  // namespace detail

namespace detail {

// Evaluated once from T::json(); each helper reads the name, fields, size, tag and words through
// it.
template <class T>
inline constexpr auto table_of = T::json();

// Reading from a tree: collected union entries (content) or a parsed Value. They differ only in
// the one-entry word form ({} allowed in content) and in the text for surplus array elements.
struct Tree {
  // True for a union's collected entries: the word form then also takes {} as its unit, a read
  // Value has its repeated keys merged, and surplus array elements are reported against the
  // sequence length.
  bool content;
  std::string error;
  bool name_fields = false;
  // Set by the first in_field after a failure, so outer fields leave the message alone: a bad `n`
  // inside `infos` reads "field `n`: …", not "field `infos`: field `n`: …".
  bool named = false;
  bool fail(std::string message) {
    error = std::move(message);
    return false;
  }
  // The failure of the field `key`'s value: named once, by the innermost field.
  bool in_field(std::string_view key) {
    if (name_fields && !named) {
      error = fmt::format("field `{}`: {}", key, error);
      named = true;
    }
    return false;
  }
};

template <class I>
std::string width_name() {
  // For example int64_t gives "i64" and std::uint32_t gives "u32".
  return fmt::format("{}{}", std::is_signed_v<I> ? 'i' : 'u', sizeof(I) * 8);
}

// Checks a number against an integer type; the error text when it does not fit.
template <class I>
bool integer_from(const Value& n, I& out, std::string& error) {
  switch (n.kind()) {
    case Value::Kind::u64:
      // A non-negative number must be no larger than I's maximum: 300 into std::uint8_t exceeds
      // 255 and breaks out to "invalid value".
      if (n.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) break;
      out = static_cast<I>(n.as_u64());
      return true;
    case Value::Kind::i64:
      if constexpr (std::is_signed_v<I>) {
        if (n.as_i64() >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
          out = static_cast<I>(n.as_i64());
          return true;
        }
      }
      break;
    // A Value of any other kind is the wrong type, not a wrong value.
    default:
      error = fmt::format("invalid type: {}, expected {}", describe(n), width_name<I>());
      return false;
  }
  error = fmt::format("invalid value: {}, expected {}", describe(n), width_name<I>());
  return false;
}

inline std::string in_sequence(std::size_t n) {
  // Used for surplus elements of union content: one field gives "1 element in sequence".
  return n == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", n);
}

template <class T>
std::string struct_expected() {
  constexpr auto& s = table_of<T>;
  // Ping, declared with struct_variant, gives "struct variant Frame::Ping".
  return fmt::format("struct {}{}", s.is_variant ? "variant " : "", s.name);
}

template <class T>
std::string struct_with_elements() {
  constexpr auto& s = table_of<T>;
  return fmt::format("struct {}{} with {} element{}", s.is_variant ? "variant " : "", s.name, s.size,
                     s.size == 1 ? "" : "s");
}

template <class T>
std::size_t field_index(std::string_view key) {
  constexpr auto& s = table_of<T>;
  // The fold stops at the first name that matches; s.size comes back for an unknown key, and
  // callers treat it as "not a field".
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    std::size_t found = s.size;
    (void)((std::get<I>(s.fields).name == key ? (found = I, true) : false) || ...);
    return found;
  }(std::make_index_sequence<table_of<T>.size>{});
}

// Calls f(field) for the field at a runtime index.
template <class T, class F>
bool with_field(std::size_t index, F&& f) {
  constexpr auto& s = table_of<T>;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool ok = false;
    (void)((index == I ? (ok = f(std::get<I>(s.fields)), true) : false) || ...);
    return ok;
  }(std::make_index_sequence<table_of<T>.size>{});
}

// Calls f(field, index) for each field in order while f returns true.
template <class T, class F>
bool each_field(F&& f) {
  constexpr auto& s = table_of<T>;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    // The && fold stops at the first field for which f returns false.
    return (f(std::get<I>(s.fields), I) && ...);
  }(std::make_index_sequence<table_of<T>.size>{});
}

template <class Fld>
constexpr bool may_be_missing(const Fld& f) {
  // A field may be left out when it is declared with or_default or when its member is an optional.
  return f.defaulted || is_optional<typename Fld::member_type>::value;
}

// The first missing required field, in declaration order.
template <class T>
std::optional<std::string> first_missing(std::uint64_t seen) {
  std::optional<std::string> missing;
  each_field<T>([&](const auto& f, std::size_t i) {
    // The report follows declaration order, not the order of keys in the text.
    if (!(seen >> i & 1) && !may_be_missing(f)) {
      missing = fmt::format("missing field `{}`", f.name);
      return false;
    }
    return true;
  });
  return missing;
}

template <class T>
bool absent(const T& v) {
  // Decides omission for omit_absent fields; strings, booleans, integers, words and records never
  // count as absent.
  if constexpr (is_optional<T>::value)
    return !v.has_value();
  else if constexpr (std::same_as<T, Value>)
    return v.is_null();
  else if constexpr (is_vector<T>::value)
    return v.empty();
  else
    return false;
}

// ---- reading from text ----

template <class T>
bool read_text(Cursor& r, T& out);

template <class Fld, class M>
bool read_field_text(Cursor& r, const Fld& f, M& m) {
  if constexpr (std::same_as<M, std::optional<Value>>) {
    // With null_kept, a JSON null is stored as a present optional that holds a null Value, so an
    // explicit null stays distinct from a missing field.
    if (f.null_kept) {
      m.emplace();
      return r.read_value(*m);
    }
  }
  return read_text(r, m);
}

template <JsonWord E>
bool read_word_text(Cursor& r, E& out) {
  Words words = base::words_of<E>();
  auto match = [&](const std::string& w) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] == w) {
        out = static_cast<E>(i);
        return true;
      }
    }
    return r.fail(unknown_variant(w, words));
  };
  std::string word;
  int c = r.peek_ws();
  // The plain form: the word as a string.
  if (c == '"') {
    r.bump();
    return r.read_string(word) && match(word);
  }
  if (c != '{') return c < 0 ? r.fail_peek("EOF while parsing a value") : r.fail_peek("expected value");
  // {"word":null}
  if (!r.enter()) return false;
  r.bump();
  c = r.peek_ws();
  if (c < 0) return r.fail_peek("EOF while parsing a value");
  if (c != '"') return r.invalid_type_here("variant identifier");
  r.bump();
  if (!r.read_string(word) || !match(word) || !r.object_colon()) return false;
  c = r.peek_ws();
  if (c < 0) return r.fail_peek("EOF while parsing a value");
  // Text takes only null as the unit value; the tree reader also takes {} in union content.
  if (c != 'n') return r.invalid_type_here("unit");
  r.bump();
  if (!r.expect_literal("ull")) return false;
  r.leave();
  c = r.peek_ws();
  if (c == '}') {
    r.bump();
    return true;
  }
  // Any second key, or anything other than a closing brace, is refused.
  return c < 0 ? r.fail("EOF while parsing an object") : r.fail("expected value");
}

template <JsonRecord T>
bool read_record_text(Cursor& r, T& out) {
  constexpr auto& s = table_of<T>;
  int c = r.peek_ws();
  if (c < 0) return r.fail_peek("EOF while parsing a value");
  if (c == '{') {
    if (!r.enter()) return false;
    r.bump();
    // Bit i marks field i as read, for duplicate and missing checks.
    std::uint64_t seen = 0;
    bool first = true;
    std::string key;
    for (;;) {
      int more = r.next_key(first, key);
      if (more < 0) return false;
      if (more == 0) break;
      std::size_t i = field_index<T>(key);
      if (i == s.size) {
        // Unknown keys are skipped along with their values.
        if (!r.object_colon() || !r.skip_value()) return false;
        continue;
      }
      if (seen >> i & 1) {
        // White space is skipped first, so the failure's position is taken after it.
        r.peek_ws();
        return r.fail(fmt::format("duplicate field `{}`", key));
      }
      seen |= std::uint64_t{1} << i;
      if (!r.object_colon()) return false;
      if (!with_field<T>(i, [&](const auto& f) { return read_field_text(r, f, out.*(f.member)); })) return false;
    }
    // Consumes the '}' at which next_key reported the end.
    r.bump();
    r.leave();
    // Required fields are checked only after the whole object has been read.
    if (auto missing = first_missing<T>(seen)) return r.fail(std::move(*missing));
    return true;
  }
  if (c == '[') {
    if (!r.enter()) return false;
    r.bump();
    bool first = true;
    bool ended = false;
    std::size_t short_at = s.size;
    // The array form fills fields by position. After the array ends, or_default fields keep their
    // values and the first other field stops the read: for Info, ["a"] ends at `kind`, giving
    // "invalid length 1, expected struct Info with 3 elements". An optional field without
    // or_default counts as short here.
    bool ok = each_field<T>([&](const auto& f, std::size_t i) {
      if (!ended) {
        int more = r.next_element(first);
        if (more < 0) return false;
        ended = more == 0;
      }
      if (!ended) return read_field_text(r, f, out.*(f.member));
      if (f.defaulted) return true;
      short_at = i;
      return false;
    });
    if (!ok) {
      // A reader failure keeps its own error; otherwise the array was too short.
      if (r.failed()) return false;
      r.bump();  // the ']' that ended the array
      return r.fail(fmt::format("invalid length {}, expected {}", short_at, struct_with_elements<T>()));
    }
    // Surplus elements fail inside end_array.
    if (!r.end_array()) return false;
    r.leave();
    return true;
  }
  return r.invalid_type_here(struct_expected<T>());
}

template <class T>
bool read_tree(Tree& t, Value& src, T& out);

template <JsonRecord T>
bool read_record_tree(Tree& t, Value& src, T& out);

template <JsonUnion U>
bool read_union_text(Cursor& r, U& out) {
  constexpr auto& s = table_of<U>;
  auto tag_word = [&](std::size_t& index) {
    int c = r.peek_ws();
    if (c < 0) return r.fail_peek("EOF while parsing a value");
    if (c != '"') return r.invalid_type_here("variant identifier");
    r.bump();
    std::string word;
    if (!r.read_string(word)) return false;
    for (std::size_t i = 0; i < s.words.size(); ++i) {
      if (s.words[i] == word) {
        index = i;
        return true;
      }
    }
    return r.fail(unknown_variant(word, s.words));
  };
  int c = r.peek_ws();
  // words.size() means no tag has been read yet; tag_word sets a real index.
  std::size_t index = s.words.size();
  Value content;
  if (c == '{') {
    if (!r.enter()) return false;
    r.bump();
    Object entries;
    entries.reserve(8);  // a frame's fields, in one allocation
    bool first = true;
    bool tagged = false;
    std::string key;
    for (;;) {
      int more = r.next_key(first, key);
      if (more < 0) return false;
      if (more == 0) break;
      // The tag can stand anywhere among the keys; it is consumed here and never collected as an
      // entry.
      if (key == s.tag) {
        if (tagged) {
          r.peek_ws();
          return r.fail(fmt::format("duplicate field `{}`", s.tag));
        }
        tagged = true;
        if (!r.object_colon() || !tag_word(index)) return false;
        continue;
      }
      Value v;
      // Each value other than the tag is collected whole, to be read into the alternative
      // afterwards.
      if (!r.object_colon() || !r.read_content(v)) return false;
      append_entry(entries, std::move(key), std::move(v));
      // The key was moved into the entries, so it is reset before next_key writes to it again.
      key = std::string();
    }
    r.bump();
    r.leave();
    if (!tagged) return r.fail(fmt::format("missing field `{}`", s.tag));
    content = Value(std::move(entries));
  } else if (c == '[') {
    if (!r.enter()) return false;
    r.bump();
    bool first = true;
    int more = r.next_element(first);
    if (more < 0) return false;
    // An empty array has no tag, so it reports the tag field as missing.
    if (more == 0) {
      r.bump();
      return r.fail(fmt::format("missing field `{}`", s.tag));
    }
    if (!tag_word(index)) return false;
    Value::Array rest;
    for (;;) {
      more = r.next_element(first);
      if (more < 0) return false;
      if (more == 0) break;
      rest.emplace_back();
      if (!r.read_content(rest.back())) return false;
    }
    r.bump();
    r.leave();
    content = Value(std::move(rest));
  } else if (c < 0) {
    return r.fail_peek("EOF while parsing a value");
  } else {
    return r.invalid_type_here(fmt::format("internally tagged enum {}", s.name));
  }
  // The variant's fields, from the collected entries: these faults carry no position.
  Tree t{true, {}, r.names_fields()};
  bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool result = false;
    (void)((index == I ? (result = [&] {
       // A default-built alternative is filled from the content and then moved into out; on
       // failure out is left unchanged.
       std::variant_alternative_t<I, typename U::variant_type> alt{};
       if (!read_record_tree(t, content, alt)) return false;
       out = U(std::in_place_index<I>, std::move(alt));
       return true;
     }(),
       true)
                 : false) ||
     ...);
    return result;
  }(std::make_index_sequence<s.words.size()>{});
  if (!ok) return r.fail_unpositioned(std::move(t.error));
  return true;
}

template <class T>
bool read_text(Cursor& r, T& out) {
  if constexpr (std::same_as<T, std::string>) {
    int c = r.peek_ws();
    if (c == '"') {
      r.bump();
      return r.read_string(out);
    }
    return c < 0 ? r.fail_peek("EOF while parsing a value") : r.invalid_type_here("a string");
  } else if constexpr (std::same_as<T, bool>) {
    int c = r.peek_ws();
    // The first letter decides which literal must follow: "t" needs "rue", "f" needs "alse".
    if (c == 't' || c == 'f') {
      r.bump();
      out = c == 't';
      return r.expect_literal(c == 't' ? "rue" : "alse");
    }
    return c < 0 ? r.fail_peek("EOF while parsing a value") : r.invalid_type_here("a boolean");
  } else if constexpr (JsonInteger<T>) {
    int c = r.peek_ws();
    // The number is read in general form first, then checked against T's range by integer_from.
    if (c == '-' || (c >= '0' && c <= '9')) {
      Value n;
      if (!r.read_number(n)) return false;
      std::string error;
      return integer_from(n, out, error) || r.fail(std::move(error));
    }
    return c < 0 ? r.fail_peek("EOF while parsing a value") : r.invalid_type_here(width_name<T>());
  } else if constexpr (std::same_as<T, Value>) {
    return r.read_value(out);
  } else if constexpr (is_optional<T>::value) {
    int c = r.peek_ws();
    if (c < 0) return r.fail_peek("EOF while parsing a value");
    // null resets the optional; any other value is read into a fresh one.
    if (c == 'n') {
      r.bump();
      out.reset();
      return r.expect_literal("ull");
    }
    out.emplace();
    return read_text(r, *out);
  } else if constexpr (is_vector<T>::value) {
    int c = r.peek_ws();
    if (c != '[') return c < 0 ? r.fail_peek("EOF while parsing a value") : r.invalid_type_here("a sequence");
    if (!r.enter()) return false;
    r.bump();
    // Existing elements are dropped, so a read replaces the vector instead of appending to it.
    out.clear();
    bool first = true;
    for (;;) {
      int more = r.next_element(first);
      if (more < 0) return false;
      if (more == 0) break;
      out.emplace_back();
      if (!read_text(r, out.back())) return false;
    }
    r.bump();
    r.leave();
    return true;
  } else if constexpr (JsonWord<T>) {
    return read_word_text(r, out);
  } else if constexpr (JsonRecord<T>) {
    return read_record_text(r, out);
  } else if constexpr (JsonUnion<T>) {
    return read_union_text(r, out);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

// ---- reading from a tree ----

template <JsonWord E>
bool read_word_tree(Tree& t, Value& src, E& out) {
  Words words = base::words_of<E>();
  auto match = [&](std::string_view w) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] == w) {
        out = static_cast<E>(i);
        return true;
      }
    }
    return t.fail(unknown_variant(w, words));
  };
  // A word is either a string or a one-key map whose value is null, or {} in content.
  if (src.is_string()) return match(src.as_string());
  if (!src.is_object()) return t.fail(fmt::format("invalid type: {}, expected string or map", describe(src)));
  const Object& o = src.as_object();
  if (o.size() != 1) return t.fail("invalid value: map, expected map with a single key");
  const auto& [word, value] = o.front();
  if (!match(word)) return false;
  if (value.is_null()) return true;
  if (t.content && value.is_object() && value.as_object().empty()) return true;
  return t.fail(fmt::format("invalid type: {}, expected unit", describe(value)));
}

template <class Fld, class M>
bool read_field_tree(Tree& t, const Fld& f, Value& src, M& m) {
  if constexpr (std::same_as<M, std::optional<Value>>) {
    if (f.null_kept) {
      m.emplace();
      return read_tree(t, src, *m);
    }
  }
  return read_tree(t, src, m);
}

template <JsonRecord T>
bool read_record_tree(Tree& t, Value& src, T& out) {
  constexpr auto& s = table_of<T>;
  // Unknown keys are skipped and a repeated key is refused, as in the text reader.
  if (src.is_object()) {
    std::uint64_t seen = 0;
    for (auto& member : src.as_object()) {
      const std::string& key = member.first;
      Value& value = member.second;
      std::size_t i = field_index<T>(key);
      if (i == s.size) continue;
      if (seen >> i & 1) return t.fail(fmt::format("duplicate field `{}`", key));
      seen |= std::uint64_t{1} << i;
      if (!with_field<T>(i, [&](const auto& f) { return read_field_tree(t, f, value, out.*(f.member)); }))
        return t.in_field(key);
    }
    if (auto missing = first_missing<T>(seen)) return t.fail(std::move(*missing));
    return true;
  }
  if (src.is_array()) {
    Value::Array& items = src.as_array();
    bool ok = each_field<T>([&](const auto& f, std::size_t i) {
      // Elements fill fields by position; a missing element is allowed only for or_default fields.
      if (i < items.size()) return read_field_tree(t, f, items[i], out.*(f.member)) || t.in_field(f.name);
      if (f.defaulted) return true;
      return t.fail(fmt::format("invalid length {}, expected {}", i, struct_with_elements<T>()));
    });
    if (!ok) return false;
    // Surplus elements are checked after the fields and reported differently for content and for a
    // parsed Value.
    if (items.size() > s.size) {
      return t.fail(fmt::format("invalid length {}, expected {}", items.size(),
                                t.content ? in_sequence(s.size) : std::string("fewer elements in array")));
    }
    return true;
  }
  return t.fail(fmt::format("invalid type: {}, expected {}", describe(src), struct_expected<T>()));
}

template <class T>
bool read_tree(Tree& t, Value& src, T& out) {
  if constexpr (std::same_as<T, std::string>) {
    if (!src.is_string()) return t.fail(fmt::format("invalid type: {}, expected a string", describe(src)));
    // The string is moved out of src, so the source tree is consumed as it is read.
    out = std::move(src.as_string());
    return true;
  } else if constexpr (std::same_as<T, bool>) {
    if (!src.is_bool()) return t.fail(fmt::format("invalid type: {}, expected a boolean", describe(src)));
    out = src.as_bool();
    return true;
  } else if constexpr (JsonInteger<T>) {
    if (!src.is_number())
      return t.fail(fmt::format("invalid type: {}, expected {}", describe(src), width_name<T>()));
    std::string error;
    return integer_from(src, out, error) || t.fail(std::move(error));
  } else if constexpr (std::same_as<T, Value>) {
    out = std::move(src);
    // In content, repeated keys inside a collected Value are merged before it is kept.
    if (t.content) merge_repeated_keys(out);
    return true;
  } else if constexpr (is_optional<T>::value) {
    if (src.is_null()) {
      out.reset();
      return true;
    }
    out.emplace();
    return read_tree(t, src, *out);
  } else if constexpr (is_vector<T>::value) {
    if (!src.is_array()) return t.fail(fmt::format("invalid type: {}, expected a sequence", describe(src)));
    out.clear();
    out.reserve(src.as_array().size());
    for (Value& item : src.as_array()) {
      out.emplace_back();
      if (!read_tree(t, item, out.back())) return false;
    }
    return true;
  } else if constexpr (JsonWord<T>) {
    return read_word_tree(t, src, out);
  } else if constexpr (JsonRecord<T>) {
    return read_record_tree(t, src, out);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form to read from a value for this type");
  }
}

// ---- writing ----

template <class T>
void write(std::string& out, const T& v);

template <JsonRecord T>
void write_fields(std::string& out, const T& v, bool first) {
  each_field<T>([&](const auto& f, std::size_t) {
    const auto& m = v.*(f.member);
    // omit_absent fields that are absent are left out entirely, so no comma is written for them.
    if (f.omit_absent && absent(m)) return true;
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, f.name);
    out.push_back(':');
    if constexpr (JsonInteger<std::remove_cvref_t<decltype(m)>> && std::is_signed_v<std::remove_cvref_t<decltype(m)>>) {
      // unsigned_form writes a signed member as unsigned, clamping negatives: -5 is written as 0.
      if (f.unsigned_form) {
        append_json_u64(out, m < 0 ? 0 : static_cast<std::uint64_t>(m));
        return true;
      }
    }
    write(out, m);
    return true;
  });
}

template <class T>
void write(std::string& out, const T& v) {
  if constexpr (std::same_as<T, std::string>) {
    append_json_string(out, v);
  } else if constexpr (std::same_as<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (JsonInteger<T>) {
    if constexpr (std::is_signed_v<T>)
      append_json_i64(out, v);
    else
      append_json_u64(out, v);
  } else if constexpr (std::same_as<T, Value>) {
    append_json(out, v);
  } else if constexpr (is_optional<T>::value) {
    if (v)
      write(out, *v);
    else
      out += "null";
  } else if constexpr (is_vector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out.push_back(',');
      first = false;
      write(out, item);
    }
    out.push_back(']');
  } else if constexpr (JsonWord<T>) {
    append_json_string(out, word_of(v));
  } else if constexpr (JsonRecord<T>) {
    out.push_back('{');
    // Starts with first set, so no comma precedes the first written field.
    write_fields(out, v, true);
    out.push_back('}');
  } else if constexpr (JsonUnion<T>) {
    constexpr auto& s = table_of<T>;
    const typename T::variant_type& alt = v;
    out.push_back('{');
    append_json_string(out, s.tag);
    out.push_back(':');
    append_json_string(out, s.words[alt.index()]);
    // The tag comes first, then the alternative's fields with first false, so each of them is
    // preceded by a comma.
    std::visit([&](const auto& rec) { write_fields(out, rec, false); }, alt);
    out.push_back('}');
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

template <class T>
Value value_of(const T& v);

template <JsonRecord T>
void value_fields(Object& o, const T& v) {
  each_field<T>([&](const auto& f, std::size_t) {
    const auto& m = v.*(f.member);
    if (f.omit_absent && absent(m)) return true;
    if constexpr (JsonInteger<std::remove_cvref_t<decltype(m)>> && std::is_signed_v<std::remove_cvref_t<decltype(m)>>) {
      if (f.unsigned_form) {
        o.insert_or_assign(std::string(f.name), Value(m < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(m)));
        return true;
      }
    }
    o.insert_or_assign(std::string(f.name), value_of(m));
    return true;
  });
}

template <class T>
Value value_of(const T& v) {
  if constexpr (std::same_as<T, std::string> || std::same_as<T, bool> || JsonInteger<T>) {
    return Value(v);
  } else if constexpr (std::same_as<T, Value>) {
    return v;
  } else if constexpr (is_optional<T>::value) {
    // An empty optional becomes a null Value.
    return v ? value_of(*v) : Value();
  } else if constexpr (is_vector<T>::value) {
    Value::Array a;
    a.reserve(v.size());
    for (const auto& item : v) a.push_back(value_of(item));
    return Value(std::move(a));
  } else if constexpr (JsonWord<T>) {
    return Value(word_of(v));
  } else if constexpr (JsonRecord<T>) {
    Object o;
    value_fields(o, v);
    return Value(std::move(o));
  } else if constexpr (JsonUnion<T>) {
    constexpr auto& s = table_of<T>;
    const typename T::variant_type& alt = v;
    Object o;
    // The tag is inserted first, followed by the alternative's fields in the same object.
    o.insert_or_assign(std::string(s.tag), Value(s.words[alt.index()]));
    std::visit([&](const auto& rec) { value_fields(o, rec); }, alt);
    return Value(std::move(o));
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

}  // namespace detail

// ---- entry points ----

// Reads one T from a reader positioned in a JSON text; the failure stays in the reader.
template <class T>
bool read_from(Reader& r, T& out) {
  detail::Cursor c(r);
  return detail::read_text(c, out);
}

// One T from text; then only white space.
template <class T>
[[nodiscard]] qm::base::Result<T> read_json(std::string_view text) {
  Reader r(text);
  detail::Cursor c(r);
  T out{};
  // finish refuses anything after the value other than white space.
  if (!detail::read_text(c, out) || !r.finish()) return fail(r.error());
  return out;
}

// The same from bytes: every string must be valid UTF-8.
template <class T>
[[nodiscard]] qm::base::Result<T> read_json_bytes(std::string_view bytes) {
  // The second argument puts the reader in byte mode, where strings are checked as UTF-8.
  Reader r(bytes, true);
  detail::Cursor c(r);
  T out{};
  if (!detail::read_text(c, out) || !r.finish()) return fail(r.error());
  return out;
}

// One T from an already parsed value (no positions in the texts).
template <class T>
[[nodiscard]] qm::base::Result<T> read_json_value(Value v) {
  // name_fields stays false, so failures from a parsed Value carry no field prefix.
  detail::Tree t{false, {}};
  T out{};
  if (!detail::read_tree(t, v, out)) return fail(std::move(t.error));
  return out;
}

template <class T>
  requires(!std::same_as<T, Value>)
void append_json(std::string& out, const T& v) {
  detail::write(out, v);
}

template <class T>
  requires(!std::same_as<T, Value>)
std::string to_json(const T& v) {
  std::string out;
  detail::write(out, v);
  return out;
}

template <class T>
Value to_json_value(const T& v) {
  return detail::value_of(v);
}

}  // namespace qm::proto

// Instantiates the entry points for T (in the one source that defines T's records). A tagged
// union is read from text only (its entries are collected while reading).
#define QM_JSON_UNION_ENTRY_POINTS(T)                                             \
  template bool ::qm::proto::read_from<T>(::qm::proto::Reader&, T&);              \
  template ::qm::base::Result<T> qm::proto::read_json<T>(std::string_view);       \
  template ::qm::base::Result<T> qm::proto::read_json_bytes<T>(std::string_view); \
  template void qm::proto::append_json<T>(std::string&, const T&);                \
  template std::string qm::proto::to_json<T>(const T&);                           \
  template ::qm::proto::Value qm::proto::to_json_value<T>(const T&);
// Adds read_json_value, which the union form leaves out because read_tree has no branch for tagged
// unions.
#define QM_JSON_ENTRY_POINTS(T) \
  QM_JSON_UNION_ENTRY_POINTS(T) \
  template ::qm::base::Result<T> qm::proto::read_json_value<T>(::qm::proto::Value);
