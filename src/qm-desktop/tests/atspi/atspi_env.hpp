#pragma once
// A private accessibility desktop for tests: an X server, a session bus of its own on which
// at-spi2-core's bus launcher and registry start as Debian installs them (org.a11y.Bus activated
// on demand), and the GTK demo application (atspi_demo.py) started on it.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dbus_daemon.hpp"
#include "qm-base/result.hpp"
#include "qm-desktop/backend/atspi.hpp"
#include "test_support.hpp"
#include "xvfb.hpp"

namespace qm::testing {

class AtspiSession {
 public:
  // The session bus, and an X server when `with_display` (the applications need one).
  static qm::base::Result<std::unique_ptr<AtspiSession>> start(bool with_display);
  ~AtspiSession();

  const std::string& session_address() const noexcept { return bus_->address(); }
  // The X server's display, empty without one.
  std::string display() const { return xvfb_ ? xvfb_->display() : std::string(); }
  // This process's environment with the private session's variables in place.
  std::vector<std::string> client_env(const std::vector<std::string>& extra = {}) const;

  // Starts the demo application and waits until the registry lists it by name; its pid.
  qm::base::Result<pid_t> start_app(const std::string& app_name, const std::string& title, int extra_labels = 0,
                                    bool rich = false);
  // Starts the toolkit-less application (atspi_fake_app.py) and waits until the registry lists
  // it; its pid. With `focus_depth` it has only a frame whose focused element lies that deep.
  qm::base::Result<pid_t> start_fake_app(std::optional<int> focus_depth = std::nullopt);
  // Starts another X client in the session (a window manager, an xterm); its pid.
  qm::base::Result<pid_t> start_client(const std::vector<std::string>& argv);
  // The next line the application of that pid printed, waiting at most `limit`.
  std::optional<std::string> app_line(pid_t pid, std::chrono::milliseconds limit);

  // The process behind a well-known name: on the session bus (org.a11y.Bus: the bus launcher) or
  // on the accessibility bus (org.a11y.atspi.Registry: the registry).
  qm::base::Result<pid_t> session_name_owner(const std::string& name) const;
  qm::base::Result<pid_t> accessibility_name_owner(const std::string& name) const;

  // A connection made once the session is up; for the tests' own looks at the buses.
  const std::shared_ptr<qm::desktop::Atspi>& atspi() const noexcept { return atspi_; }
  // The accessibility bus's address.
  const std::string& accessibility_address() const noexcept { return accessibility_address_; }

 private:
  AtspiSession() = default;
  // The variables that put a client into this session (with DISPLAY when there is a server).
  std::vector<std::string> session_vars() const;
  TempDir home_;
  std::optional<Xvfb> xvfb_;
  std::unique_ptr<PrivateBus> bus_;
  std::vector<XClient> apps_;
  std::string accessibility_address_;
  std::shared_ptr<qm::desktop::Atspi> atspi_;
};

// SIGSTOP to a process for the life of this object, SIGCONT after.
class Stopped {
 public:
  explicit Stopped(pid_t pid);
  ~Stopped();
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;

 private:
  pid_t pid_;
};

// Counts the method calls that one connection sends on a bus, through dbus-monitor. Marker calls
// from that connection (GetConnectionUnixProcessID to the bus) bound the counted stretch.
class CallCounter {
 public:
  // Ready once the monitor sees the connection's first marker.
  static qm::base::Result<CallCounter> start(const std::string& address, std::shared_ptr<qm::desktop::BusConnection> connection);
  // The members of the method calls from the connection since start, up to a closing marker
  // (property reads show as "Get").
  qm::base::Result<std::vector<std::string>> finish();
  // The same, with whom each call went to: how often a query asked one application.
  struct Call {
    std::string destination;
    std::string member;
  };
  qm::base::Result<std::vector<Call>> finish_calls();

 private:
  CallCounter(XClient monitor, std::shared_ptr<qm::desktop::BusConnection> connection, std::string sender)
      : monitor_(std::move(monitor)), connection_(std::move(connection)), sender_(std::move(sender)) {}
  void send_marker();
  // Reads monitor lines until the next marker; the other calls of the sender seen on the way.
  std::optional<std::vector<Call>> read_to_marker(std::chrono::milliseconds limit);
  XClient monitor_;
  std::shared_ptr<qm::desktop::BusConnection> connection_;
  std::string sender_;
};

// How many of the calls went to `destination` (a connection's unique name).
std::size_t calls_to(const std::vector<CallCounter::Call>& calls, const std::string& destination);

// The unique name on the accessibility bus of the application called `name`; empty when the
// registry lists none.
std::string application_bus_name(qm::desktop::Atspi& atspi, const std::string& name);

// The demo application's script.
std::string atspi_demo_script();

}  // namespace qm::testing
