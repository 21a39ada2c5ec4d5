// A conversation's mode: the stored word, with trusted bounded by a deadline held in memory.
#include <algorithm>

#include "qm-hub/core/hub.hpp"

namespace qm::hub {

namespace {

using qm::proto::AgentMode;
using qm::proto::Object;
using qm::proto::Value;

constexpr uint32_t kDefaultTrustedMinutes = 10;
constexpr uint32_t kMostTrustedMinutes = 120;

// Examples: no minutes gives 10 minutes (600 s), 0 is raised to 1 (60 s), and 500 is capped at 120
// (7200 s).
std::chrono::seconds trusted_length(bool with_minutes, uint32_t minutes) {
  uint32_t m = with_minutes ? minutes : kDefaultTrustedMinutes;
  if (m == 0) m = 1;
  return std::chrono::seconds(60 * std::min(m, kMostTrustedMinutes));
}

}  // namespace

// An unknown conversation counts as ask. A stored trusted mode holds only while trusted_modes_
// still has its deadline; otherwise it is reported as ask.
AgentMode Hub::effective_mode(const std::string& conversation) {
  auto row = store_->get_conversation(conversation);
  if (!row) return AgentMode::ask;
  if (row->info.mode != AgentMode::trusted) return row->info.mode;
  return trusted_modes_.is_trusted(conversation) ? AgentMode::trusted : AgentMode::ask;
}

void Hub::apply_mode(const Caller& caller, const std::string& conversation, AgentMode mode, bool with_minutes,
                     uint32_t minutes) {
  // The in-memory deadline changes before the store is updated, and stays changed even if the
  // update fails or finds no row; in that case nothing is audited or emitted.
  if (mode == AgentMode::trusted)
    trusted_modes_.grant(conversation, trusted_length(with_minutes, minutes));
  else
    trusted_modes_.end(conversation);
  auto updated = store_->update_conversation_mode(conversation, mode);
  if (!updated || !*updated) return;
  (void)audit("mode.set", caller.actor(), caller.channel(), conversation,
              Value(Object{{"mode", std::string(qm::base::word_of(mode))},
                           {"minutes", with_minutes ? Value(minutes) : Value()}}));
  emit_conversation_updated((*updated)->info);
}

}  // namespace qm::hub
