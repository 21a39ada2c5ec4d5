#include "qm-base/link.hpp"

namespace qm::base {

std::chrono::milliseconds Backoff::after(unsigned failures) const {
  std::chrono::milliseconds pause = first;
  for (unsigned i = 1; i < failures && pause < most; ++i) pause *= factor;
  return std::min(pause, most);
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
    (void)dial_once(std::stop_token());
    return;
  }
  auto group = std::make_unique<TaskGroup>("link " + parts_.name, TaskGroupOptions{1, 0, parts_.stop_grace});
  TaskGroup& g = *group;
  {
    OrderedLock lock(mu_);
    dialling_ = std::move(group);
  }
  if (int err = g.start(parts_.thread.empty() ? "link-" + parts_.name : parts_.thread, [this](std::stop_token stop) { dial_loop(stop); }); err != 0)
    parts_.status(parts_.failed("cannot start its thread"));
}

bool Link::dial_once(const std::stop_token& stop) {
  LinkDial dial(stop, [this](std::string status) {
    {
      OrderedLock lock(mu_);
      up_ = true;
      ever_up_ = true;
      failures_ = 0;
    }
    parts_.status(std::move(status));
  });
  auto result = parts_.dial(dial);
  if (result) return true;
  {
    OrderedLock lock(mu_);
    up_ = false;
    ++failures_;
  }
  // A dial ended by a cut leaves the status to the cut.
  if (!stop.stop_requested()) parts_.status(parts_.failed(result.error()));
  return false;
}

void Link::dial_loop(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    if (dial_once(stop)) return;  // up and done, or ended by the stop
    unsigned failures;
    {
      OrderedLock lock(mu_);
      failures = failures_;
    }
    if (!parts_.wait(parts_.backoff->after(failures), stop)) return;
  }
}

void Link::end_dialling() {
  std::unique_ptr<TaskGroup> group;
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
