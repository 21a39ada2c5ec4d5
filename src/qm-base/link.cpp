#include "qm-base/link.hpp"

#include <algorithm>

namespace qm::base {

std::chrono::milliseconds Backoff::after(unsigned failures) const {
  std::chrono::milliseconds pause = first;
  for (unsigned i = 1; i < failures && pause < most; ++i) pause *= factor;
  return std::min(pause, most);
}

std::string retrying_status(const LinkFailure& failure, std::chrono::milliseconds pause) {
  if (failure.for_good) return "off: " + failure.why;
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(pause).count();
  return failure.why + "; trying again in " + std::to_string(seconds) + " s";
}

Link::Link(LinkParts parts) : parts_(std::move(parts)) {}

Link::~Link() { stop(); }

void Link::start() {
  {
    OrderedLock lock(mu_);
    if (started_ || stopped_) return;
    started_ = true;
    if (cut_) return;
  }
  begin();
}

void Link::begin() {
  if (!parts_.backoff) {
    if (auto failure = dial_once(std::stop_token()))
      parts_.status(parts_.failed(*failure, std::chrono::milliseconds(0)));
    return;
  }
  auto group = std::make_shared<TaskGroup>("link " + parts_.name, TaskGroupOptions{1, 0, parts_.stop_grace});
  TaskGroup& g = *group;
  {
    OrderedLock lock(mu_);
    dialling_ = group;
  }
  std::string thread = parts_.thread.empty() ? "link-" + parts_.name : parts_.thread;
  if (int err = g.start(std::move(thread), [this](std::stop_token stop) { dial_loop(stop); }); err != 0)
    parts_.status(parts_.failed(LinkFailure("cannot start its thread"), std::chrono::milliseconds(0)));
}

std::optional<LinkFailure> Link::dial_once(const std::stop_token& stop) {
  const auto began = parts_.now();
  LinkDial dial(stop, [this](std::string status) {
    {
      OrderedLock lock(mu_);
      up_ = true;
      ever_up_ = true;
      if (!parts_.settles_after) failures_ = 0;
    }
    parts_.status(std::move(status));
  });
  auto result = parts_.dial(dial);
  if (result) return std::nullopt;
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
      parts_.status(parts_.failed(*failure, std::chrono::milliseconds(0)));
      return;
    }
    unsigned failures;
    {
      OrderedLock lock(mu_);
      failures = failures_;
    }
    const auto pause = failure->retry_after ? std::min(*failure->retry_after, parts_.most_asked_pause)
                                            : parts_.backoff->after(failures);
    parts_.status(parts_.failed(*failure, pause));
    if (!parts_.wait(pause, stop)) return;
  }
}

void Link::end_dialling() {
  std::shared_ptr<TaskGroup> group;
  {
    OrderedLock lock(mu_);
    group = std::move(dialling_);
  }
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
    failures_ = 0;
  }
  // Withdrawn whether or not the last dial got through: a half-made link is taken down too.
  if (parts_.hang_up) parts_.hang_up();
  parts_.status(parts_.cut_text);
}

void Link::uncut() {
  {
    OrderedLock lock(mu_);
    if (!cut_ || stopped_) return;
    cut_ = false;
    if (!started_) return;
  }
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
  return Service{parts_.name,
                 [this]() -> Result<void> {
                   start();
                   return {};
                 },
                 [this] { stop(); }};
}

}  // namespace qm::base
