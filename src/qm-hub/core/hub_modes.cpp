// Trusted-mode deadlines and the one-time file tickets: two small maps, each under its own lock,
// never held while the store, the audit log or the event log is called.
#include <algorithm>
#include <mutex>

#include "qm-hub/core/hub.hpp"

namespace qm::hub {

namespace {

using qm::proto::AgentMode;
using qm::proto::Object;
using qm::proto::Value;

constexpr uint32_t kDefaultTrustedMinutes = 10;
constexpr uint32_t kMostTrustedMinutes = 120;

std::chrono::seconds trusted_length(bool with_minutes, uint32_t minutes) {
  uint32_t m = with_minutes ? minutes : kDefaultTrustedMinutes;
  if (m == 0) m = 1;
  return std::chrono::seconds(60 * std::min(m, kMostTrustedMinutes));
}

}  // namespace

AgentMode Hub::effective_mode(const std::string& conversation) {
  auto row = store_->get_conversation(conversation);
  if (!row) return AgentMode::ask;
  if (row->info.mode != AgentMode::trusted) return row->info.mode;
  std::lock_guard lock(trusted_mu_);
  auto it = trusted_until_.find(conversation);
  return it != trusted_until_.end() && it->second > steady_() ? AgentMode::trusted : AgentMode::ask;
}

void Hub::apply_mode(const Caller& caller, const std::string& conversation, AgentMode mode, bool with_minutes,
                     uint32_t minutes) {
  {
    std::lock_guard lock(trusted_mu_);
    if (mode == AgentMode::trusted)
      trusted_until_.insert_or_assign(conversation, steady_() + trusted_length(with_minutes, minutes));
    else
      trusted_until_.erase(conversation);
  }
  auto updated = store_->update_conversation_mode(conversation, mode);
  if (!updated || !*updated) return;
  (void)audit("mode.set", caller.actor(), caller.channel(), conversation,
              Value(Object{{"mode", std::string(qm::base::word_of(mode))},
                           {"minutes", with_minutes ? Value(minutes) : Value()}}));
  emit_event(conversation, "conversation.updated", qm::proto::serialize_conversation_info((*updated)->info), true);
}

void Hub::grant_file_ticket(std::string ticket, FileTicket grant) {
  std::lock_guard lock(tickets_mu_);
  file_tickets_.insert_or_assign(std::move(ticket), std::move(grant));
}

std::optional<FileTicket> Hub::take_file_ticket(const std::string& ticket, bool download) {
  std::lock_guard lock(tickets_mu_);
  auto it = file_tickets_.find(ticket);
  // An expired or mismatched ticket stays until the clock removes it.
  if (it == file_tickets_.end() || steady_() >= it->second.expires || it->second.is_download() != download)
    return std::nullopt;
  FileTicket out = std::move(it->second);
  file_tickets_.erase(it);
  return out;
}

std::size_t Hub::file_ticket_count() const {
  std::lock_guard lock(tickets_mu_);
  return file_tickets_.size();
}

}  // namespace qm::hub
