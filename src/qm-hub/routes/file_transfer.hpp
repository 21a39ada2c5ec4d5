#pragma once
// GET and POST of /v1/files/{ticket}: a download of a stored file or an upload into a
// conversation, each allowed by a one-time ticket from file.ticket.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "qm-hub/net/http_server.hpp"

namespace qm::hub {

class Hub;

// How long an upload's body may take. Each piece must come within `idle`; the whole within
// `base` plus the time the declared length needs at `min_bytes_per_sec`, so a full-size upload
// over a slow but working link gets through while a stalled one lets go of its thread.
struct UploadTimes {
  std::chrono::milliseconds idle{std::chrono::seconds(10)};
  std::chrono::milliseconds base{std::chrono::seconds(10)};
  std::uint64_t min_bytes_per_sec = 32 * 1024;

  std::chrono::milliseconds whole(std::uint64_t length) const;
};

void handle_files(Hub& hub, int fd, const RequestHead& head, std::string_view ticket, const UploadTimes& times = {});

}  // namespace qm::hub
