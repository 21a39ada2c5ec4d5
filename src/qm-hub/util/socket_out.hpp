#pragma once
// A connection's output as whole frames in order, written by whichever thread gets there first:
// the connection's own session thread for its replies, an output thread ("hub-io") for events.
// The fan-out appends an event's shared bytes to every connection and wakes each output thread
// at most once, after the event reached them all, instead of one session thread per connection
// per event; an output thread writes all a connection holds in one gathered write, writes every
// connection that became ready while it was at work before it sleeps again, and waits on epoll
// for the sockets that are full.
//
// On loopback most of an event's cost is the kernel's path of each write to each reader, so while
// its processors have none to spare an idle output thread is not woken by an event's end: it
// gathers for a short window, and writes when a connection holds a batch of events (one write per
// socket for all of them) or when the window's timer fires. One wake per window, however many
// events it holds; a thread at work takes what arrives meanwhile without a window. With a
// processor to spare, each event is written as soon as it reached every connection. A pass hands
// the writes of all its connections to the kernel in one call where the kernel has a submission
// ring.

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <stop_token>
#include <optional>
#include <string>
#include <vector>

#include "qm-base/fd.hpp"
#include "qm-base/send_ring.hpp"
#include "qm-base/task_group.hpp"
#include "qm-hub/util/event_sink.hpp"
#include "qm-hub/util/lock_order.hpp"
#include "qm-hub/util/thread_annotations.hpp"

namespace qm::hub {

class IoLane;

// An event's text as the bytes of one message on the wire.
using WireFramer = SharedText (*)(const std::string& text);

class SocketOut final : public EventSink, public std::enable_shared_from_this<SocketOut> {
 public:
  enum class Wrote { done, pending, failed };

  // Writes to its own copy of the socket's descriptor, so that the number is never reused under
  // a write; `held_capacity` events wait for room beyond `buffer` bytes before the client is
  // overrun.
  SocketOut(base::UniqueFd socket, std::shared_ptr<IoLane> lane, WireFramer framer, std::size_t buffer,
            std::size_t held_capacity);
  ~SocketOut() override;
  SocketOut(const SocketOut&) = delete;
  SocketOut& operator=(const SocketOut&) = delete;

  bool offer(OutgoingEvent& event) override;
  void drop_held() override;
  void release() override;

  // The session's own bytes, whole frames, after everything appended before.
  void append(std::string bytes);
  // Writes what it can without waiting; a writer already at work takes it along. `pending`: the
  // socket is full and an output thread waits for room.
  Wrote write_some();
  // Bytes appended and not yet written (events held for room are not among them).
  std::size_t unsent() const;
  // The text of the failure that ended the writing; empty while none has.
  std::string error() const;
  // No more events from here on, and those held are dropped: the session's last frames follow.
  void stop_events();
  // Ends the connection's part in its output thread; nothing is written after it.
  void detach();
  bool detached() const noexcept { return detached_.load(); }
  int fd() const noexcept { return socket_.get(); }

 private:
  friend class IoLane;
  struct Chunk {
    SharedText bytes;
    std::size_t pos = 0;
  };
  // Moves held events into the output while there is room.
  void refill() QM_REQUIRES(mu_);
  void fail(std::string error) QM_REQUIRES(mu_);
  // Its lane took it from the ready list, or saw room on its socket: whatever comes next needs
  // another look.
  void picked(bool room);
  // What one write sends: the bytes held, in order, up to a bound of pieces.
  struct Gather {
    static constexpr std::size_t kMostPieces = 256;
    iovec pieces[kMostPieces];
    msghdr msg{};
  };
  // Takes the writer's part and gathers what is held into `g`; the outcome instead when there is
  // nothing to write now.
  std::optional<Wrote> begin_write(Gather& g);
  // The writer's part ends with `sent` bytes written, or -1 and `error`; none when more is held
  // and to be written at once.
  std::optional<Wrote> end_write(ssize_t sent, int error);
  bool needs_writer() const QM_REQUIRES(mu_) { return !writing_ && !scheduled_ && !armed_; }

  const base::UniqueFd socket_;
  const std::shared_ptr<IoLane> lane_;
  const WireFramer framer_;
  const std::size_t buffer_;
  const std::size_t held_capacity_;
  const uint64_t id_;
  std::atomic<bool> detached_{false};

