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
#include <string_view>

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

// Why a dial failed, and what that asks of the next one.
struct LinkFailure {
  LinkFailure() = default;
  LinkFailure(std::string text) : why(std::move(text)) {}  // NOLINT(google-explicit-constructor): a text is a failure
  LinkFailure(std::string text, std::optional<std::chrono::milliseconds> asked)
      : why(std::move(text)), retry_after(asked) {}

  std::string why;
  // The pause the other end asked for, taken instead of the back-off's (which still grows).
  std::optional<std::chrono::milliseconds> retry_after;
  // Dialling again changes nothing (the other end refused who we are): the link stays down until
  // it is restored after a cut or the program starts again.
  bool for_good = false;

  static LinkFailure lasting(std::string text) {
    LinkFailure f(std::move(text));
    f.for_good = true;
    return f;
  }
};

using LinkResult = expected<void, LinkFailure>;

// A time of day as the statuses give it: "13:40:02 UTC".
std::string status_time(std::chrono::system_clock::time_point at);

// The status after a failed dial, given the link's words for it: "{why}; failed at {at}, trying
// again at {at + pause}" while it dials again by itself, "{why} (failed at {at})" when it does not
// (`pause` is none), "off: {why}" once it stopped for good.
std::string failed_status(std::string_view why, const LinkFailure& failure,
                          std::optional<std::chrono::milliseconds> pause, std::chrono::system_clock::time_point at);

// The changes of a link's state that its log tells, one line each.
enum class LinkChange { up, back, down, off };
using LinkLog = std::function<void(LinkChange, const std::string&)>;

// What a link says about itself: its status line, written at every attempt, and one log line at
// each change of state: "{name} is up: {status}" the first time, "{name} is back: {status}" after
// a failure once it had been up,
// "{name} is down: {why}; trying again in {} s" at the first failure of a run, "{name} is off:
// {why}" when it stopped for good. Further failures of the same run change the status only. Shared
// by the link and whatever keeps it up between dials (a poller that retries on its own), so that
// both speak alike. Holds its lock around its state only; it writes and logs outside it.
class LinkReport {
 public:
  LinkReport(std::string name, std::function<void(std::string)> status, LinkLog log,
             std::function<std::chrono::system_clock::time_point()> wall_now);
  LinkReport(const LinkReport&) = delete;
  LinkReport& operator=(const LinkReport&) = delete;

  void up(std::string status);
  // `why` in the link's words; `pause`: none when no dial follows by itself. Returns the status.
  std::string failed(std::string_view why, const LinkFailure& failure, std::optional<std::chrono::milliseconds> pause);
  // A cut or a restore: the next dial that gets through is "up" again, its status as given.
  void restart(std::string status);

 private:
  enum class State { fresh, up, down, off };
  // The state before; `been_up` whether it was up since the start or the last restart.
  State swap_state(State next, bool* been_up = nullptr);

  const std::string name_;
  const std::function<void(std::string)> status_;
  const LinkLog log_;
  const std::function<std::chrono::system_clock::time_point()> wall_now_;
  mutable OrderedMutex mu_{LockRank::link, "link report"};
  State state_ QM_GUARDED_BY(mu_) = State::fresh;
  bool been_up_ QM_GUARDED_BY(mu_) = false;
};

// Waits `pause` unless a stop is asked first; false when it was.
using LinkWait = std::function<bool(std::chrono::milliseconds pause, std::stop_token stop)>;

// What one dial is given.
class LinkDial {
 public:
  LinkDial(std::stop_token stop, std::function<void(std::string)> up, std::shared_ptr<LinkReport> report)
      : stop_(std::move(stop)), up_(std::move(up)), report_(std::move(report)) {}
  const std::stop_token& stop() const { return stop_; }
  // The link is up, with this status: the next failure starts the back-off afresh.
  void up(std::string status) { up_(std::move(status)); }
  // For what keeps the link up after the dial and meets failures of its own.
  const std::shared_ptr<LinkReport>& report() const { return report_; }

 private:
  std::stop_token stop_;
  std::function<void(std::string)> up_;
  std::shared_ptr<LinkReport> report_;
};

struct LinkParts {
  std::string name;
  // One attempt. It brings the link up (calling `up`) and, for a link that holds a connection,
  // keeps it until it drops or the stop is asked. A failure means: dial again after the pause
  // (unless it is for good). Success means the dialling is done: the link stays up, or it ended
  // because the stop was asked.
  std::function<LinkResult(LinkDial&)> dial;
  // Takes the link down: on a cut, and at the stop when a dial has brought it up. May be empty.
  std::function<void()> hang_up;
  // Writes the link's status line.
  std::function<void(std::string)> status;
  // Tells the changes of its state (may be empty).
  LinkLog log;
  // A failed dial in the link's words; the status adds when it failed and when it is tried again.
  std::function<std::string(const LinkFailure&)> failed = [](const LinkFailure& f) { return f.why; };
  // The status while remote access is cut.
  std::string cut_text = "cut";
  // With a back-off the link dials on a thread of its own and again after each failure; without,
  // it dials once, on the caller's thread, at its start and at each restore.
  std::optional<Backoff> backoff;
  // A dial that lasted longer than this starts the back-off afresh when it fails; a shorter one
  // counts as one more failure even when it brought the link up. Without it, bringing the link up
  // starts the back-off afresh.
  std::optional<std::chrono::milliseconds> settles_after;
  // The longest pause the other end may ask for.
  std::chrono::milliseconds most_asked_pause{60000};
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  // The times the status names.
  std::function<std::chrono::system_clock::time_point()> wall_now = std::chrono::system_clock::now;
  // The dialling thread's name; "link-" and the link's name when empty.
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
  // Asks the dialling to end without waiting for it, so that several links end at once; `stop`
  // then waits.
  void request_stop();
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
  std::optional<LinkFailure> dial_once(const std::stop_token& stop);  // none: the dialling is done
  void dial_loop(const std::stop_token& stop);
  void begin();
  void end_dialling();
  void report_failure(const LinkFailure& failure, std::optional<std::chrono::milliseconds> pause);

  const LinkParts parts_;
  const std::shared_ptr<LinkReport> report_;
  mutable OrderedMutex mu_{LockRank::link, "link"};
  bool cut_ QM_GUARDED_BY(mu_) = false;
  bool stopped_ QM_GUARDED_BY(mu_) = false;
  bool started_ QM_GUARDED_BY(mu_) = false;
  bool up_ QM_GUARDED_BY(mu_) = false;
  bool ever_up_ QM_GUARDED_BY(mu_) = false;
  unsigned failures_ QM_GUARDED_BY(mu_) = 0;
  // The dialling thread of a link with a back-off; a new group for each round of dialling.
  std::shared_ptr<TaskGroup> dialling_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::base
