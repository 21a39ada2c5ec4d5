/*
 * Implements the link machinery: back-off pauses, status texts, a LinkReport that turns state
 * changes into log lines, and Link, which dials once on the caller's thread without a back-off, or
 * on a one-thread TaskGroup running dial_loop with one. Each dial goes through dial_once, which
 * updates the flags and failure count under mu_ and reports to the shared LinkReport. The group
 * sits in dialling_ so that stop, cut and request_stop can reach it. The locks are never held
 * while a dial, hang_up, status or log callback runs.
 */
#include "qm-base/link.hpp"

#include <algorithm>
#include <ctime>
#include <utility>

#include <fmt/format.h>

namespace qm::base {

// Example with first 1000 ms, factor 2 and most 60000 ms: failures 3 gives 1000, then 2000, then
// 4000. Failures 0 or 1 gives `first`. The loop stops growing once `most` is reached, and the min
// caps the last step.
std::chrono::milliseconds Backoff::after(unsigned failures) const {
  std::chrono::milliseconds pause = first;
  for (unsigned i = 1; i < failures && pause < most; ++i) pause *= factor;
  return std::min(pause, most);
}

namespace {

std::string whole_seconds(std::chrono::milliseconds pause) {
  // Rounded up, so 1500 ms reads "2".
  return std::to_string(std::chrono::ceil<std::chrono::seconds>(pause).count());
}

}  // namespace

std::string status_time(std::chrono::system_clock::time_point at) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:02}:{:02}:{:02} UTC", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string failed_status(std::string_view why, const LinkFailure& failure,
                          std::optional<std::chrono::milliseconds> pause, std::chrono::system_clock::time_point at) {
  // Checked first, so a lasting failure reads "off" even when a pause is passed.
  if (failure.for_good) return fmt::format("off: {}", why);
  if (!pause) return fmt::format("{} (failed at {})", why, status_time(at));
  // The next try's second is rounded up, as the pause is waited out in full.
  const auto next = at + std::chrono::ceil<std::chrono::seconds>(*pause);
  return fmt::format("{}; failed at {}, trying again at {}", why, status_time(at), status_time(next));
}

LinkReport::LinkReport(std::string name, std::function<void(std::string)> status, LinkLog log,
                       std::function<std::chrono::system_clock::time_point()> wall_now)
    : name_(std::move(name)), status_(std::move(status)), log_(std::move(log)), wall_now_(std::move(wall_now)) {}

// `been_up` is read before the update, so it tells whether the link had been up before this
// change. Only `fresh` clears the flag; `down` and `off` keep it, which is what lets a later
// success log "back".
LinkReport::State LinkReport::swap_state(State next, bool* been_up) {
  OrderedLock lock(mu_);
  if (been_up) *been_up = been_up_;
  if (next == State::up) been_up_ = true;
  if (next == State::fresh) been_up_ = false;
  return std::exchange(state_, next);
}

void LinkReport::up(std::string status) {
  bool been_up = false;
  const State was = swap_state(State::up, &been_up);
  // Logs only when entering `up`, so repeated up calls within one connection change just the
  // status.
  if (log_ && was != State::up)
    log_(been_up ? LinkChange::back : LinkChange::up, fmt::format("{} is {}: {}", name_, been_up ? "back" : "up", status));
  if (status_) status_(std::move(status));
}

std::string LinkReport::failed(std::string_view why, const LinkFailure& failure,
                               std::optional<std::chrono::milliseconds> pause) {
  const State was = swap_state(failure.for_good ? State::off : State::down);
  std::string status = failed_status(why, failure, pause, wall_now_());
  if (log_ && failure.for_good && was != State::off) {
    log_(LinkChange::off, fmt::format("{} is off: {}", name_, why));
  } else if (log_ && !failure.for_good && (was == State::fresh || was == State::up)) {
    log_(LinkChange::down, pause ? fmt::format("{} is down: {}; trying again in {} s", name_, why, whole_seconds(*pause))
                                 : fmt::format("{} is down: {}", name_, why));
  }
  if (status_) status_(status);
  return status;
}

void LinkReport::restart(std::string status) {
  (void)swap_state(State::fresh);
  if (status_) status_(std::move(status));
}

// report_ is built from parts_ members, which works because parts_ is declared before it.
Link::Link(LinkParts parts)
    : parts_(std::move(parts)),
      report_(std::make_shared<LinkReport>(parts_.name, parts_.status, parts_.log, parts_.wall_now)) {}

void Link::report_failure(const LinkFailure& failure, std::optional<std::chrono::milliseconds> pause) {
  (void)report_->failed(parts_.failed(failure), failure, pause);
}

Link::~Link() { stop(); }

