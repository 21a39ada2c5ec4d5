#pragma once
// clang 14, the fuzzing toolchain here, has no std::expected over libstdc++ 12. The fuzz build
// puts this folder first on the include path so the code under test gets a stand-in with the
// part of the interface it uses; everywhere else the real header is used.

#include <version>

#if defined(__cpp_lib_expected)
#include_next <qm-base/result.hpp>
#else
#include <cstdlib>
#include <string>
#include <utility>
#include <variant>

namespace qm::base {

struct Failure {
  std::string text;
};

template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure f) : v_(std::in_place_index<1>, std::move(f.text)) {}
  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  const std::string& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, std::string> v_;
};

inline Failure fail(std::string text) { return Failure{std::move(text)}; }

}  // namespace qm::base
#endif
