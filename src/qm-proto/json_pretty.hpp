#pragma once
// JSON for a person to read: two blanks per level, one member or element per line, empty objects
// and arrays as {} and [].

#include <string>

#include "qm-proto/json_value.hpp"

namespace qm::proto {

std::string to_pretty_json(const Value& v);

}  // namespace qm::proto
