#include "qm-hub/util/socket_out.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "qm-base/os_error.hpp"
#include "qm-base/send_ring.hpp"
#include "qm-base/thread.hpp"

namespace qm::hub {

namespace {

std::atomic<uint64_t> next_out_id{2};  // 0 and 1 are the lane's own wake and timer
constexpr uint64_t kKickId = 0;
constexpr uint64_t kTimerId = 1;
constexpr int kMostEvents = 64;

}  // namespace

SocketOut::SocketOut(base::UniqueFd socket, std::shared_ptr<IoLane> lane, WireFramer framer, std::size_t buffer,
                     std::size_t held_capacity)
    : socket_(std::move(socket)),
      lane_(std::move(lane)),
      framer_(framer),
      buffer_(buffer),
      held_capacity_(held_capacity),
      id_(next_out_id.fetch_add(1)) {}

SocketOut::~SocketOut() = default;

bool SocketOut::offer(OutgoingEvent& event) {
  if (!event.wire) event.wire = framer_(*event.text);
  bool wake = false;
  bool batch = false;
  {
    OrderedLock lock(mu_);
    // A connection on its way out takes nothing more; its session ends without a gap.
    if (no_events_ || !error_.empty() || detached_.load()) return true;
    if (!holding_ && held_.empty() && bytes_ < buffer_) {
      bytes_ += event.wire->size();
      chunks_.push_back({event.wire, 0});
      wake = needs_writer();
      scheduled_ = scheduled_ || wake;
      // Events waiting in the lane's ready list: enough of them is the batch its window waits for.
      batch = !wake && scheduled_ && chunks_.size() == IoLane::kGatherEvents;
    } else if (held_.size() < held_capacity_) {
      held_.push_back(event.wire);
    } else {
      // Nothing offered later may reach the client before it has heard of this one's loss.
      holding_ = true;
      return false;
    }
  }
  if (wake ? lane_->schedule(shared_from_this()) : batch && lane_->close_window()) event.wake_later(lane_);
  return true;
}

void SocketOut::picked(bool room) {
  OrderedLock lock(mu_);
  if (room)
    armed_ = false;
  else
    scheduled_ = false;
}

void SocketOut::drop_held() {
  OrderedLock lock(mu_);
  held_.clear();
  holding_ = true;
}

void SocketOut::release() {
  bool wake = false;
  {
    OrderedLock lock(mu_);
    holding_ = false;
    refill();
    wake = bytes_ > 0 && needs_writer();
    scheduled_ = scheduled_ || wake;
  }
  if (wake && lane_->schedule(shared_from_this())) lane_->wake();
}

void SocketOut::refill() {
  while (!holding_ && !held_.empty() && bytes_ < buffer_) {
    bytes_ += held_.front()->size();
    chunks_.push_back({std::move(held_.front()), 0});
    held_.pop_front();
  }
}

void SocketOut::append(std::string bytes) {
  if (bytes.empty()) return;
  OrderedLock lock(mu_);
  if (detached_.load() || !error_.empty()) return;
  bytes_ += bytes.size();
  chunks_.push_back({std::make_shared<const std::string>(std::move(bytes)), 0});
}

SocketOut::Wrote SocketOut::write_some() {
  Gather g;
  for (;;) {
    if (auto outcome = begin_write(g)) return *outcome;
    ssize_t n = 0;
    do {
      n = ::sendmsg(socket_.get(), &g.msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (auto outcome = end_write(n, n < 0 ? errno : 0)) return *outcome;
  }
}

std::optional<SocketOut::Wrote> SocketOut::begin_write(Gather& g) {
  OrderedLock lock(mu_);
  if (!error_.empty()) return Wrote::failed;
  // A writer at work looks again before it stops, so what was appended meanwhile is its too.
  if (writing_) return Wrote::pending;
  if (detached_.load() || chunks_.empty()) return Wrote::done;
  if (armed_) return Wrote::pending;
  writing_ = true;
  std::size_t count = 0;
  for (const Chunk& c : chunks_) {
    if (count == Gather::kMostPieces) break;
    g.pieces[count++] = {const_cast<char*>(c.bytes->data() + c.pos), c.bytes->size() - c.pos};
  }
  g.msg = msghdr{};
  g.msg.msg_iov = g.pieces;
  g.msg.msg_iovlen = count;
  return std::nullopt;
}

std::optional<SocketOut::Wrote> SocketOut::end_write(ssize_t sent, int error) {
  {
    OrderedLock lock(mu_);
    writing_ = false;
    if (sent < 0 && error != EAGAIN && error != EWOULDBLOCK) {
      fail(base::os_error_text(error));
      return Wrote::failed;
    }
    auto left = static_cast<std::size_t>(std::max<ssize_t>(sent, 0));
    bytes_ -= left;
    while (left > 0) {
      Chunk& c = chunks_.front();
      const std::size_t rest = c.bytes->size() - c.pos;
      if (left < rest) {
        c.pos += left;
        break;
      }
      left -= rest;
      chunks_.pop_front();
    }
    refill();
    if (chunks_.empty()) return Wrote::done;
    if (sent >= 0) return std::nullopt;
    armed_ = true;
  }
  if (lane_->arm(shared_from_this())) return Wrote::pending;
  // A connection nobody can wait on would stall unseen: it ends instead.
  OrderedLock lock(mu_);
  fail("cannot wait for room on the socket");
  return Wrote::failed;
}

void SocketOut::fail(std::string error) {
  error_ = std::move(error);
  chunks_.clear();
  held_.clear();
  bytes_ = 0;
}

std::size_t SocketOut::unsent() const {
  OrderedLock lock(mu_);
  return bytes_;
}

std::string SocketOut::error() const {
  OrderedLock lock(mu_);
  return error_;
}

void SocketOut::stop_events() {
  OrderedLock lock(mu_);
  no_events_ = true;
  held_.clear();
}

void SocketOut::detach() {
  if (detached_.exchange(true)) return;
  lane_->forget(*this);
}

IoLane::IoLane(bool batched_writes, Windows windows)
    : batched_writes_(batched_writes),
      windows_(windows),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      kick_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)),
      windows_open_(windows != Windows::never) {
  if (!epoll_ || !kick_ || !timer_) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kKickId;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, kick_.get(), &ev) != 0) kick_.reset();
  ev.data.u64 = kTimerId;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, timer_.get(), &ev) != 0) timer_.reset();
}

