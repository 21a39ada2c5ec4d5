#pragma once
// The programs' locks, each with its place in one order. A thread may take a lock only when every
// lock it already holds comes earlier in the order; debug and sanitizer builds check this on
// every lock and abort naming both locks, so an inversion shows in the first test that runs it,
// not as a rare deadlock.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "qm-base/thread_annotations.hpp"

namespace qm::base {

// Earlier first. Locks of one rank are never held together (one session lock at a time).
enum class LockRank : int {
  idempotency = 10,        // the idempotency keys of running calls; takes nothing inside
  tool_call_posts = 15,    // the posting of a conversation's tool-call messages, in order; events and store inside
  events = 20,             // the event log's numbering, storing, fan-out and subscribers
  approvals = 30,          // the approval table; writes its rows under it
  conversation_creation = 35,  // the open-conversation count and the insert of a new one; the store inside
  store_conversation = 40, // one read-change-write of a conversation row
  store_connection = 50,   // the hub database connection
  audit = 55,              // the audit database connection
  sessions = 60,           // the session table
  session = 70,            // one client session's record
  socket_out = 75,         // one connection's unsent output; takes nothing inside
  io_lane = 78,            // an output thread's ready and waiting connections; takes nothing inside
  workers = 90,            // the worker map; takes nothing inside
  hub_table = 100,         // the hub's small leaf tables (link statuses, desk questions, turn taint,
                           // cut hooks); one at a time, takes nothing inside
  tail_views = 102,        // Telegram's live pane views; held only to add, copy or write back, takes nothing inside
  posted_questions = 103,  // a chat's posted approval questions between two of its senders; takes nothing inside
  trusted_modes = 104,     // when each conversation's trusted mode ends; takes nothing inside
  file_tickets = 106,      // the one-time file tickets; takes nothing inside
  transfer_slots = 108,    // the file transfers running per caller; takes nothing inside
  rate_limiter = 110,      // a rate limiter; takes nothing inside
  pairing_codes = 120,     // the open pairing codes; take nothing inside
  jwt_keys = 130,          // the account-token verifier's key cache; held over a key-set fetch, takes no hub lock
  unsigned_connections = 140,  // a listener's connections that have not signed in; takes nothing inside
  admin_requests = 145,    // the admin socket's whole requests waiting for an answer; takes nothing inside
  claude_worker = 150,     // one of a Claude Code worker's own fields (input pipe, child, activity,
                           // error tail, wake-up); one at a time, takes nothing inside
  work_order = 155,        // a work order's run id, the wake-up of its gateway connection, or the
                           // messages kept for runs not yet started; one at a time, takes only a
                           // queue's own lock inside
  relay_outbox = 160,      // the relay connection's outgoing queue; takes nothing inside
  relay_inbox = 162,       // one relayed channel's inbound frames and wake; takes nothing inside
  relay_wake_slot = 164,   // the relay connection's waker, to put, take or wake it; takes nothing inside

  // The speech helper's.
  stt_plugin_load = 300,   // the plug-in load, held over it: reads the captured log, keeps the plug-ins
  stt_engine_state = 310,  // an engine's decoding state, held over a pass, which logs and reports progress
  stt_sink_gate = 320,     // a GPU pass's way to its caller's sinks, held over a sink (an event, a log line)
  stt_transcriptions = 330,  // the cancel flags of the queued transcriptions; takes nothing inside
  stt_event_writer = 340,  // the client's write side, one line at a time; takes nothing inside
  stt_cache_warnings = 345,  // the probe cache's directories already warned of; takes nothing inside
  stt_plugins_held = 350,  // the plug-ins kept open; takes nothing inside
  stt_log_sink = 360,      // the log sink's slot, only to copy the sink out; takes nothing inside
  stt_captured_log = 370,  // the libraries' captured log lines; takes nothing inside
  stt_stderr = 380,        // whole lines to standard error; takes nothing inside

