/*
 * Keeps the question-to-approval map and the refusal queue, and each call takes the lock once.
 * record adds an entry or overwrites one, take_except and take_by_approval remove entries for the
 * caller to handle, and refuse_of moves entries into the refusal queue that take_refusals empties.
 */
#include "qm-hub/core/desk_questions.hpp"

#include <algorithm>

namespace qm::hub {

bool DeskQuestions::is_mirrored(uint64_t question) const {
  OrderedLock lock(mu_);
  return questions_.contains(question);
}

void DeskQuestions::record(uint64_t question, std::string approval) {
  OrderedLock lock(mu_);
  questions_.insert_or_assign(question, std::move(approval));
}

std::vector<std::pair<uint64_t, std::string>> DeskQuestions::take_except(const std::vector<uint64_t>& pending) {
  std::vector<std::pair<uint64_t, std::string>> gone;
  OrderedLock lock(mu_);
  for (auto it = questions_.begin(); it != questions_.end();) {
    // Each entry is checked against the whole of pending by a linear search, and its approval text
    // is moved out before the erase.
    if (std::find(pending.begin(), pending.end(), it->first) == pending.end()) {
      gone.emplace_back(it->first, std::move(it->second));
      it = questions_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

std::optional<uint64_t> DeskQuestions::take_by_approval(const std::string& approval) {
  OrderedLock lock(mu_);
  // The scan runs in ascending question order, so if two questions share an approval, only the
  // lowest one is removed.
  auto it = std::find_if(questions_.begin(), questions_.end(), [&](const auto& e) { return e.second == approval; });
  if (it == questions_.end()) return std::nullopt;
  uint64_t question = it->first;
  questions_.erase(it);
  return question;
}

bool DeskQuestions::any() const {
  OrderedLock lock(mu_);
  return !questions_.empty() || !refusals_.empty();
}

void DeskQuestions::refuse_of(const std::vector<std::string>& approvals) {
  // Returns before taking the lock when there is nothing to match.
  if (approvals.empty()) return;
  OrderedLock lock(mu_);
  for (auto it = questions_.begin(); it != questions_.end();) {
    if (std::find(approvals.begin(), approvals.end(), it->second) != approvals.end()) {
      refusals_.push_back(it->first);
      it = questions_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<uint64_t> DeskQuestions::take_refusals() {
  OrderedLock lock(mu_);
  return std::exchange(refusals_, {});
}

}  // namespace qm::hub
