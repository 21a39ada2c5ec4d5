// libFuzzer target: one text message from a client, read into a frame as the session loop reads
// it; whatever reads is written and must read back to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qm-proto/client_frames.hpp"
#include "qm-proto/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto frame = qm::proto::client_frame_from_str(text);
  if (!frame) {
    if (frame.error().empty()) std::abort();
    return 0;
  }
  std::string written = qm::proto::to_json(*frame);
  auto again = qm::proto::client_frame_from_str(written);
  if (!again || qm::proto::to_json(*again) != written) std::abort();
  return 0;
}
