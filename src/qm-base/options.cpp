/*
 * Looks up one option's value with a single forward scan over the arguments.
 */
#include "qm-base/options.hpp"

namespace qm::base {

std::optional<std::string> option_value(std::span<const std::string> args, std::string_view name, JoinedValue joined) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == name) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
    // Checking for '=' right after the prefix keeps "--portal" from matching "--port"; the size
    // check keeps that index in range.
    if (joined == JoinedValue::accepted && arg.size() > name.size() && arg.starts_with(name) &&
        arg[name.size()] == '=') {
      return std::string(arg.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

}  // namespace qm::base