IoLane::~IoLane() = default;

void IoLane::kick() noexcept {
  // A counter at its limit already wakes the thread; nothing else can fail here.
  const uint64_t one = 1;
  (void)!::write(kick_.get(), &one, sizeof one);
}

void IoLane::set_timer(Clock::time_point at) noexcept {
  // The steady clock is CLOCK_MONOTONIC, the timer's own; zero disarms it.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
  spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
  // Only a bad descriptor or value fails, and the thread then sleeps until the next kick: a
  // window that cannot be timed is closed instead.
  if (::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &spec, nullptr) == 0 || ns == 0) return;
  turn_ = Turn::closing;
  kick();
}

void IoLane::wake() noexcept {
  {
    OrderedLock lock(mu_);
    if (turn_ == Turn::gathering) {
      if (!std::exchange(timer_set_, true)) set_timer(window_end_);
      return;
    }
  }
  kick();
}

bool IoLane::schedule(std::shared_ptr<SocketOut> out) {
  OrderedLock lock(mu_);
  if (ended_) return false;
  ready_.push_back(std::move(out));
  if (turn_ != Turn::asleep) return false;
  if (!windows_open_) {
    turn_ = Turn::closing;
    return true;
  }
  turn_ = Turn::gathering;
  window_end_ = Clock::now() + kGatherWindow;
  return true;
}

bool IoLane::close_window() {
  OrderedLock lock(mu_);
  if (turn_ != Turn::gathering) return false;
  turn_ = Turn::closing;
  return true;
}

bool IoLane::arm(const std::shared_ptr<SocketOut>& out) {
  OrderedLock lock(mu_);
  // Checked under the lock that `forget` takes: a connection detached now is never waited on.
  if (ended_ || out->detached()) return true;
  epoll_event ev{};
  ev.events = EPOLLOUT | EPOLLONESHOT;
  ev.data.u64 = out->id_;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, out->fd(), &ev) != 0 &&
      (errno != ENOENT || ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, out->fd(), &ev) != 0)) {
    return false;
  }
  waiting_[out->id_] = out;
  return true;
}

void IoLane::forget(const SocketOut& out) {
  OrderedLock lock(mu_);
  waiting_.erase(out.id_);
  std::erase_if(ready_, [&](const auto& o) { return o.get() == &out; });
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, out.fd(), nullptr);
}

