// libFuzzer target: the admin socket's request reader on arbitrary bytes, as they come off the
// socket; whatever reads is written back as a line and must read back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qm-proto/admin_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto request = qm::proto::admin_request_from_str(line);
  if (!request) {
    if (request.error().empty()) std::abort();
    // A refusal quotes the request back through the line encoder, which must take it.
    (void)qm::proto::write_response_line(qm::proto::Response{false, request.error(), {}});
    return 0;
  }
  std::string written = qm::proto::write_admin_request_line(*request);
  auto again = qm::proto::admin_request_from_str(written);
  if (!again || qm::proto::write_admin_request_line(*again) != written) std::abort();
  return 0;
}
