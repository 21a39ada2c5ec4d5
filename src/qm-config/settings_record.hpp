#pragma once
// One table of field rules per settings record drives both its reader and its writer, so the key
// list, the key order and each key's kind are stated once.

#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "qm-config/settings_value.hpp"

namespace qm::config {

template <class R>
struct FieldRule {
  std::string_view key;
  std::function<ReadResult<void>(const TomlValue&, R&)> read;
  std::function<qm::base::Result<void>(TomlValue&, const R&)> write;
};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
[[nodiscard]] ReadResult<T> read_plain(const TomlValue& v) {
  if constexpr (std::is_same_v<T, std::string>) return read_text(v);
  else if constexpr (std::is_same_v<T, bool>) return read_bool(v);
  else if constexpr (std::is_same_v<T, std::uint16_t>) return read_u16(v);
  else if constexpr (std::is_same_v<T, std::uint32_t>) return read_u32(v);
  else if constexpr (std::is_same_v<T, std::uint64_t>) return read_u64(v);
  else if constexpr (std::is_same_v<T, std::int32_t>) return read_i32(v);
  else if constexpr (std::is_same_v<T, float>) return read_f32(v);
  else if constexpr (std::is_same_v<T, double>) return read_f64(v);
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) return read_text_list(v);
  else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) return read_text_map(v);
  else if constexpr (SettingsEnum<T>) return read_enum<T>(v);
  else if constexpr (is_optional<T>::value) {
    auto inner = read_plain<typename T::value_type>(v);
    if (!inner) return qm::base::unexpected(std::move(inner).error());
    return T(std::move(*inner));
  } else static_assert(sizeof(T) == 0, "no value rule for this field type");
}

}  // namespace detail

// A key whose kind follows from the member's type.
template <class R, class T>
FieldRule<R> field(std::string_view key, T R::*member) {
  return FieldRule<R>{
      key,
      [member](const TomlValue& v, R& r) -> ReadResult<void> {
        auto x = detail::read_plain<T>(v);
        if (!x) return qm::base::unexpected(std::move(x).error());
        r.*member = std::move(*x);
        return {};
      },
      [member, key](TomlValue& t, const R& r) { return write_setting_field(t, key, r.*member); }};
}

// A u64 key of the kind "usize".
template <class R>
FieldRule<R> usize_field(std::string_view key, std::uint64_t R::*member) {
  return FieldRule<R>{key,
                      [member](const TomlValue& v, R& r) -> ReadResult<void> {
                        auto x = read_usize(v);
                        if (!x) return qm::base::unexpected(std::move(x).error());
                        r.*member = *x;
                        return {};
                      },
                      [member, key](TomlValue& t, const R& r) { return write_setting_field(t, key, Usize{r.*member}); }};
}

namespace detail {

// Reads a nested record into `member` (a record or an optional one) with its own reader.
template <class R, class M, class S>
auto nested_reader(M R::*member, ReadResult<S> (*reader)(const TomlValue&)) {
  return [member, reader](const TomlValue& v, R& r) -> ReadResult<void> {
    auto x = reader(v);
    if (!x) return qm::base::unexpected(std::move(x).error());
    r.*member = std::move(*x);
    return {};
  };
}

template <class S>
[[nodiscard]] qm::base::Result<void> write_nested(TomlValue& t, std::string_view key,
                                                                qm::base::Result<TomlValue> (*writer)(const S&),
                                                                const S& value) {
  auto table = writer(value);
  if (!table) return qm::base::unexpected(std::move(table).error());
  return write_setting_field(t, key, std::move(*table));
}

}  // namespace detail

// A nested record with its own reader and writer.
template <class R, class S>
FieldRule<R> record_field(std::string_view key, S R::*member, ReadResult<S> (*reader)(const TomlValue&),
                          qm::base::Result<TomlValue> (*writer)(const S&)) {
  return FieldRule<R>{key, detail::nested_reader(member, reader),
                      [member, key, writer](TomlValue& t, const R& r) -> qm::base::Result<void> {
                        return detail::write_nested(t, key, writer, r.*member);
                      }};
}

// An optional nested record: read like a record when the key is there, left out when absent.
template <class R, class S>
FieldRule<R> optional_record_field(std::string_view key, std::optional<S> R::*member,
                                   ReadResult<S> (*reader)(const TomlValue&),
                                   qm::base::Result<TomlValue> (*writer)(const S&)) {
  return FieldRule<R>{key, detail::nested_reader(member, reader),
                      [member, key, writer](TomlValue& t, const R& r) -> qm::base::Result<void> {
                        if (!(r.*member)) return {};
                        return detail::write_nested(t, key, writer, *(r.*member));
                      }};
}

// Position of key in the rule list, matched byte for byte; nothing when it is not one of them.
template <class R>
std::optional<std::size_t> rule_index(std::span<const FieldRule<R>> rules, std::string_view key) {
  for (std::size_t i = 0; i < rules.size(); ++i)
    if (rules[i].key == key) return i;
  return std::nullopt;
}

// Reads a record: a table entry by entry in its (sorted) key order, unknown keys skipped and the first
// error ending the read with the key in front of its path; or an array by position; anything else
// is the invalid-type error naming `struct_name`. Keys that do not occur keep the values of `start`.
// A rule without a reader skips its key.
template <class R>
[[nodiscard]] ReadResult<R> read_record(const TomlValue& v, std::string_view struct_name,
                                                      std::span<const FieldRule<R>> rules, R start = R{}) {
  if (v.is_table()) {
    for (const auto& e : v.entries()) {
      auto i = rule_index(rules, e.key);
      if (!i || !rules[*i].read) continue;
      if (auto r = rules[*i].read(e.value, start); !r) return qm::base::unexpected(std::move(r).error().at(e.key));
    }
    return start;
  }
  if (v.is_array()) {
    const auto& items = v.items();
    for (std::size_t i = 0; i < items.size() && i < rules.size(); ++i) {
      if (!rules[i].read) continue;
      if (auto r = rules[i].read(items[i], start); !r) return qm::base::unexpected(std::move(r).error());
    }
    if (items.size() > rules.size())
      return qm::base::unexpected(
          ReadError{fmt::format("invalid length {}, expected fewer elements in array", items.size()), {}});
    return start;
  }
  return qm::base::unexpected(invalid_type(v, fmt::format("struct {}", struct_name)));
}

// Writes a record as a table, keys in rule order; the first failing key ends the write. A rule
// without a writer writes nothing.
template <class R>
[[nodiscard]] qm::base::Result<TomlValue> write_record(const R& r, std::span<const FieldRule<R>> rules) {
  TomlValue table = TomlValue::table();
  for (const auto& rule : rules) {
    if (!rule.write) continue;
    if (auto w = rule.write(table, r); !w) return qm::base::unexpected(std::move(w).error());
  }
  return table;
}

}  // namespace qm::config
