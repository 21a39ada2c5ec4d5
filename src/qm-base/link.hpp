#pragma once
// A link: a connection of a program to something outside (a tunnel, a relay, a chat service) that
// is dialled, kept, dialled again after a failure with a growing pause, shown as one status line,
// cut and restored as one. Each link writes only how it dials; the rest is here once.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "qm-base/lock_order.hpp"
#include "qm-base/result.hpp"
#include "qm-base/service.hpp"
#include "qm-base/task_group.hpp"

namespace qm::base {

// The pause after a run of failed dials: `first` after the first, times `factor` after each
// further one, never more than `most`.
struct Backoff {
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds most{60000};
  unsigned factor = 2;

  std::chrono::milliseconds after(unsigned failures) const;
};

// Waits `pause` unless a stop is asked first; false when it was.
using LinkWait = std::function<bool(std::chrono::milliseconds pause, std::stop_token stop)>;

// What one dial is given.
class LinkDial {
 public:
  LinkDial(std::stop_token stop, std::function<void(std::string)> up) : stop_(std::move(stop)), up_(std::move(up)) {}
  const std::stop_token& stop() const { return stop_; }
  // The link is up, with this status: the next failure starts the back-off afresh.
  void up(std::string status) { up_(std::move(status)); }

 private:
  std::stop_token stop_;
  std::function<void(std::string)> up_;
};

struct LinkParts {
  std::string name;
  // One attempt. It brings the link up (calling `up`) and, for a link that holds a connection,
  // keeps it until it drops or the stop is asked. A failure text means: dial again after the pause.
  // Success means the dialling is done: the link stays up, or it ended because the stop was asked.
  std::function<Result<void>(LinkDial&)> dial;
  // Takes the link down: on a cut, and at the stop when a dial has brought it up. May be empty.
  std::function<void()> hang_up;
  // Writes the link's status line.
  std::function<void(std::string)> status;
  // The status of a failed dial, given its failure.
  std::function<std::string(const std::string&)> failed = [](const std::string& e) { return e; };
  // The status while remote access is cut.
  std::string cut_text = "cut";
  // With a back-off the link dials on a thread of its own and again after each failure; without,
  // it dials once, on the caller's thread, at its start and at each restore.
  std::optional<Backoff> backoff;
  // The name of the dialling thread; empty: "link-" and the link's name.
  std::string thread;
  LinkWait wait = wait_unless_stopped;
  // How long a stop or a cut waits for a dial to end.
  std::chrono::milliseconds stop_grace{5000};
};

class Link {
 public:
  explicit Link(LinkParts parts);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Starts dialling, unless remote access is cut.
  void start();
  // Ends the dialling and takes the link down when a dial brought it up; once.
  void stop();
  // Ends the dialling, takes the link down and sets the cut status; once until restored.
  void cut();
  // Dials again after a cut.
  void uncut();

  bool up() const;
  bool is_cut() const;
  const std::string& name() const { return parts_.name; }

  // The link as a service of the program's start-up: started in its place, stopped in reverse.
  // A link never fails start-up: its failures are its status.
  Service service();

 private:
  bool dial_once(const std::stop_token& stop);  // true: the dialling is done
  void dial_loop(const std::stop_token& stop);
  void begin();
  void end_dialling();

  const LinkParts parts_;
  mutable OrderedMutex mu_{LockRank::link, "link"};
  bool cut_ QM_GUARDED_BY(mu_) = false;
  bool stopped_ QM_GUARDED_BY(mu_) = false;
  bool started_ QM_GUARDED_BY(mu_) = false;
  bool up_ QM_GUARDED_BY(mu_) = false;
  bool ever_up_ QM_GUARDED_BY(mu_) = false;
  unsigned failures_ QM_GUARDED_BY(mu_) = 0;
  // The dialling thread of a link with a back-off; a new group for each round of dialling.
  std::unique_ptr<TaskGroup> dialling_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::base
