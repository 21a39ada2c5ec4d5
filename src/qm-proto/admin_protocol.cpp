#include "qm-proto/admin_protocol.hpp"

#include "qm-proto/json_engine.hpp"

#include <cstdio>
#include <cstdlib>

#include "qm-base/utf8.hpp"

namespace qm::proto {

void detail::check_encoded_line(std::string_view line) {
  if (base::valid_utf8(line)) return;
  std::fputs("control messages always serialize\n", stderr);
  std::abort();
}

std::string write_admin_request_line(const AdminRequest& request) { return write_line(request); }

std::string write_response_line(const Response& response) { return write_line(response); }

// The line comes off a socket unchecked, and a refusal quotes it back through the line encoder,
// which stops the program on anything but UTF-8: so every string is checked as it is read.
[[nodiscard]] qm::base::Result<AdminRequest> admin_request_from_str(std::string_view line) {
  return read_json_bytes<AdminRequest>(line);
}

[[nodiscard]] qm::base::Result<Response> response_from_str(std::string_view line) { return read_json<Response>(line); }

}  // namespace qm::proto

// The record engine's entry points for the records defined here.
QM_JSON_UNION_ENTRY_POINTS(qm::proto::AdminRequest)
QM_JSON_ENTRY_POINTS(qm::proto::Response)
QM_JSON_ENTRY_POINTS(qm::proto::admin::Ping)
QM_JSON_ENTRY_POINTS(qm::proto::admin::Status)
QM_JSON_ENTRY_POINTS(qm::proto::admin::PairNew)
QM_JSON_ENTRY_POINTS(qm::proto::admin::Devices)
QM_JSON_ENTRY_POINTS(qm::proto::admin::Revoke)
QM_JSON_ENTRY_POINTS(qm::proto::admin::Approvals)
QM_JSON_ENTRY_POINTS(qm::proto::admin::Answer)
QM_JSON_ENTRY_POINTS(qm::proto::admin::Cut)
QM_JSON_ENTRY_POINTS(qm::proto::admin::Uncut)
QM_JSON_ENTRY_POINTS(qm::proto::admin::ApprovalRequest)
QM_JSON_ENTRY_POINTS(qm::proto::admin::PaneEvent)
QM_JSON_ENTRY_POINTS(qm::proto::admin::Audit)
QM_JSON_ENTRY_POINTS(qm::proto::admin::Shutdown)
