/*
 * Provides qm::base::expected and unexpected: the standard library's own types when the library
 * declares __cpp_lib_expected, otherwise local class templates with the same interface. The local
 * expected<T, E> keeps a std::variant whose index 0 is the value and index 1 the error, so
 * has_value is just index() == 0. The void specialization keeps an error field beside a success
 * flag. unexpected wraps an error so that a constructor can tell it from a value, and unexpect_t
 * selects building the error in place. Checked access aborts rather than throwing.
 */
#pragma once
// qm::base::expected / unexpected: std::expected where the standard library has it. Debian's clang
// (the fuzzing toolchain) over libstdc++ 12 lacks it; there a stand-in with the same interface
// takes its place, so code written against std::expected builds unchanged with either.

#include <version>

#if defined(__cpp_lib_expected)

#include <expected>

namespace qm::base {
using std::bad_expected_access;
using std::expected;
using std::unexpect;
using std::unexpect_t;
using std::unexpected;
}  // namespace qm::base

#else

#include <cstdlib>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>
#include <variant>

namespace qm::base {

template <class E>
class unexpected {
 public:
  // The constraints keep this constructor from competing with unexpected's own copy and move or
  // from taking an in_place_t tag as the error.
  template <class Err = E>
    requires(!std::is_same_v<std::remove_cvref_t<Err>, unexpected> &&
             !std::is_same_v<std::remove_cvref_t<Err>, std::in_place_t> && std::is_constructible_v<E, Err>)
  constexpr explicit unexpected(Err&& e) : error_(std::forward<Err>(e)) {}
  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }
  friend constexpr bool operator==(const unexpected& a, const unexpected& b) { return a.error_ == b.error_; }

 private:
  E error_;
};
// Deduction guide: unexpected(errno) yields unexpected<int>.
template <class E>
unexpected(E) -> unexpected<E>;

struct unexpect_t {
  // The explicit default constructor stops a bare {} from converting into the tag.
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class E>
class bad_expected_access : public std::exception {
 public:
  const char* what() const noexcept override { return "bad access to expected without a value"; }
};

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;
  template <class U>
  using rebind = expected<U, E>;