  mutable OrderedMutex mu_{LockRank::socket_out, "socket output"};
  std::deque<Chunk> chunks_ QM_GUARDED_BY(mu_);
  std::size_t bytes_ QM_GUARDED_BY(mu_) = 0;
  std::deque<SharedText> held_ QM_GUARDED_BY(mu_);
  bool holding_ QM_GUARDED_BY(mu_) = true;  // until the session's first release
  bool no_events_ QM_GUARDED_BY(mu_) = false;
  bool writing_ QM_GUARDED_BY(mu_) = false;
  bool scheduled_ QM_GUARDED_BY(mu_) = false;  // in its lane's ready list
  bool armed_ QM_GUARDED_BY(mu_) = false;      // its lane waits for room on the socket
  std::string error_ QM_GUARDED_BY(mu_);
};

// One output thread's share of the connections: the ready ones it writes next and the full ones
// it waits on.
class IoLane final : public EventWriter {
 public:
  using Clock = std::chrono::steady_clock;
  // A window ends when a connection holds this many events, or at the latest this long after it
  // opened: a steady stream of a thousand events a second leaves in writes of two, the first
  // waiting for the second. Longer windows halve the writes again, but every reader pays their
  // wait.
  static constexpr std::size_t kGatherEvents = 2;
  static constexpr Clock::duration kGatherWindow = std::chrono::microseconds(1500);
  // Windows only pay while the thread's processors are all in use: the writes they save are then
  // time taken from the readers and everything else waiting. With a whole processor idle, the
  // readers a write wakes run at once and each event leaves as soon as it is queued.
  static constexpr double kSpareForNoWindow = 1.0;
  // How often the thread looks at its processors' use.
  static constexpr Clock::duration kLookEvery = std::chrono::milliseconds(100);
  // The thread's turns on a processor. Short ones put it first when a window ends, and keep most
  // readers it wakes on its own processor from taking that processor after each write of a pass,
  // a switch there and back per socket.
  static constexpr std::chrono::microseconds kTurn{100};

  // When a woken thread gathers before it writes.
  enum class Windows {
    when_busy,  // while its processors have none to spare
    always,
    never,
  };

  // `batched_writes` false: a pass writes its connections one sendmsg each, as where the kernel
  // has no submission ring.
  explicit IoLane(bool batched_writes = true, Windows windows = Windows::when_busy);
  ~IoLane() override;
  IoLane(const IoLane&) = delete;
  IoLane& operator=(const IoLane&) = delete;

  bool usable() const noexcept { return epoll_ && kick_ && timer_; }
  void run(const std::stop_token& stop);
  // Queues `out` for writing; true when the thread sleeps and the caller is to `wake` it (at
  // most one caller until it looks). A sleeping thread's queue opens a gather window while
  // windows are open.
  [[nodiscard]] bool schedule(std::shared_ptr<SocketOut> out);
  // A connection in the gather window holds a batch: the window ends at the caller's `wake`;
  // true for the first caller, who is to name the lane to the event.
  [[nodiscard]] bool close_window();
  // Waits for room on a full socket; false when it cannot.
  [[nodiscard]] bool arm(const std::shared_ptr<SocketOut>& out);
  void forget(const SocketOut& out);
  // In an open gather window, sets its timer; otherwise wakes the thread now.
  void wake() noexcept override;

 private:
  // The thread's turn: asleep with nothing to write, gathering until its window's timer or a
  // batch, writing now (a closed window, or found at work).
  enum class Turn { asleep, gathering, closing, working };

  void kick() noexcept;
  void set_timer(Clock::time_point at) noexcept QM_REQUIRES(mu_);
  void serve(const std::shared_ptr<SocketOut>& out);
  // Writes every connection of a pass with one call into the kernel where it can.
  void write_pass(base::SendRing& ring, const std::vector<std::shared_ptr<SocketOut>>& batch);

  const bool batched_writes_;
  const Windows windows_;
  // A pass's writes, kept from pass to pass; the thread's own.
  std::vector<SocketOut::Gather> gathers_;
  std::vector<base::SendRing::Send> sends_;
  std::vector<SocketOut*> senders_;
  base::UniqueFd epoll_;
  base::UniqueFd kick_;
  base::UniqueFd timer_;
  OrderedMutex mu_{LockRank::io_lane, "output lane"};
  std::vector<std::shared_ptr<SocketOut>> ready_ QM_GUARDED_BY(mu_);
  std::map<uint64_t, std::shared_ptr<SocketOut>> waiting_ QM_GUARDED_BY(mu_);
  // Anything but asleep: the thread looks at `ready_` before it sleeps, or a wake is on its way.
  Turn turn_ QM_GUARDED_BY(mu_) = Turn::asleep;
  Clock::time_point window_end_ QM_GUARDED_BY(mu_);
  bool timer_set_ QM_GUARDED_BY(mu_) = false;
  // Whether a sleeping thread's queue opens a window; until the thread first looks at its
  // processors, it does unless it never does.
  bool windows_open_ QM_GUARDED_BY(mu_);
  bool ended_ QM_GUARDED_BY(mu_) = false;
};

// The output threads of a listener; connections are spread over them in turn.
class IoPool {
 public:
  explicit IoPool(std::size_t lanes, bool batched_writes = true, IoLane::Windows windows = IoLane::Windows::when_busy);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // The output of one socket (its descriptor copied), on the next lane; none when the pool has no
  // running thread or the descriptor cannot be copied.
  std::shared_ptr<SocketOut> attach(int fd, WireFramer framer, std::size_t buffer, std::size_t held_capacity);

 private:
  std::vector<std::shared_ptr<IoLane>> lanes_;
  std::atomic<std::size_t> next_{0};
  qm::base::TaskGroup tasks_{"output"};  // last: stopped and joined first
};

}  // namespace qm::hub
