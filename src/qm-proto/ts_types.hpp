#pragma once
// TypeScript declarations from the records' field tables, so that the web client reads the
// shapes the hub writes and a field renamed here fails the client's type check.
//
// A record becomes an object type with its JSON names; an enumeration with words a union of its
// words; a tagged union a union of its variants, each with its tag word. Integers are numbers,
// `Value` is unknown, a list an array; an optional field is `T | null`, marked `?` when it may be
// missing (or_default, omit_if_absent). Nested records are declared before the record using them.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qm-proto/json_record.hpp"

namespace qm::proto {

class TsTypes {
 public:
  // Declares T (and every record, union and enumeration it reaches) once.
  template <class T>
  void add() {
    (void)type_of<T>();
  }
  // Declares T under its own name even when no record reaches it.
  template <class T>
  void add_as(std::string_view name) {
    declare(std::string(name), type_of<T>());
  }
  // The name (or inline form) of T, declaring what it reaches.
  template <class T>
  std::string name_of() {
    return type_of<T>();
  }
  // An object type from fixed keys to type names, such as event kinds to their data.
  void add_map(std::string_view name, const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string body = "{";
    for (const auto& [key, type] : entries) body += "\n  \"" + key + "\": " + type + ";";
    declare(std::string(name), body + "\n}");
  }
  const std::string& text() const noexcept { return text_; }

 private:
  // The TS name a record or union is declared under: its table name, "::" dropped.
  static std::string ts_name(std::string_view table_name) {
    std::string out;
    for (char c : table_name)
      if (c != ':') out.push_back(c);
    return out;
  }

  void declare(const std::string& name, const std::string& body) {
    if (!declared_.insert(name).second) return;
    text_ += "export type " + name + " =" + (body.starts_with('\n') ? "" : " ") + body + ";\n\n";
  }

  // An object type; `indent` is that of the line the type starts on.
  template <class R>
  std::string fields_of(std::string_view indent = "") {
    constexpr auto table = R::json();
    std::string body = "{";
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            using M = typename std::decay_t<decltype(fd)>::member_type;
            const bool maybe_missing = fd.defaulted || fd.omit_absent;
            body += "\n  " + std::string(indent) + std::string(fd.name) + (maybe_missing ? "?: " : ": ") +
                    type_of<M>() + ";";
          };
          (void)one;  // a record without fields
          (one(f), ...);
        },
        table.fields);
    return body + (table.size ? "\n" + std::string(indent) + "}" : "}");
  }

  template <class U, std::size_t... I>
  std::string union_body(std::index_sequence<I...>) {
    constexpr auto table = U::json();
    std::string body;
    auto one = [&](auto index) {
      using Alt = std::variant_alternative_t<decltype(index)::value, typename U::variant_type>;
      std::string tag = "{ " + std::string(table.tag) + ": \"" + std::string(table.words[decltype(index)::value]) + "\" }";
      std::string alt;
      if constexpr (JsonRecord<Alt>) {
        if constexpr (Alt::json().is_variant) alt = fields_of<Alt>("  ");
        else alt = type_of<Alt>();
      } else {
        alt = type_of<Alt>();
      }
      body += "\n  | " + tag + " & " + alt;
    };
    (one(std::integral_constant<std::size_t, I>{}), ...);
    return body;
  }

  template <class M>
  std::string type_of() {
    if constexpr (requires { M::ts_type; }) {
      return std::string(M::ts_type);  // a wrapper that travels as a plain JSON value
    } else if constexpr (std::is_same_v<M, std::string>) {
      return "string";
    } else if constexpr (std::is_same_v<M, bool>) {
      return "boolean";
    } else if constexpr (JsonInteger<M>) {
      return "number";
    } else if constexpr (std::is_same_v<M, Value>) {
      return "unknown";
    } else if constexpr (detail::is_optional<M>::value) {
      std::string inner = type_of<typename M::value_type>();
      return inner == "unknown" ? inner : inner + " | null";
    } else if constexpr (detail::is_vector<M>::value) {
      std::string inner = type_of<typename M::value_type>();
      return inner.find(' ') == std::string::npos ? inner + "[]" : "(" + inner + ")[]";
    } else if constexpr (JsonWord<M>) {
      std::string body;
      for (std::string_view w : base::words_of<M>()) body += (body.empty() ? "\"" : " | \"") + std::string(w) + "\"";
      return body;
    } else if constexpr (JsonUnion<M>) {
      constexpr auto table = M::json();
      std::string name = ts_name(table.name);
      if (!declared_.contains(name))
        declare(name, union_body<M>(std::make_index_sequence<std::variant_size_v<typename M::variant_type>>{}));
      return name;
    } else if constexpr (JsonRecord<M>) {
      constexpr auto table = M::json();
      if (table.is_variant) return fields_of<M>();
      std::string name = ts_name(table.name);
      // A record without fields takes no keys (a bare "{}" would take any object).
      if (!declared_.contains(name)) declare(name, table.size ? fields_of<M>() : "Record<string, never>");
      return name;
    } else {
      static_assert(sizeof(M) == 0, "a field type with no TypeScript form");
    }
  }

  std::set<std::string> declared_;
  std::string text_;
};

}  // namespace qm::proto
