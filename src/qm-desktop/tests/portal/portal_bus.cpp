#include "portal_bus.hpp"

#include <chrono>
#include <thread>

#include "dbus_daemon.hpp"
#include "qm-base/deadline.hpp"

namespace qm::desktop::testing {

using namespace std::chrono_literals;

base::Result<std::unique_ptr<PrivateBus>> PrivateBus::start() {
  std::unique_ptr<PrivateBus> bus(new PrivateBus());
  std::string config = bus->dir_ / "bus.conf";
  qm::testing::write_file(config,
                          "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                          " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                          "<busconfig><type>session</type><listen>unix:path=" +
                              (bus->dir_ / "bus") +
                              "</listen><auth>EXTERNAL</auth>"
                              "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                              "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  auto daemon = qm::testing::start_dbus_daemon("--config-file=" + config);
  if (!daemon) return base::fail(daemon.error());
  bus->address_ = daemon->address;
  bus->daemon_ = std::move(daemon->process.process());
  int r = sd_bus_new(&bus->bus_);
  if (r >= 0) r = sd_bus_set_address(bus->bus_, bus->address_.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus->bus_, 1);
  if (r >= 0) r = sd_bus_start(bus->bus_);
  if (r < 0) return base::fail("cannot connect to the private bus");
  return bus;
}

PrivateBus::~PrivateBus() {
  sd_bus_flush_close_unref(bus_);
  services_.clear();
}

base::Result<void> PrivateBus::start_service(const std::vector<std::string>& argv, const std::string& name) {
  base::SpawnSpec job;
  job.argv = argv;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("DBUS_SESSION_BUS_ADDRESS=")) env.emplace_back(*e);
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
  job.env = env;
  job.out = base::StdStream::null;
  job.err = base::StdStream::inherit;
  auto spawned = base::Subprocess::spawn(job);
  if (!spawned) return base::fail("cannot start " + argv[0] + ": " + spawned.error());
  services_.push_back(std::move(*spawned));
  auto deadline = base::Deadline::after(15s);
  while (!deadline.expired()) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                               &err, &reply, "s", name.c_str());
    int has = 0;
    if (r >= 0) sd_bus_message_read(reply, "b", &has);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
    if (has) return {};
    std::this_thread::sleep_for(20ms);
  }
  return base::fail(argv[0] + " did not take " + name + " within 15 s");
}

base::Result<void> PrivateBus::start_fake_portal(const std::string& shot_dir) {
  // The fake takes the portal's name before its control name: once the second has an owner, so has the first.
  return start_service({"/usr/bin/python3", QM_FAKE_PORTAL, shot_dir}, "org.quellmark.test.FakePortal");
}

base::Result<void> PrivateBus::try_configure(const std::string& script_json) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(bus_, "org.quellmark.test.FakePortal", "/org/quellmark/test", "org.quellmark.test.FakePortal",
                             "Configure", &err, nullptr, "s", script_json.c_str());
  std::string why = err.message ? err.message : "the call failed";
  sd_bus_error_free(&err);
  if (r < 0) return base::fail("Configure: " + why);
  return {};
}

base::Result<std::vector<std::string>> PrivateBus::try_log() {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus_, "org.quellmark.test.FakePortal", "/org/quellmark/test", "org.quellmark.test.FakePortal", "Log",
                             &err, &reply, "");
  std::string why = err.message ? err.message : "the call failed";
  sd_bus_error_free(&err);
  if (r < 0) return base::fail("Log: " + why);
  std::vector<std::string> out;
  char** lines = nullptr;
  if (sd_bus_message_read_strv(reply, &lines) >= 0 && lines) {
    for (char** l = lines; *l; ++l) {
      out.emplace_back(*l);
      free(*l);
    }
    free(lines);
  }
  sd_bus_message_unref(reply);
  return out;
}

}  // namespace qm::desktop::testing