  // The desktop tool server's. Its tool calls hold none of these over a backend call; only the
  // X11 backend's borrowed key nests the two after it.
  desktop_x11_borrow = 400,      // a borrowed key, from the search for a spare keycode to its remap back;
                                 // takes the keymap and the held input inside
  desktop_x11_capture = 405,     // the X11 capture's shared memory segment, held over one capture;
                                 // takes nothing inside
  desktop_portal_session = 410,  // the portal's RemoteDesktop session, held over its set-up and each
                                 // exchange; takes nothing inside
  desktop_bus_connection = 420,  // one accessibility bus connection, held over one batch of calls;
                                 // takes nothing inside
  desktop_x11_keymap = 430,      // the X server's keyboard mapping as last read; takes nothing inside
  desktop_held_input = 440,      // the keys and buttons a backend holds down, the pointer it last placed;
                                 // one at a time, takes nothing inside
  desktop_server_state = 450,    // the tool server's last screenshot, element references or left button;
                                 // one at a time, takes nothing inside
  desktop_action_log = 460,      // the action log's file, one record at a time; takes nothing inside
  desktop_fake = 470,            // a fake backend's recorded state; takes nothing inside
  desktop_kept_pictures = 480,   // a capture's pictures waiting for reuse, to put or take one; a picture's
                                 // last holder may drop it under any lock above; takes nothing inside

  // Below every program's own locks: the floor's tables.
  services = 900,          // the list of started services; held only to add or take the list
  link = 950,              // a link's state (cut, up, dialling); released before any hook runs
  task_group = 1000,       // a task group's list of tasks, the task inventory; take nothing inside
};

// Every thread is a task of a task group (qm-base/task_group.hpp); where a group starts its tasks
// it says which of these locks they take. `task_inventory()` names every task started, and the
// programs' tests compare it with the threads they expect.

class QM_CAPABILITY("mutex") OrderedMutex {
 public:
  OrderedMutex(LockRank rank, const char* name) noexcept : rank_(rank), name_(name) {}
  OrderedMutex(const OrderedMutex&) = delete;
  OrderedMutex& operator=(const OrderedMutex&) = delete;

  void lock() QM_ACQUIRE();
  void unlock() QM_RELEASE();
  bool try_lock() QM_TRY_ACQUIRE(true);

  LockRank rank() const noexcept { return rank_; }
  const char* name() const noexcept { return name_; }

 private:
  friend class OrderedCondition;
  std::mutex mu_;
  LockRank rank_;
  const char* name_;
};

// A condition variable for an OrderedMutex. std::condition_variable_any would serve too, but it
// signals under a mutex of its own, so a woken thread that runs before the signalling one lets go
// of that mutex sleeps a second time: two wake-ups per hand-over instead of one. The order check
// counts the mutex as held throughout the wait, as the thread takes nothing else meanwhile.
class OrderedCondition {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  // Waits, with `mu` held by the caller, until notified (or woken spuriously) or until `when`.
  template <typename Clock, typename Duration>
  std::cv_status wait_until(OrderedMutex& mu, const std::chrono::time_point<Clock, Duration>& when) QM_REQUIRES(mu) {
    std::unique_lock<std::mutex> native(mu.mu_, std::adopt_lock);
    const std::cv_status status = cv_.wait_until(native, when);
    // The caller still holds the mutex and ends its hold itself.
    (void)native.release();
    return status;
  }

 private:
  std::condition_variable cv_;
};

// Holds an OrderedMutex for a scope; the lock the static check sees taken.
class QM_SCOPED_CAPABILITY OrderedLock {
 public:
  explicit OrderedLock(OrderedMutex& mu) QM_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~OrderedLock() QM_RELEASE() { mu_.unlock(); }
  OrderedLock(const OrderedLock&) = delete;
  OrderedLock& operator=(const OrderedLock&) = delete;

 private:
  OrderedMutex& mu_;
};

// Whether this build checks the order (debug and sanitizer builds).
bool lock_order_checked() noexcept;

}  // namespace qm::base
