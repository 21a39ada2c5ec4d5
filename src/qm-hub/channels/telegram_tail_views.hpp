#pragma once
// The live "/tail" views of panes in Telegram chats: registered by the handler thread, refreshed
// and dropped by the sender thread. A small table with its own lock that calls nothing outside
// while holding it: the sender copies the due views out, reads the panes and edits the messages
// with the lock released, and writes each new text back.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "qm-hub/util/lock_order.hpp"

namespace qm::hub {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kTailViewLife{120};
inline constexpr std::chrono::seconds kTailViewEvery{5};

struct TailView {
  std::string text;  // what the message shows now
  SteadyTime until;  // registration + 120 s
  SteadyTime last;   // the last refresh
  int64_t chat = 0;
  int64_t message = 0;
  uint64_t pane = 0;
  bool operator==(const TailView&) const = default;
};

class TailViews {
 public:
  struct Due {
    uint64_t key = 0;
    TailView view;
  };

  void add(TailView view);
  // Drops the views whose time is up at `now`, marks those last refreshed `every` or longer ago
  // as refreshed now, and gives copies of them.
  std::vector<Due> take_due(SteadyTime now, std::chrono::seconds every = kTailViewEvery);
  // The view's new text, unless it was dropped meanwhile.
  void write_back(uint64_t key, std::string text);
  std::vector<TailView> list() const;

 private:
  struct Entry {
    uint64_t key = 0;
    TailView view;
  };
  mutable OrderedMutex mu_{LockRank::tail_views, "tail views"};
  uint64_t next_ QM_GUARDED_BY(mu_) = 0;
  std::vector<Entry> views_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::hub
