/*
 * Runs a private dbus-daemon for a test and connects an sd-bus client to it. start spawns the
 * daemon, using either the stock session configuration or a written one without service
 * directories, reads the address the daemon prints, and then opens the client connection.
 * start_service and name_owner use that connection to ask the bus driver about names. Programs
 * started by start_service are kept in services_ and released by the destructor after the client
 * connection is closed.
 */
#include "dbus_daemon.hpp"

#include <systemd/sd-bus.h>

#include <chrono>
#include <string_view>
#include <thread>

#include "qm-base/deadline.hpp"
#include "timing.hpp"

// start_service reads this to copy the test process's environment for each service.
extern char** environ;

namespace qm::testing {

using qm::base::fail;
using namespace std::chrono_literals;

namespace {

// A session bus that reads no service directories.
std::string config_without_services(const std::string& socket) {
  // The written configuration listens on a socket in the test's temp dir and allows any send, own
  // and eavesdrop; because it names no service directories, nothing is activated on demand.
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:path=" +
         socket +
         "</listen><auth>EXTERNAL</auth>"
         "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
}

}  // namespace

qm::base::Result<std::unique_ptr<PrivateBus>> PrivateBus::start(Services services,
                                                                 std::optional<std::vector<std::string>> env) {
  // This is checked first, so a missing daemon gives a setup hint instead of a spawn error.
  if (!qm::base::locate_program("dbus-daemon")) return fail("dbus-daemon is not installed (package dbus; run scripts/setup)");
  std::unique_ptr<PrivateBus> bus(new PrivateBus());
  std::string config = "--session";
  // on_demand keeps --session, the system's session configuration with its service directories.
  if (services == Services::started_by_tests) {
    const std::string file = bus->dir_ / "bus.conf";
    write_file(file, config_without_services(bus->dir_ / "bus"));
    config = "--config-file=" + file;
  }
  qm::base::SpawnSpec job;
  // --nofork keeps the daemon a child of this process, and --print-address=1 makes its first
  // stdout line the bus address, which read_line takes next.
  job.argv = {"dbus-daemon", config, "--nofork", "--nopidfile", "--print-address=1"};
  job.env = std::move(env);
  job.err = qm::base::StdStream::null;
  auto spawned = qm::base::Subprocess::spawn(job);
  if (!spawned) return fail("cannot start dbus-daemon: " + spawned.error());
  XClient& daemon = bus->daemon_.emplace(std::move(*spawned));
  auto address = daemon.read_line(kEventually);
  // An empty line counts as a failure too, because address_ would then name no bus.
  if (!address || address->empty()) return fail("dbus-daemon did not print its address within 10 s");
  bus->address_ = std::move(*address);
  // Each step runs only when the previous one returned >= 0; set_bus_client makes sd_bus_start
  // perform the bus Hello handshake.
  int r = sd_bus_new(&bus->bus_);
  if (r >= 0) r = sd_bus_set_address(bus->bus_, bus->address_.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus->bus_, 1);
  if (r >= 0) r = sd_bus_start(bus->bus_);
  if (r < 0) return fail("cannot connect to the private bus");
  return bus;
}

PrivateBus::~PrivateBus() {
  // Members are then destroyed in reverse declaration order, so the daemon handle goes after the
  // services and the temp dir goes last.
  sd_bus_flush_close_unref(bus_);
  services_.clear();
}

qm::base::Result<void> PrivateBus::start_service(const std::vector<std::string>& argv, const std::string& name) {
  qm::base::SpawnSpec job;
  job.argv = argv;
  std::vector<std::string> env;
  // Any inherited bus address is dropped, so the one appended next is the only one the service
  // sees.
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("DBUS_SESSION_BUS_ADDRESS=")) env.emplace_back(*e);
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
  job.env = env;
  job.out = qm::base::StdStream::null;
  job.err = qm::base::StdStream::inherit;
  auto spawned = qm::base::Subprocess::spawn(job);
  if (!spawned) return fail("cannot start " + argv[0] + ": " + spawned.error());
  services_.push_back(std::move(*spawned));
  // Polls NameHasOwner every 20 ms for up to 15 s; a failed call counts as not owned yet.
  auto deadline = qm::base::Deadline::after(15s);
  while (!deadline.expired()) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                               &err, &reply, "s", name.c_str());
    int has = 0;
    // has stays 0 when the call failed, so the loop tries again.
    if (r >= 0) sd_bus_message_read(reply, "b", &has);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
    if (has) return {};
    std::this_thread::sleep_for(20ms);
  }
  return fail(argv[0] + " did not take " + name + " within 15 s");
}

qm::base::Result<pid_t> PrivateBus::name_owner(const std::string& name) const {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetConnectionUnixProcessID", &err, &reply, "s", name.c_str());
  // The error text is copied before sd_bus_error_free releases it.
  std::string why = err.message ? err.message : "the bus did not answer";
  sd_bus_error_free(&err);
  if (r < 0) return fail(why);
  std::uint32_t pid = 0;
  // The driver answers with an unsigned 32-bit pid ("u"), which is then cast to pid_t.
  r = sd_bus_message_read(reply, "u", &pid);
  sd_bus_message_unref(reply);
  if (r < 0) return fail("unexpected reply to GetConnectionUnixProcessID");
  return static_cast<pid_t>(pid);
}

}  // namespace qm::testing
