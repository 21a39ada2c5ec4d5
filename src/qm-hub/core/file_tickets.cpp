/*
 * Stores granted tickets by their text under one lock and reads the monotonic clock before
 * locking. take and find apply the same test: the ticket is present, now is before expires, and
 * its direction matches the download flag. expire and the other calls drop tickets outright.
 */
#include "qm-hub/core/file_tickets.hpp"

#include <utility>

namespace qm::hub {

void FileTickets::grant(std::string ticket, FileTicket grant) {
  OrderedLock lock(mu_);
  tickets_.insert_or_assign(std::move(ticket), std::move(grant));
}

std::optional<FileTicket> FileTickets::take(const std::string& ticket, bool download) {
  const auto now = steady_();
  OrderedLock lock(mu_);
  auto it = tickets_.find(ticket);
  // An expired or mismatched ticket stays until the clock removes it.
  if (it == tickets_.end() || now >= it->second.expires || it->second.is_download() != download) return std::nullopt;
  FileTicket out = std::move(it->second);
  tickets_.erase(it);
  return out;
}

std::optional<FileTicket> FileTickets::find(const std::string& ticket, bool download) const {
  const auto now = steady_();
  OrderedLock lock(mu_);
  auto it = tickets_.find(ticket);
  if (it == tickets_.end() || now >= it->second.expires || it->second.is_download() != download) return std::nullopt;
  // A copy is returned, so the stored ticket can still be taken once.
  return it->second;
}

void FileTickets::drop_granted_to(const std::string& actor) {
  OrderedLock lock(mu_);
  std::erase_if(tickets_, [&](const auto& entry) { return entry.second.actor == actor; });
}

void FileTickets::clear() {
  OrderedLock lock(mu_);
  tickets_.clear();
}

void FileTickets::expire() {
  const auto now = steady_();
  OrderedLock lock(mu_);
  std::erase_if(tickets_, [&](const auto& entry) { return entry.second.expires <= now; });
}

std::size_t FileTickets::size() const {
  OrderedLock lock(mu_);
  return tickets_.size();
}

}  // namespace qm::hub
