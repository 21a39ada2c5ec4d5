#pragma once
// The hub's locks, each with its place in one order. A thread may take a lock only when every
// lock it already holds comes earlier in the order; debug and sanitizer builds check this on
// every lock and abort naming both locks, so an inversion shows in the first test that runs it,
// not as a rare deadlock.

#include <mutex>

#include "qm-hub/util/thread_annotations.hpp"

namespace qm::hub {

// Earlier first. Locks of one rank are never held together (one session lock at a time).
enum class LockRank : int {
  idempotency = 10,        // the idempotency keys of running calls; takes nothing inside
  events = 20,             // the event log's numbering, storing, fan-out and subscribers
  approvals = 30,          // the approval table; writes its rows under it
  conversation_creation = 35,  // the open-conversation count and the insert of a new one; the store inside
  store_conversation = 40, // one read-change-write of a conversation row
  store_connection = 50,   // the hub database connection
  audit = 55,              // the audit database connection
  sessions = 60,           // the session table
  session = 70,            // one client session's record
  workers = 90,            // the worker map; takes nothing inside
  hub_table = 100,         // the hub's small leaf tables (link statuses, desk questions, turn taint,
                           // cut hooks); one at a time, takes nothing inside
  trusted_modes = 104,     // when each conversation's trusted mode ends; takes nothing inside
  file_tickets = 106,      // the one-time file tickets; takes nothing inside
  transfer_slots = 108,    // the file transfers running per caller; takes nothing inside
  rate_limiter = 110,      // a rate limiter; takes nothing inside
  pairing_codes = 120,     // the open pairing codes; take nothing inside
  jwt_keys = 130,          // the account-token verifier's key cache; held over a key-set fetch, takes no hub lock
  waiting_heads = 140,     // a listener's connections still reading their head; takes nothing inside
  claude_worker = 150,     // one of a Claude Code worker's own fields (input pipe, child, activity,
                           // error tail); one at a time, takes nothing inside
};

// The hub's threads, who starts each, and what each may lock (always in the order above; the
// clang thread-safety check proves each guarded field is touched under its lock):
// - main (`qm-hub serve`): start-up and stop; the store, the session table and the worker map
//   when it stops the hub; no hub lock is held while it waits.
// - hub-accept, one per listener (start_listener, start_tailnet_listener): accepts and counts
//   connections; at the cap, the listener's waiting heads.
// - hub-conn, one per connection (hub-accept): its listener's waiting heads while it reads its
//   head, then an HTTP route or a client's whole session loop;
//   anything a route or an operation reaches: the idempotency keys, the event log, approvals,
//   the conversation creation, the store, the session table, one session, the leaf tables; the
//   file route its listener's transfer slots.
// - hub-mode-wait, one per chat account's request for trusted mode (op_mode_set): waits for the
//   approval's answer holding no lock, then changes the mode as an operation does.
// - hub-admin and hub-admin-conn (the admin socket): the admin requests, which reach the same
//   as an operation, approvals included.
// - hub-clock (start_clock): expiry of approvals, trusted modes, file tickets and idempotency
//   records, and the desk tick; approvals, the store, the event log and the leaf tables.
// - hub-parent (the parent watch): sets the stop flag only; takes no lock.
// - claude-out, claude-err and claude-watch, three per Claude Code worker (ClaudeWorker::start):
//   one of the worker's own locks at a time, released before any bookkeeping call, which then
//   reaches what an operation reaches.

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
  std::mutex mu_;
  LockRank rank_;
  const char* name_;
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

}  // namespace qm::hub
