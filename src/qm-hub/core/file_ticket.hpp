#pragma once
// One granted file transfer: the ticket text in its URL is the whole authority, so a ticket
// serves one request and lives a minute.

#include <chrono>
#include <optional>
#include <string>

namespace qm::hub {

struct FileTicket {
  std::string actor;                        // who asked for it
  std::optional<std::string> file_id;       // a download of this stored file
  std::optional<std::string> conversation;  // an upload into this conversation
  std::chrono::steady_clock::time_point expires;

  bool is_download() const noexcept { return file_id.has_value(); }
};

}  // namespace qm::hub
