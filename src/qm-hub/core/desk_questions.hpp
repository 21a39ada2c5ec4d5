#pragma once
// The terminal application's questions mirrored as hub approvals (question id to approval id),
// and the questions still to be refused at the desk. Holds the "desk questions" lock only around
// its two fields and calls nothing outside while holding it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qm-hub/util/lock_order.hpp"

namespace qm::hub {

class DeskQuestions {
 public:
  DeskQuestions() = default;
  DeskQuestions(const DeskQuestions&) = delete;
  DeskQuestions& operator=(const DeskQuestions&) = delete;

  bool is_mirrored(uint64_t question) const;
  void record(uint64_t question, std::string approval);
  // Removes and returns the entries whose question is not in `pending`.
  std::vector<std::pair<uint64_t, std::string>> take_except(const std::vector<uint64_t>& pending);
  // Removes and returns the question that mirrors this approval.
  std::optional<uint64_t> take_by_approval(const std::string& approval);
  // Mirrored questions, or refusals still to be sent, exist.
  bool any() const;
  // Forgets the questions these approvals mirrored and queues them to be refused at the desk.
  void refuse_of(const std::vector<std::string>& approvals);
  std::vector<uint64_t> take_refusals();

 private:
  mutable OrderedMutex mu_{LockRank::hub_table, "desk questions"};
  std::map<uint64_t, std::string> questions_ QM_GUARDED_BY(mu_);
  std::vector<uint64_t> refusals_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::hub
