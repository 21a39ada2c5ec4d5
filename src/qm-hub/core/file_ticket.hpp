#pragma once
// One granted file transfer: the ticket text in its URL is the whole authority, so a ticket
// serves one request and lives a minute.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "qm-config/settings.hpp"

namespace qm::hub {

struct FileTicket {
  std::string actor;                        // who asked for it
  std::optional<std::string> file_id;       // a download of this stored file
  std::optional<std::string> conversation;  // an upload into this conversation
  std::chrono::steady_clock::time_point expires;

  bool is_download() const noexcept { return file_id.has_value(); }
};

inline constexpr std::chrono::seconds kFileTicketLife{60};

// The largest file a client may upload, and the most a download reads back, in bytes.
inline std::uint64_t attachment_limit(const qm::config::HubSettings& settings) {
  return std::uint64_t{settings.limits.max_attachment_mib} * 1048576;
}

}  // namespace qm::hub
