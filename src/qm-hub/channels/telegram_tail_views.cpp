/*
 * Implements the tail view table behind one lock per call; entries are found by the key add hands
 * out, counted up from 1, because take_due's erasing shifts their positions.
 */
#include "qm-hub/channels/telegram_tail_views.hpp"

#include <algorithm>
#include <utility>

namespace qm::hub {

void TailViews::add(TailView view) {
  OrderedLock lock(mu_);
  views_.push_back(Entry{++next_, std::move(view)});
}

std::vector<TailViews::Due> TailViews::take_due(SteadyTime now, std::chrono::seconds every) {
  OrderedLock lock(mu_);
  // Expired views go before the due scan, so a view whose until has passed is never handed out,
  // however long since its last refresh.
  std::erase_if(views_, [&](const Entry& e) { return e.view.until <= now; });
  std::vector<Due> due;
  for (auto& e : views_) {
    if (now - e.view.last < every) continue;
    e.view.last = now;
    due.push_back(Due{e.key, e.view});
  }
  return due;
}

void TailViews::write_back(uint64_t key, std::string text) {
  OrderedLock lock(mu_);
  auto it = std::find_if(views_.begin(), views_.end(), [&](const Entry& e) { return e.key == key; });
  if (it != views_.end()) it->view.text = std::move(text);
}

std::vector<TailView> TailViews::list() const {
  OrderedLock lock(mu_);
  std::vector<TailView> out;
  out.reserve(views_.size());
  for (const auto& e : views_) out.push_back(e.view);
  return out;
}

}  // namespace qm::hub
