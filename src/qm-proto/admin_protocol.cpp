#include "qm-proto/admin_protocol.hpp"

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
Result<AdminRequest> admin_request_from_str(std::string_view line) { return read_json_bytes<AdminRequest>(line); }

Result<Response> response_from_str(std::string_view line) { return read_json<Response>(line); }

}  // namespace qm::proto
