#pragma once
// One granted file transfer: the ticket text in its URL is the whole authority, so a ticket
// serves one request and lives a minute.

#include <algorithm>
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

// How many tickets one caller may be granted in a window: three times its message rate.
inline constexpr std::uint64_t kFileTicketWindowSecs = 60;
inline std::uint32_t file_ticket_limit(const qm::config::HubSettings& settings) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{settings.limits.messages_per_minute} * 3, UINT32_MAX));
}

// The largest file a client may upload, and the most a download reads back, in bytes.
inline std::uint64_t attachment_limit(const qm::config::HubSettings& settings) {
  return std::uint64_t{settings.limits.max_attachment_mib} * 1048576;
}

}  // namespace qm::hub
