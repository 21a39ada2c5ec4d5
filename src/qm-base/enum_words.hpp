#pragma once
// Enumerations that travel as words: each enum's word list is declared once, beside the enum, with
// a compile-time check that the list has exactly one word per enumerator; one lookup serves every
// reader (JSON and TOML alike) with the one "unknown variant" text.

#include <concepts>  // IWYU pragma: keep (std::convertible_to in a requires-expression)
#include <cstddef>
#include <iterator>  // IWYU pragma: keep (std::size in QM_ENUM_WORDS)
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace qm::base {

// The words of an enumeration, in declaration order (the enumerator's value is its index).
using Words = std::span<const std::string_view>;

namespace detail {

// Whether V names an enumerator: the compiler spells a named value by its name and any other by
// a cast ("(E)3"), in the signature of a function instantiated for it.
template <auto V>
constexpr bool names_enumerator() {
  // gcc: "... [with auto V = E::name]" or "... [with auto V = (E)3]"; clang: "... [V = E::name]".
  std::string_view sig = __PRETTY_FUNCTION__;
  auto at = sig.rfind("V = ");
  return at != std::string_view::npos && sig[at + 4] != '(';
}

template <class E, std::size_t... I>
constexpr bool enumerators_are(std::index_sequence<I...>) {
  using U = std::underlying_type_t<E>;
  return (names_enumerator<static_cast<E>(static_cast<U>(I))>() && ...) &&
         !names_enumerator<static_cast<E>(static_cast<U>(sizeof...(I)))>();
}

}  // namespace detail

// True when E's enumerators are exactly 0 .. N-1.
template <class E, std::size_t N>
constexpr bool enum_has_exactly() {
  return detail::enumerators_are<E>(std::make_index_sequence<N>{});
}

// An enumeration with a declared word list (found by argument-dependent lookup of enum_words).
template <class E>
concept WordEnum = std::is_enum_v<E> && requires(E e) {
  { enum_words(e) } -> std::convertible_to<Words>;
};

template <WordEnum E>
constexpr Words words_of() {
  return enum_words(E{});
}

template <WordEnum E>
constexpr std::string_view word_of(E e) {
  return enum_words(e)[static_cast<std::size_t>(e)];
}

// The enumerator whose word is exactly `word`.
template <WordEnum E>
constexpr std::optional<E> enum_from_word(std::string_view word) {
  Words words = enum_words(E{});
  for (std::size_t i = 0; i < words.size(); ++i)
    if (words[i] == word) return static_cast<E>(i);
  return std::nullopt;
}

// The index of `word` in a list, or nothing.
std::optional<std::size_t> word_index(std::string_view word, Words words) noexcept;

// "unknown variant `{word}`, expected {`a`, `a` or `b`, one of `a`, `b`, `c`}".
std::string unknown_variant(std::string_view word, Words words);

}  // namespace qm::base

// Declares the words of enumeration E in its own namespace (kWords: a std::string_view array in
// enumerator order). Fails to compile when the list is longer or shorter than the enumeration.
#define QM_ENUM_WORDS(E, kWords)                                                                  \
  static_assert(::qm::base::enum_has_exactly<E, std::size(kWords)>(),                             \
                "the word list of " #E " must have one word per enumerator");                     \
  constexpr ::qm::base::Words enum_words(E) { return kWords; }