void Link::start() {
  {
    OrderedLock lock(mu_);
    if (started_ || stopped_) return;
    // Set even while cut, so a later uncut knows to begin.
    started_ = true;
    if (cut_) return;
  }
  begin();
}

void Link::begin() {
  if (!parts_.backoff) {
    // A default stop_token can never be stopped; this dial runs to its end on the caller's thread.
    if (auto failure = dial_once(std::stop_token())) report_failure(*failure, std::nullopt);
    return;
  }
  auto group = std::make_shared<TaskGroup>("link " + parts_.name, TaskGroupOptions{1, 0, parts_.stop_grace});
  TaskGroup& g = *group;
  {
    OrderedLock lock(mu_);
    // Stored before the thread starts, so a stop or cut arriving meanwhile finds the group.
    dialling_ = group;
  }
  std::string thread = parts_.thread.empty() ? "link-" + parts_.name : parts_.thread;
  if (int err = g.start(std::move(thread), [this](std::stop_token stop) { dial_loop(stop); }); err != 0)
    report_failure(LinkFailure("cannot start its thread"), std::nullopt);
}

std::optional<LinkFailure> Link::dial_once(const std::stop_token& stop) {
  const auto began = parts_.now();
  LinkDial dial(
      stop,
      [this](std::string status) {
        {
          OrderedLock lock(mu_);
          up_ = true;
          ever_up_ = true;
          if (!parts_.settles_after) failures_ = 0;
        }
        report_->up(std::move(status));
      },
      report_);
  auto result = parts_.dial(dial);
  if (result) return std::nullopt;
  // With settles_after 30 s, a dial that lasted 45 s resets the count and then adds one. failures_
  // becomes 1, so the next pause is `first`.
  const bool settled = parts_.settles_after && parts_.now() - began > *parts_.settles_after;
  {
    OrderedLock lock(mu_);
    up_ = false;
    if (settled) failures_ = 0;
    ++failures_;
  }
  return std::move(result.error());
}

void Link::dial_loop(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    auto failure = dial_once(stop);
    if (!failure) return;  // up and done, or ended by the stop
    // A dial ended by a cut or the stop leaves the status to them.
    if (stop.stop_requested()) return;
    if (failure->for_good) {
      report_failure(*failure, std::nullopt);
      return;
    }
    unsigned failures;
    {
      OrderedLock lock(mu_);
      failures = failures_;
    }
    // A pause asked for by the other end is capped at most_asked_pause. failures_ has grown all
    // the same.
    const auto pause = failure->retry_after ? std::min(*failure->retry_after, parts_.most_asked_pause)
                                            : parts_.backoff->after(failures);
    report_failure(*failure, pause);
    if (!parts_.wait(pause, stop)) return;
  }
}

void Link::end_dialling() {
  std::shared_ptr<TaskGroup> group;
  {
    OrderedLock lock(mu_);
    group = std::move(dialling_);
  }
  // Joined after the lock is released: the dialling thread takes mu_ in dial_once and in its up
  // callback.
  if (group) (void)group->stop_and_join(parts_.stop_grace);
}

void Link::stop() {
  bool hang_up = false;
  {
    OrderedLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  end_dialling();
  {
    OrderedLock lock(mu_);
    // Hang-up only when some dial brought the link up during this lifetime.
    hang_up = ever_up_ && started_;
    up_ = false;
  }
  if (hang_up && parts_.hang_up) parts_.hang_up();
}

void Link::request_stop() {
  std::shared_ptr<TaskGroup> group;
  {
    OrderedLock lock(mu_);
    group = dialling_;
  }
  if (group) group->request_stop();
}

void Link::cut() {
  {
    OrderedLock lock(mu_);
    if (cut_ || stopped_) return;
    cut_ = true;
  }
  end_dialling();
  {
    OrderedLock lock(mu_);
    up_ = false;
    // Reset so that dialling after uncut starts the back-off from `first`.
    failures_ = 0;
  }
  // Withdrawn whether or not the last dial got through: a half-made link is taken down too.
  if (parts_.hang_up) parts_.hang_up();
  // Back to fresh, so the next success logs "up" rather than "back".
  report_->restart(parts_.cut_text);
}

void Link::uncut() {
  {
    OrderedLock lock(mu_);
    if (!cut_ || stopped_) return;
    cut_ = false;
    if (!started_) return;
  }
  // Begins only for a link that was started and not stopped.
  begin();
}

bool Link::up() const {
  OrderedLock lock(mu_);
  return up_;
}

bool Link::is_cut() const {
  OrderedLock lock(mu_);
  return cut_;
}

Service Link::service() {
  // The callbacks capture this; the Link must outlive the Service.
  return Service{parts_.name,
                 [this]() -> Result<void> {
                   start();
                   return {};
                 },
                 [this] { stop(); }};
}

}  // namespace qm::base
