/*
 * Keeps one monotonic deadline per conversation: grant sets it to now plus the length, end drops
 * it, and is_trusted and due compare it with the clock. A caller acting on an entry from due can
 * check with holds that no later grant replaced that deadline.
 */
#include "qm-hub/conversations/trusted_modes.hpp"

namespace qm::hub {

void TrustedModes::grant(const std::string& conversation, std::chrono::seconds length) {
  const TimePoint until = steady_() + length;
  OrderedLock lock(mu_);
  until_.insert_or_assign(conversation, until);
}

void TrustedModes::end(const std::string& conversation) {
  OrderedLock lock(mu_);
  until_.erase(conversation);
}

bool TrustedModes::is_trusted(const std::string& conversation) const {
  const TimePoint now = steady_();
  OrderedLock lock(mu_);
  auto it = until_.find(conversation);
  // A deadline equal to now already reads as untrusted, just as due reports it with <=.
  return it != until_.end() && it->second > now;
}

std::vector<std::pair<std::string, TrustedModes::TimePoint>> TrustedModes::due() const {
  const TimePoint now = steady_();
  std::vector<std::pair<std::string, TimePoint>> out;
  OrderedLock lock(mu_);
  for (const auto& [id, until] : until_)
    if (until <= now) out.emplace_back(id, until);
  return out;
}

bool TrustedModes::holds(const std::string& conversation, TimePoint until) const {
  OrderedLock lock(mu_);
  auto it = until_.find(conversation);
  return it != until_.end() && it->second == until;
}

}  // namespace qm::hub
