#include "qm-proto/client_frames.hpp"

namespace qm::proto {

bool read_client_frame(Reader& r, ClientFrame& out) { return read_from(r, out); }

Result<ClientFrame> client_frame_from_str(std::string_view text) {
  Reader r(text);
  ClientFrame frame;
  if (!read_client_frame(r, frame) || !r.finish()) return fail(r.error());
  return frame;
}

}  // namespace qm::proto
