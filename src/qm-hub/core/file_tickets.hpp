#pragma once
// The one-time file tickets by their text. Holds the "file tickets" lock only around its map
// and calls nothing outside while holding it (the clock is read before the lock is taken).

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

#include "qm-hub/core/file_ticket.hpp"
#include "qm-hub/core/hub_log.hpp"
#include "qm-hub/util/lock_order.hpp"

namespace qm::hub {

class FileTickets {
 public:
  explicit FileTickets(MonotonicClock steady) : steady_(std::move(steady)) {}
  FileTickets(const FileTickets&) = delete;
  FileTickets& operator=(const FileTickets&) = delete;

  // Replaces a ticket of the same text.
  void grant(std::string ticket, FileTicket grant);
  // The ticket, removed, when it is there, unexpired and of that direction; otherwise it stays.
  std::optional<FileTicket> take(const std::string& ticket, bool download);
  // The same ticket looked at and left in place.
  std::optional<FileTicket> find(const std::string& ticket, bool download) const;
  // Drops every ticket granted to `actor` (a revoked device or chat account).
  void drop_granted_to(const std::string& actor);
  void clear();
  // Drops the tickets whose time is over.
  void expire();
  std::size_t size() const;

 private:
  const MonotonicClock steady_;
  mutable OrderedMutex mu_{LockRank::file_tickets, "file tickets"};
  std::unordered_map<std::string, FileTicket> tickets_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::hub
