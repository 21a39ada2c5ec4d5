#pragma once
// qm::base::source_location: std::source_location where the standard library has it. Debian's
// clang (the lint and fuzzing toolchain) over libstdc++ 12 lacks the builtin it rests on; there a
// stand-in made of the builtins clang does have gives the same file, line and function.

#include <version>

#if defined(__cpp_lib_source_location)

#include <source_location>

namespace qm::base {
using std::source_location;
}  // namespace qm::base

#else

#include <cstdint>

namespace qm::base {

class source_location {
 public:
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION(),
                                           std::uint_least32_t line = __builtin_LINE()) noexcept {
    source_location here;
    here.file_ = file;
    here.function_ = function;
    here.line_ = line;
    return here;
  }
  constexpr source_location() noexcept = default;
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr std::uint_least32_t column() const noexcept { return 0; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  std::uint_least32_t line_ = 0;
};

}  // namespace qm::base

#endif
