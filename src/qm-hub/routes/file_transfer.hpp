#pragma once
// GET and POST of /v1/files/{ticket}: a download of a stored file or an upload into a
// conversation, each allowed by a one-time ticket from file.ticket.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "qm-hub/core/transfer_slots.hpp"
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

// What transfers may take. Each transfer holds a connection slot for as long as its peer takes,
// so together they take at most half the listener's slots (the rest stay for signing in and the
// other routes) and one caller (a device, a chat account) at most `per_caller` of them. An upload
// must leave the data directory's file system `keep_free_percent` of its size and
// `keep_free_bytes` free, so the databases and the audit log always have room.
struct TransferLimits {
  std::uint32_t at_once = kMaxConnections / 2;
  std::uint32_t per_caller = 8;
  std::uint64_t keep_free_bytes = std::uint64_t{1} << 30;
  std::uint32_t keep_free_percent = 5;
};

// Whether an upload of `length` bytes keeps the room above on a file system of `size` bytes with
// `available` bytes free to this user.
bool upload_keeps_room(const TransferLimits& limits, std::uint64_t size, std::uint64_t available,
                       std::uint64_t length);

// Serves one request on /v1/files/: `ticket` is the path after the prefix; the request's whole
// target must be exactly that path.
void handle_files(Hub& hub, int fd, const RequestHead& head, std::string_view ticket, TransferSlots& slots,
                  const TransferLimits& limits = {}, const UploadTimes& times = {});

}  // namespace qm::hub
