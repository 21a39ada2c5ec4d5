/*
 * Builds a private accessibility desktop for the tests and takes it down again.
 * AtspiSession::start creates a home with a run directory, an optional Xvfb, and a private session
 * bus. It asks the bus launcher there for the accessibility bus address and then connects A11y to
 * the session. Demo applications are started as X clients with the session's variables, and each
 * start waits until the registry lists the application. CallCounter watches a bus through
 * dbus-monitor in profile mode, and GetConnectionUnixProcessID calls from one connection act as
 * markers around the stretch it counts.
 */
#include "atspi_env.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "qm-base/deadline.hpp"

// The process environment that client_env copies from, entry by entry.
extern char** environ;

namespace qm::testing {

using qm::base::Deadline;
using qm::base::fail;
using namespace std::chrono_literals;

namespace {

// Asks the bus daemon which process owns `name`. A numeric answer becomes the pid, an error reply
// gives its message, and anything else means no answer. CallCounter also sends this call as its
// marker.
qm::base::Result<pid_t> name_owner(const std::shared_ptr<qm::desktop::BusConnection>& bus, const std::string& name) {
  auto proxy = qm::desktop::make_proxy(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus");
  if (!proxy) return fail(proxy.error());
  auto pid = qm::desktop::a11y_call(qm::desktop::get_connection_unix_process_id(*proxy, name));
  if (auto* value = std::get_if<std::uint32_t>(&pid)) return static_cast<pid_t>(*value);
  if (auto* failed = std::get_if<qm::desktop::CallFailed>(&pid)) return fail(failed->message);
  return fail("the bus did not answer");
}

}  // namespace

// QM_SOURCE_DIR, when set, takes the place of the compile-time QM_SOURCE_ROOT.
std::string atspi_demo_script() {
  const char* source = std::getenv("QM_SOURCE_DIR");
  return std::string(source ? source : QM_SOURCE_ROOT) + "/src/qm-desktop/tests/atspi/atspi_demo.py";
}

// Drops every inherited entry that begins with one of the eight prefixes, then appends
// session_vars() and then `extra`. The trailing '=' makes a prefix match only that exact variable,
// so "HOME=" drops HOME but not HOMEBREW. NO_AT_BRIDGE and AT_SPI_BUS_ADDRESS are removed and
// never put back.
std::vector<std::string> AtspiSession::client_env(const std::vector<std::string>& extra) const {
  std::vector<std::string> env;
  static const char* const kReplaced[] = {"DISPLAY=", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR=",
                                          "HOME=", "GSETTINGS_BACKEND=", "NO_AT_BRIDGE=", "AT_SPI_BUS_ADDRESS="};
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const char* prefix : kReplaced) replaced = replaced || entry.starts_with(prefix);
    if (!replaced) env.push_back(std::move(entry));
  }
  auto vars = session_vars();
  env.insert(env.end(), vars.begin(), vars.end());
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<std::string> AtspiSession::session_vars() const {
  // XDG_RUNTIME_DIR points at the run directory that start() creates with mode 0700.
  std::vector<std::string> vars{"XDG_RUNTIME_DIR=" + home_ / "run", "HOME=" + home_.path(), "GSETTINGS_BACKEND=memory"};
  if (xvfb_) vars.push_back("DISPLAY=" + xvfb_->display());
  // This is empty while bus_ is unset, and it is still unset when start() passes client_env() to
  // PrivateBus::start.
  if (bus_) vars.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_->address());
  return vars;
}