void IoLane::run(const std::stop_token& stop) {
  std::stop_callback on_stop(stop, [this] { kick(); });
  // Only a matter of speed: a kernel that keeps no such request schedules the thread as any other.
  (void)base::request_short_turns(kTurn);
  // The kernel's ring serves the thread that made it.
  base::SendRing ring(batched_writes_);
  epoll_event events[kMostEvents];
  std::vector<std::shared_ptr<SocketOut>> batch;
  bool more = false;  // the last look found connections ready: look for room, then again, unsleeping
  std::optional<base::SpareProcessors> processors;
  if (windows_ == Windows::when_busy) processors.emplace();
  Clock::time_point next_look = Clock::now() + kLookEvery;
  while (!stop.stop_requested()) {
    if (const Clock::time_point now = Clock::now(); processors && now >= next_look) {
      next_look = now + kLookEvery;
      // Unknown keeps what the last look decided.
      if (const std::optional<double> spare = processors->look()) {
        OrderedLock lock(mu_);
        windows_open_ = *spare < kSpareForNoWindow;
      }
    }
    const int n = ::epoll_wait(epoll_.get(), events, kMostEvents, more ? 0 : -1);
    bool timed_out = false;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kKickId || events[i].data.u64 == kTimerId) {
        timed_out = timed_out || events[i].data.u64 == kTimerId;
        uint64_t count = 0;
        (void)!::read(events[i].data.u64 == kKickId ? kick_.get() : timer_.get(), &count, sizeof count);
        continue;
      }
      std::shared_ptr<SocketOut> out;
      {
        OrderedLock lock(mu_);
        auto node = waiting_.extract(events[i].data.u64);
        if (node) out = std::move(node.mapped());
      }
      if (!out) continue;
      out->picked(true);
      serve(out);
    }
    // What was scheduled while the thread was at work joins this look without a wake of its own;
    // only a look that finds nothing lets the next schedule wake the thread. A window the thread
    // woke in only for room keeps gathering until its timer or its batch.
    {
      OrderedLock lock(mu_);
      if (turn_ == Turn::gathering && !timed_out) {
        more = false;
        continue;
      }
      // A window its batch closed: its timer would only wake the thread for nothing.
      if (std::exchange(timer_set_, false) && !timed_out) set_timer({});
      batch.swap(ready_);
      turn_ = batch.empty() ? Turn::asleep : Turn::working;
    }
    more = !batch.empty();
    write_pass(ring, batch);
    batch.clear();
  }
  // Whatever still waits lets go of its connection, which lets go of this lane.
  OrderedLock lock(mu_);
  ended_ = true;
  ready_.clear();
  waiting_.clear();
}

void IoLane::serve(const std::shared_ptr<SocketOut>& out) { (void)out->write_some(); }

void IoLane::write_pass(base::SendRing& ring, const std::vector<std::shared_ptr<SocketOut>>& batch) {
  if (!ring.batched()) {
    for (const auto& out : batch) {
      out->picked(false);
      serve(out);
    }
    return;
  }
  // Sized before any is gathered: each send points into its own gather.
  if (gathers_.size() < batch.size()) gathers_.resize(batch.size());
  sends_.clear();
  senders_.clear();
  for (const auto& out : batch) {
    out->picked(false);
    SocketOut::Gather& g = gathers_[senders_.size()];
    if (out->begin_write(g)) continue;
    sends_.push_back({.fd = out->fd(), .msg = &g.msg});
    senders_.push_back(out.get());
  }
  ring.send_all(sends_);
  // In the pass's order; a connection with more held goes on by itself, as after any write.
  for (std::size_t i = 0; i < senders_.size(); ++i) {
    if (!senders_[i]->end_write(sends_[i].sent, sends_[i].error)) (void)senders_[i]->write_some();
  }
}

IoPool::IoPool(std::size_t lanes, bool batched_writes, IoLane::Windows windows) {
  for (std::size_t i = 0; i < std::max<std::size_t>(lanes, 1); ++i) {
    auto lane = std::make_shared<IoLane>(batched_writes, windows);
    if (!lane->usable()) continue;
    // Takes the lane's lock and one connection's output lock at a time.
    if (tasks_.start("hub-io", [lane](const std::stop_token& stop) { lane->run(stop); }) != 0) continue;
    lanes_.push_back(std::move(lane));
  }
}

IoPool::~IoPool() = default;

std::shared_ptr<SocketOut> IoPool::attach(int fd, WireFramer framer, std::size_t buffer, std::size_t held_capacity) {
  if (lanes_.empty()) return nullptr;
  base::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return nullptr;
  const auto& lane = lanes_[next_.fetch_add(1) % lanes_.size()];
  return std::make_shared<SocketOut>(std::move(copy), lane, framer, buffer, held_capacity);
}

}  // namespace qm::hub
