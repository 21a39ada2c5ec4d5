#pragma once
// Wire records as short tables. A record type declares its fields once:
//
//   struct ClientInfo {
//     std::string name;
//     std::string version;
//     ClientKind kind;
//     static constexpr auto json() {
//       return proto::record<ClientInfo>("ClientInfo", proto::field("name", &ClientInfo::name),
//                                        proto::field("version", &ClientInfo::version),
//                                        proto::field("kind", &ClientInfo::kind));
//     }
//   };
//
// and is then read (object or array form) straight from text in one pass, written compactly in
// declaration order, read from an already parsed Value, or turned into a Value. This header is all
// a record's header needs; the engine (json_engine.hpp) is included by the records' sources, which
// instantiate the entry points for their records with QM_JSON_ENTRY_POINTS.
//
// Field types: std::string, bool, unsigned and signed integers (width in texts: u8 ... u64, i64),
// Value (any JSON), std::vector<T>, std::optional<T>, enumerations with words (declared with QM_ENUM_WORDS), nested records.
// Presence: a plain field is required; std::optional<T> is absent when missing or null (but
// must be given in the array form); .or_default() lets it be missing (and left off the end of
// the array form), taking T{}; .omit_if_absent() leaves it out of written objects when absent
// (nullopt, a null Value, an empty list) instead of writing null; .keep_null() (std::optional<Value>
// only) reads a given null as a present null; .written_unsigned() writes a signed member as a
// non-negative integer.
//
// Tagged unions: a type deriving from std::variant<Records...> with json() returning
// tagged_union<U>(name, tag key, words...). All entries are collected before the variant's
// record is read from them, so the tag may stand anywhere.

#include <fmt/format.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qm-base/enum_words.hpp"
#include "qm-proto/json_reader.hpp"
#include "qm-proto/json_value.hpp"
#include "qm-proto/json_writer.hpp"
#include "qm-proto/result.hpp"

namespace qm::proto {

using base::Words;
using base::word_of;

template <class T, class M>
struct Field {
  using record_type = T;
  using member_type = M;
  std::string_view name;
  M T::*member;
  bool defaulted = false;
  bool omit_absent = false;
  bool null_kept = false;
  bool unsigned_form = false;

  constexpr Field or_default() const {
    Field f = *this;
    f.defaulted = true;
    return f;
  }
  constexpr Field omit_if_absent() const {
    Field f = *this;
    f.omit_absent = true;
    return f;
  }
  // An optional JSON value whose null, when given, is kept as a present null (only a missing key
  // is absent), so that a stored record written back keeps the key.
  constexpr Field keep_null() const
    requires std::same_as<M, std::optional<Value>>
  {
    Field f = *this;
    f.null_kept = true;
    return f;
  }
  // A signed integer held in memory that travels as an unsigned one: written as a non-negative
  // integer, a negative value as 0.
  constexpr Field written_unsigned() const
    requires(std::is_integral_v<M> && std::is_signed_v<M>)
  {
    Field f = *this;
    f.unsigned_form = true;
    return f;
  }
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
  return {name, member};
}

template <class T, class... Fs>
struct RecordTable {
  std::string_view name;  // "ClientInfo", or "ClientFrame::Ping" for a struct variant
  bool is_variant;
  std::tuple<Fs...> fields;
  static constexpr std::size_t size = sizeof...(Fs);
  static_assert(sizeof...(Fs) <= 64, "records track seen fields in 64 bits");
};

// A record named in error texts as "struct {name}".
template <class T, class... Fs>
constexpr RecordTable<T, Fs...> record(std::string_view name, Fs... fields) {
  return {name, false, {fields...}};
}
// The fields of a union's variant that has no record of its own: "struct variant {name}".
template <class T, class... Fs>
constexpr RecordTable<T, Fs...> struct_variant(std::string_view name, Fs... fields) {
  return {name, true, {fields...}};
}

template <class U, std::size_t N>
struct UnionTable {
  std::string_view name;
  std::string_view tag;
  std::array<std::string_view, N> words;  // in the order of U's alternatives
};

template <class U, class... W>
constexpr UnionTable<U, sizeof...(W)> tagged_union(std::string_view name, std::string_view tag, W... words) {
  return {name, tag, {std::string_view(words)...}};
}

using base::unknown_variant;

namespace detail {

template <class S>
struct is_record_table : std::false_type {};
template <class T, class... Fs>
struct is_record_table<RecordTable<T, Fs...>> : std::true_type {};
template <class S>
struct is_union_table : std::false_type {};
template <class U, std::size_t N>
struct is_union_table<UnionTable<U, N>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

}  // namespace detail

template <class T>
concept JsonRecord = requires { T::json(); } && detail::is_record_table<decltype(T::json())>::value;
template <class T>
concept JsonUnion = requires { T::json(); } && detail::is_union_table<decltype(T::json())>::value;
template <class E>
concept JsonWord = base::WordEnum<E>;
template <class T>
concept JsonInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

// A word compared exactly; else the unknown-variant text.
template <JsonWord E>
[[nodiscard]] qm::base::Result<E> word_from(std::string_view word) {
  if (auto e = base::enum_from_word<E>(word)) return *e;
  return fail(unknown_variant(word, base::words_of<E>()));
}

// A tagged union: derive from TaggedVariant<Records...> and add json() returning tagged_union.
template <class... Alts>
struct TaggedVariant : std::variant<Alts...> {
  using variant_type = std::variant<Alts...>;
  using variant_type::variant_type;
  TaggedVariant() = default;
};

// ---- entry points (defined in json_engine.hpp, instantiated by the records' sources) ----

// Reads one T from a reader positioned in a JSON text; the failure stays in the reader.
template <class T>
bool read_from(Reader& r, T& out);
// One T from text; then only white space.
template <class T>
[[nodiscard]] qm::base::Result<T> read_json(std::string_view text);
// The same from bytes: every string must be valid UTF-8.
template <class T>
[[nodiscard]] qm::base::Result<T> read_json_bytes(std::string_view bytes);
// One T from an already parsed value (no positions in the texts).
template <class T>
[[nodiscard]] qm::base::Result<T> read_json_value(Value v);
template <class T>
  requires(!std::same_as<T, Value>)
void append_json(std::string& out, const T& v);
template <class T>
  requires(!std::same_as<T, Value>)
std::string to_json(const T& v);
template <class T>
Value to_json_value(const T& v);

}  // namespace qm::proto