qm::base::Result<std::unique_ptr<AtspiSession>> AtspiSession::start(bool with_display) {
  // The constructor is private, so plain new is used here instead of make_unique.
  std::unique_ptr<AtspiSession> session(new AtspiSession());
  ::mkdir((session->home_ / "run").c_str(), 0700);

  if (with_display) {
    auto xvfb = Xvfb::start();
    if (!xvfb) return fail(xvfb.error());
    session->xvfb_ = std::move(*xvfb);
  }

  // The launcher is only activated on demand by the bus, so its absence is caught here, before any
  // bus is started.
  if (::access("/usr/libexec/at-spi-bus-launcher", X_OK) != 0)
    return fail("at-spi-bus-launcher is not installed (package at-spi2-core; run scripts/setup)");
  auto bus = PrivateBus::start(PrivateBus::Services::on_demand, session->client_env());
  if (!bus) return fail(bus.error());
  session->bus_ = std::move(*bus);

  {
    // A separate connection, scoped to this block so that it closes once the accessibility bus
    // address has been read.
    auto launcher_bus = qm::desktop::BusConnection::open(session->session_address(), Deadline::after(5s));
    if (!launcher_bus) return fail("cannot open the private session bus: " + launcher_bus.error());
    auto launcher = qm::desktop::make_proxy(*launcher_bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus");
    // This GetAddress call is what makes the session bus activate the launcher.
    auto bus_address = qm::desktop::a11y_call(qm::desktop::get_address(*launcher));
    if (!qm::desktop::answered(bus_address)) return fail("the bus launcher did not give the accessibility bus");
    session->accessibility_address_ = std::get<0>(bus_address);
  }
  auto atspi = qm::desktop::A11y::connect(session->session_address());
  if (!atspi) return fail("cannot reach the private accessibility bus: " + atspi.error());
  session->atspi_ = std::move(*atspi);
  return session;
}

// Runs in a set order. It continues every stopped process, drops the applications and the
// connection, ends the registry and the launcher, waits for both to leave, and only then stops the
// bus and the X server.
AtspiSession::~AtspiSession() {
  // Everything that a test may have stopped goes on, so that it can end.
  std::optional<pid_t> registry, launcher;
  // Both lookups need atspi_, so they run before atspi_ is reset below.
  if (auto pid = accessibility_name_owner("org.a11y.atspi.Registry")) registry = *pid;
  if (auto pid = session_name_owner("org.a11y.Bus")) launcher = *pid;
  // SIGCONT undoes any SIGSTOP a test left in place, for example through Stopped, so that the
  // later SIGTERM can take effect.
  for (auto pid : {registry, launcher})
    if (pid) ::kill(*pid, SIGCONT);
  for (auto& app : apps_) app.process().signal(SIGCONT);
  apps_.clear();
  atspi_.reset();
  // The launcher takes its accessibility bus down with it.
  if (registry) ::kill(*registry, SIGTERM);
  if (launcher) ::kill(*launcher, SIGTERM);
  // Gone from /proc, not just ended: their parents reap them before the session bus goes.
  auto deadline = Deadline::after(3s);
  // Polls with signal 0 every 20 ms. One shared 3 s deadline covers both processes.
  for (auto pid : {registry, launcher})
    while (pid && ::kill(*pid, 0) == 0 && !deadline.expired()) std::this_thread::sleep_for(20ms);
  bus_.reset();
  xvfb_.reset();
}

qm::base::Result<pid_t> AtspiSession::session_name_owner(const std::string& name) const {
  // atspi_ serves as the sign that start() completed, and bus_ is always set by then.
  if (!atspi_) return fail("no connection");
  return bus_->name_owner(name);
}

qm::base::Result<pid_t> AtspiSession::accessibility_name_owner(const std::string& name) const {
  if (!atspi_) return fail("no connection");
  return name_owner(atspi_->accessibility_bus(), name);
}

qm::base::Result<pid_t> AtspiSession::start_app(const std::string& app_name, const std::string& title, int extra_labels,
                                                bool rich) {
  if (!xvfb_) return fail("the applications need the X server");
  // Passes the application name, title, label count and a "rich" or "plain" mode to the demo
  // script.
  auto app = xvfb_->start_client(
      {"/usr/bin/python3", atspi_demo_script(), app_name, title, std::to_string(extra_labels), rich ? "rich" : "plain"}, true,
      session_vars());
  if (!app) return fail("cannot start the demo application: " + app.error());
  // The script prints "ready" once it is up. A missing or different first line within 20 s counts
  // as failure.
  auto line = app->read_line(20s);
  if (!line || *line != "ready")
    return fail("the demo application did not come up (needs python3-gi and gir1.2-gtk-3.0; run scripts/setup)");
  pid_t pid = app->pid();
  // The process is kept before the registry wait, so a timeout still leaves it to the destructor.
  apps_.push_back(std::move(*app));
  // The toolkit registers with the registry on its own time.
  auto deadline = Deadline::after(15s);
  while (!deadline.expired()) {
    // Polls the registry every 50 ms for up to 15 s, and returns as soon as any listed application
    // has the expected name.
    if (auto apps = atspi_->registry_applications())
      for (const auto& ref : *apps)
        if (atspi_->application_name(ref) == app_name) return pid;
    std::this_thread::sleep_for(50ms);
  }
  return fail("the registry did not list " + app_name + " within 15 s");
}

qm::base::Result<pid_t> AtspiSession::start_fake_app(std::optional<int> focus_depth) {
  if (!xvfb_) return fail("the applications need the X server");
  const char* source = std::getenv("QM_SOURCE_DIR");
  std::string script = std::string(source ? source : QM_SOURCE_ROOT) + "/src/qm-desktop/tests/atspi/atspi_fake_app.py";
  // The fake application receives the accessibility bus address on its command line. An optional
  // focus depth follows as the last argument.
  std::vector<std::string> argv{"/usr/bin/python3", script, accessibility_address_};
  if (focus_depth) argv.push_back(std::to_string(*focus_depth));
  auto app = xvfb_->start_client(argv, true, session_vars());
  if (!app) return fail("cannot start the fake application: " + app.error());
  auto line = app->read_line(20s);
  if (!line || *line != "ready") return fail("the fake application did not come up");
  pid_t pid = app->pid();
  apps_.push_back(std::move(*app));
  auto deadline = Deadline::after(15s);
  while (!deadline.expired()) {
    if (auto apps = atspi_->registry_applications())
      for (const auto& ref : *apps)
        if (atspi_->application_name(ref) == "qm-fake") return pid;
    std::this_thread::sleep_for(50ms);
  }
  return fail("the registry did not list qm-fake within 15 s");
}

qm::base::Result<pid_t> AtspiSession::start_client(const std::vector<std::string>& argv) {
  if (!xvfb_) return fail("the clients need the X server");
  // No readiness line is awaited, unlike the demo applications.
  auto client = xvfb_->start_client(argv, false, session_vars());
  if (!client) return fail(client.error());
  pid_t pid = client->pid();
  apps_.push_back(std::move(*client));
  return pid;
}

// An unknown pid returns nullopt, which looks the same as a timeout.
std::optional<std::string> AtspiSession::app_line(pid_t pid, std::chrono::milliseconds limit) {
  for (auto& app : apps_)
    if (app.pid() == pid) return app.read_line(limit);
  return std::nullopt;
}

// The process stays stopped until this object is destroyed.
Stopped::Stopped(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
Stopped::~Stopped() { ::kill(pid_, SIGCONT); }

qm::base::Result<CallCounter> CallCounter::start(const std::string& address,
                                                 std::shared_ptr<qm::desktop::BusConnection> connection) {
  if (!qm::base::locate_program("dbus-monitor")) return fail("dbus-monitor is not installed (package dbus-bin; run scripts/setup)");
  qm::base::SpawnSpec job;
  // --profile prints one tab-separated line per message, which read_to_marker splits.
  job.argv = {"dbus-monitor", "--address", address, "--profile"};
  job.err = qm::base::StdStream::null;
  auto monitor = qm::base::Subprocess::spawn(job);
  if (!monitor) return fail("cannot start dbus-monitor: " + monitor.error());
  // The unique name filters the monitor's lines down to this connection's calls.
  std::string sender = connection->unique_name();
  CallCounter counter(XClient(std::move(*monitor)), std::move(connection), std::move(sender));
  // Markers sent before the monitor listens are not seen; send until one is.
  auto deadline = Deadline::after(10s);
  // Markers sent before dbus-monitor subscribes go unseen. Each try sends one and listens for 300
  // ms, which allows about 33 tries in the 10 s. Counting starts after the first marker that is
  // seen.
  while (!deadline.expired()) {
    counter.send_marker();
    if (counter.read_to_marker(300ms)) return counter;
  }
  return fail("dbus-monitor saw nothing within 10 s");
}

// The reply is ignored, because only the call's appearance in the monitor output matters.
void CallCounter::send_marker() { (void)name_owner(connection_, "org.freedesktop.DBus"); }

std::optional<std::vector<CallCounter::Call>> CallCounter::read_to_marker(std::chrono::milliseconds limit) {
  auto deadline = Deadline::after(limit);
  std::vector<Call> calls;
  // Profile lines: type, time, serial, sender, destination, path, interface, member.
  while (auto line = monitor_.read_line(std::chrono::ceil<std::chrono::milliseconds>(deadline.remaining()))) {
    std::vector<std::string> fields;
    std::size_t from = 0;
    // For example, "mc\t1.0\t7\t:1.3\tdest\t/p\tiface\tMember" splits into 8 fields: type, time,
    // serial, sender, destination, path, interface, member.
    for (std::size_t tab; (tab = line->find('\t', from)) != std::string::npos; from = tab + 1)
      fields.push_back(line->substr(from, tab - from));
    fields.push_back(line->substr(from));
    // Keeps only method calls ("mc") from the watched sender. Short lines are skipped.
    if (fields.size() < 8 || fields[0] != "mc" || fields[3] != sender_) continue;
    // The member name alone marks the end, so any GetConnectionUnixProcessID call from the sender
    // closes the stretch.
    if (fields[7] == "GetConnectionUnixProcessID") return calls;
    calls.push_back({fields[4], fields[7]});
  }
  // Reached when read_line gives nothing before the deadline.
  return std::nullopt;
}

qm::base::Result<std::vector<CallCounter::Call>> CallCounter::finish_calls() {
  // Sends the closing marker. Calls made before it are returned, and the marker itself is not.
  send_marker();
  auto calls = read_to_marker(10s);
  if (!calls) return fail("dbus-monitor did not show the closing marker");
  return *calls;
}

qm::base::Result<std::vector<std::string>> CallCounter::finish() {
  auto calls = finish_calls();
  if (!calls) return fail(calls.error());
  std::vector<std::string> members;
  for (auto& call : *calls) members.push_back(std::move(call.member));
  return members;
}

std::size_t calls_to(const std::vector<CallCounter::Call>& calls, const std::string& destination) {
  return static_cast<std::size_t>(
      std::count_if(calls.begin(), calls.end(), [&](const CallCounter::Call& c) { return c.destination == destination; }));
}

// Returns the bus name of the first registry entry with that name. It returns empty both when
// nothing matches and when the registry cannot be read.
std::string application_bus_name(qm::desktop::Atspi& atspi, const std::string& name) {
  auto apps = atspi.registry_applications();
  if (!apps) return {};
  for (const auto& ref : *apps)
    if (atspi.application_name(ref) == name) return ref.bus_name;
  return {};
}

}  // namespace qm::testing
