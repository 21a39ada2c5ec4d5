// libFuzzer target: the value reader on arbitrary bytes, and the writer on whatever it reads.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qm-proto/json_engine.hpp"
#include "qm-proto/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool bytes : {false, true}) {
    auto v = bytes ? qm::proto::json_value_from_bytes(text) : qm::proto::json_value_from_str(text);
    if (!v) {
      if (v.error().empty()) std::abort();
      continue;
    }
    // What was read is written and reads back the same.
    std::string out = qm::proto::to_json(*v);
    auto again = qm::proto::json_value_from_str(out);
    if (!again || !(*again == *v) || qm::proto::to_json(*again) != out) std::abort();
  }
  return 0;
}
