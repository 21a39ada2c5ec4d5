#pragma once
// A client connection held in memory, for running the session loop without a socket.
//
// With a fake clock the test is the client and runs on the session's own thread: every `wait`
// first gives the client its turn (`on_wait`), and a wait in which the client does nothing moves
// the fake clock on by the whole time-out, as a silent peer would. Without one, `wait` really
// waits for input or a wake, for threaded tests.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qm-hub/util/client_transport.hpp"

namespace qm::hub::testing {

class FakeSteadyClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  time_point now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;
  time_point now_{std::chrono::hours(1000)};
};

class MemoryTransport final : public ClientTransport {
 public:
  struct Sent {
    bool binary = false;
    std::string text;
    SharedText shared;  // the buffer itself when the message was handed over shared
  };

  explicit MemoryTransport(std::shared_ptr<FakeSteadyClock> clock = nullptr) : clock_(std::move(clock)) {}

  // The client's side.
  void push(RecvOutcome in) {
    {
      std::lock_guard lock(state_->mu);
      inbox_.push_back(std::move(in));
    }
    state_->cv.notify_all();
  }
  void push_text(std::string text) { push(RecvText{std::move(text)}); }
  // The peer goes away once everything it sent has been read.
  void hang_up() { push(RecvClosed{}); }
  std::vector<Sent> sent() const {
    std::lock_guard lock(state_->mu);
    return sent_;
  }
  // Texts only, in order.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& s : sent())
      if (!s.binary) out.push_back(s.text);
    return out;
  }
  bool closed() const {
    std::lock_guard lock(state_->mu);
    return closes_ > 0;
  }
  int closes() const {
    std::lock_guard lock(state_->mu);
    return closes_;
  }
  std::string close_reason() const {
    std::lock_guard lock(state_->mu);
    return close_reason_;
  }
  int pings() const {
    std::lock_guard lock(state_->mu);
    return pings_;
  }
  void fail_flush() {
    std::lock_guard lock(state_->mu);
    flush_fails_ = true;
  }
  // The fake clock at the moment the transport was closed.
  std::chrono::steady_clock::time_point closed_at() const {
    std::lock_guard lock(state_->mu);
    return closed_at_;
  }

  // The client's turn, called at the start of every wait with a fake clock.
  std::function<void(MemoryTransport&)> on_wait;

  // ClientTransport
  RecvOutcome recv() override {
    std::lock_guard lock(state_->mu);
    if (waits_ > kMostWaits) return RecvClosed{};  // a loop that never ends fails its test, not the run
    if (inbox_.empty()) return RecvIdle{};
    RecvOutcome out = std::move(inbox_.front());
    if (!std::holds_alternative<RecvClosed>(out)) inbox_.pop_front();
    return out;
  }
  [[nodiscard]] qm::base::Result<void> send(OutMessage message) override {
    std::lock_guard lock(state_->mu);
    if (auto* t = std::get_if<OutText>(&message))
      sent_.push_back({false, std::move(t->text), nullptr});
    else if (auto* s = std::get_if<OutSharedText>(&message))
      sent_.push_back({false, *s->text, s->text});
    else
      sent_.push_back({true, std::move(std::get<OutBinary>(message).bytes), nullptr});
    return {};
  }
  [[nodiscard]] qm::base::Result<bool> flush() override {
    std::lock_guard lock(state_->mu);
    if (flush_fails_) return base::fail("broken pipe");
    return true;
  }
  std::size_t unsent() const override {
    std::lock_guard lock(state_->mu);
    return unsent_;
  }
  // What the transport reports as unsent, as a peer that stopped reading leaves it.
  void set_unsent(std::size_t bytes) {
    std::lock_guard lock(state_->mu);
    unsent_ = bytes;
  }
  void wait(std::chrono::nanoseconds timeout, bool) override {
    {
      std::lock_guard lock(state_->mu);
      ++waits_;
      if (std::exchange(state_->woken, false)) return;
    }
    if (!clock_) {
      std::unique_lock lock(state_->mu);
      state_->cv.wait_for(lock, timeout, [&] { return state_->woken || !inbox_.empty(); });
      state_->woken = false;
      return;
    }
    if (on_wait) on_wait(*this);
    std::lock_guard lock(state_->mu);
    if (std::exchange(state_->woken, false) || !inbox_.empty()) return;
    clock_->advance(timeout);
  }
  std::shared_ptr<SessionWaker> waker() override { return std::make_shared<Waker>(state_); }
  void close(const std::string& reason) override {
    std::lock_guard lock(state_->mu);
    ++closes_;
    close_reason_ = reason;
    if (clock_) closed_at_ = clock_->now();
  }
  void ping() override {
    std::lock_guard lock(state_->mu);
    ++pings_;
  }

 private:
  static constexpr long kMostWaits = 100000;

  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  struct Waker : SessionWaker {
    explicit Waker(std::weak_ptr<Shared> s) : state(std::move(s)) {}
    void wake() noexcept override {
      if (auto s = state.lock()) {
        {
          std::lock_guard lock(s->mu);
          s->woken = true;
        }
        s->cv.notify_all();
      }
    }
    std::weak_ptr<Shared> state;
  };

  const std::shared_ptr<FakeSteadyClock> clock_;
  std::shared_ptr<Shared> state_ = std::make_shared<Shared>();
  std::deque<RecvOutcome> inbox_;
  std::vector<Sent> sent_;
  int closes_ = 0;
  std::string close_reason_;
  int pings_ = 0;
  bool flush_fails_ = false;
  std::size_t unsent_ = 0;
  long waits_ = 0;
  std::chrono::steady_clock::time_point closed_at_{};
};

}  // namespace qm::hub::testing
