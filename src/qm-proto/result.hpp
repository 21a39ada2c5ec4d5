#pragma once
// The one failure type of this library: a value or the exact error text a peer or user sees.

#include <version>

#include <string>
#include <utility>

#if defined(__cpp_lib_expected)
#include <expected>
#else
#include <cstdlib>
#include <variant>
#endif

namespace qm::proto {

#if defined(__cpp_lib_expected)

template <class T>
using Result = std::expected<T, std::string>;
using Unexpected = std::unexpected<std::string>;
// The same with an error type of its own (the control client's ControlError).
template <class T, class E>
using Expected = std::expected<T, E>;
template <class E>
using UnexpectedOf = std::unexpected<E>;

#else

// clang 14 (the fuzzing toolchain here) has no std::expected over libstdc++ 12; this stand-in
// offers the part of its interface the library itself uses.
template <class E>
struct UnexpectedOf {
  explicit UnexpectedOf(E e) : error(std::move(e)) {}
  E error;
};
struct Unexpected : UnexpectedOf<std::string> {
  using UnexpectedOf<std::string>::UnexpectedOf;
};

template <class T, class E>
class Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Expected(UnexpectedOf<E> e) : v_(std::in_place_index<1>, std::move(e.error)) {}
  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& value() {
    if (!has_value()) std::abort();
    return std::get<0>(v_);
  }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

template <class T>
using Result = Expected<T, std::string>;

#endif

}  // namespace qm::proto
