#pragma once
// Reading a program's command-line options: every program looks its valued options up here.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm::base {

// Whether "--name=value" counts as well as "--name value".
enum class JoinedValue { accepted, refused };

// The value of an option: scanning from the first argument, an argument equal to `name` gives a
// copy of the one after it (none when it is the last), and with `joined` accepted an argument
// "name=value" gives the text after "=" (possibly empty). The first argument that matches
// decides; anything else is ignored, and a value may itself begin with "--".
[[nodiscard]] std::optional<std::string> option_value(std::span<const std::string> args, std::string_view name,
                                                      JoinedValue joined = JoinedValue::accepted);

}  // namespace qm::base
