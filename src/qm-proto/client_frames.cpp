/*
 * Reads one client message into a ClientFrame, whose variant is chosen by the "type" word through
 * the record engine.
 */
#include "qm-proto/client_frames.hpp"

#include "qm-proto/json_engine.hpp"

namespace qm::proto {

bool read_client_frame(Reader& r, ClientFrame& out) { return read_from(r, out); }

[[nodiscard]] qm::base::Result<ClientFrame> client_frame_from_str(std::string_view text) {
  Reader r(text);
  ClientFrame frame;
  // finish() refuses anything but white space after the frame. Either failure returns the reader's
  // own error.
  if (!read_client_frame(r, frame) || !r.finish()) return fail(r.error());
  return frame;
}

}  // namespace qm::proto

// The record engine's entry points for the records defined here.
QM_JSON_UNION_ENTRY_POINTS(qm::proto::ClientFrame)
QM_JSON_ENTRY_POINTS(qm::proto::ClientInfo)
QM_JSON_ENTRY_POINTS(qm::proto::ConnectFrame)
QM_JSON_ENTRY_POINTS(qm::proto::PairFrame)
QM_JSON_ENTRY_POINTS(qm::proto::CallFrame)
QM_JSON_ENTRY_POINTS(qm::proto::PingFrame)
QM_JSON_ENTRY_POINTS(qm::proto::ClientKind)