  // Default construction value-initializes T in the value slot, so the object starts as a success.
  constexpr expected()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  // Excluding expected, in_place_t and unexpect_t keeps copies and tagged constructions from being
  // mistaken for a value.
  template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> &&
             !std::is_same_v<std::remove_cvref_t<U>, unexpect_t> && std::is_constructible_v<T, U>)
  constexpr expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  // An unexpected of any error type G converts into the error slot when E can be built from G, so
  // unexpected(EINVAL) fits expected<T, int>.
  template <class G>
  constexpr expected(const unexpected<G>& e) : v_(std::in_place_index<1>, e.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& e) : v_(std::in_place_index<1>, std::move(e).error()) {}
  template <class... A>
  constexpr explicit expected(std::in_place_t, A&&... a) : v_(std::in_place_index<0>, std::forward<A>(a)...) {}
  template <class... A>
  constexpr explicit expected(unexpect_t, A&&... a) : v_(std::in_place_index<1>, std::forward<A>(a)...) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  // Precondition: has_value(). With an error, get_if yields null and nothing is checked.
  constexpr T& operator*() & noexcept { return *std::get_if<0>(&v_); }
  constexpr const T& operator*() const& noexcept { return *std::get_if<0>(&v_); }
  constexpr T&& operator*() && noexcept { return std::move(*std::get_if<0>(&v_)); }
  constexpr T* operator->() noexcept { return std::get_if<0>(&v_); }
  constexpr const T* operator->() const noexcept { return std::get_if<0>(&v_); }
  // The comma operator runs checked() first, which aborts on an error, and then yields the value.
  constexpr T& value() & { return checked(), **this; }
  constexpr const T& value() const& { return checked(), **this; }
  constexpr T&& value() && { return checked(), std::move(**this); }
  // Precondition: !has_value(); no check is made.
  constexpr E& error() & noexcept { return *std::get_if<1>(&v_); }
  constexpr const E& error() const& noexcept { return *std::get_if<1>(&v_); }
  constexpr E&& error() && noexcept { return std::move(*std::get_if<1>(&v_)); }
  template <class U>
  constexpr T value_or(U&& other) const& {
    // The fallback is converted with static_cast<T>: value_or(0) on an expected<long, E> holding
    // an error gives 0L.
    return has_value() ? **this : static_cast<T>(std::forward<U>(other));
  }
  template <class U>
  constexpr T value_or(U&& other) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(other));
  }
  template <class... A>
  constexpr T& emplace(A&&... a) {
    return v_.template emplace<0>(std::forward<A>(a)...);
  }
  // On an error the callable never runs; the error is copied into the callable's own return type
  // R, which must be an expected able to hold it.
  template <class F>
  constexpr auto and_then(F&& f) & {
    using R = std::remove_cvref_t<std::invoke_result_t<F, T&>>;
    return has_value() ? std::invoke(std::forward<F>(f), **this) : R(unexpect, error());
  }
  template <class F>
  constexpr auto and_then(F&& f) && {
    using R = std::remove_cvref_t<std::invoke_result_t<F, T&&>>;
    return has_value() ? std::invoke(std::forward<F>(f), std::move(**this)) : R(unexpect, std::move(error()));
  }
  template <class F>
  constexpr auto transform(F&& f) const& {
    using U = std::remove_cv_t<std::invoke_result_t<F, const T&>>;
    if (!has_value()) return expected<U, E>(unexpect, error());
    // A callable returning void produces expected<void, E> in the success state.
    if constexpr (std::is_void_v<U>) {
      std::invoke(std::forward<F>(f), **this);
      return expected<U, E>();
    } else {
      return expected<U, E>(std::in_place, std::invoke(std::forward<F>(f), **this));
    }
  }
  // Compares the whole variant: equal only when both hold the same alternative with equal
  // contents.
  friend constexpr bool operator==(const expected& a, const expected& b) { return a.v_ == b.v_; }
  template <class U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, expected>)
  friend constexpr bool operator==(const expected& a, const U& v) {
    // A plain value equals only a success holding an equal value; an error never equals a value.
    return a.has_value() && *a == v;
  }
  template <class G>
  friend constexpr bool operator==(const expected& a, const unexpected<G>& e) {
    return !a.has_value() && a.error() == e.error();
  }

 private:
  constexpr void checked() const {
    // Built without exceptions in mind: the stand-in aborts where std::expected would throw.
    if (!has_value()) std::abort();
  }
  std::variant<T, E> v_;
};

// For void results only the error needs storage. has_ starts true, so expected<void, E>{} and
// `return {};` both mean success.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  constexpr expected() noexcept = default;
  template <class G>
  constexpr expected(const unexpected<G>& e) : error_(e.error()), has_(false) {}
  template <class G>
  constexpr expected(unexpected<G>&& e) : error_(std::move(e).error()), has_(false) {}
  template <class... A>
  constexpr explicit expected(unexpect_t, A&&... a) : error_(std::forward<A>(a)...), has_(false) {}
  // in_place with no arguments also means success.
  constexpr explicit expected(std::in_place_t) noexcept {}

  constexpr bool has_value() const noexcept { return has_; }
  constexpr explicit operator bool() const noexcept { return has_; }
  constexpr void operator*() const noexcept {}
  // Aborts on an error, as checked() does for the general template.
  constexpr void value() const {
    if (!has_) std::abort();
  }
  constexpr E& error() & noexcept { return error_; }
  constexpr const E& error() const& noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }
  template <class F>
  constexpr auto and_then(F&& f) const& {
    using R = std::remove_cvref_t<std::invoke_result_t<F>>;
    return has_ ? std::invoke(std::forward<F>(f)) : R(unexpect, error_);
  }
  friend constexpr bool operator==(const expected& a, const expected& b) {
    // Two errors compare their error values; two successes are equal with no further check.
    return a.has_ == b.has_ && (a.has_ || a.error_ == b.error_);
  }

 private:
  // The error is value-initialized even in a success, so E must be default-constructible.
  E error_{};
  bool has_ = true;
};

}  // namespace qm::base

#endif
