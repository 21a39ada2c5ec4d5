/*
 * Starts a private session bus and a fake portal on it, then reaches the fake over sd-bus through
 * its control name. start_fake_portal has to succeed before configure_fake_portal or
 * fake_portal_log, since both call methods on that name. Failed calls return the sd-bus error
 * message behind "Configure: " or "Log: ", and the log comes back as one string per entry of the
 * reply's string array.
 */
#include "portal_bus.hpp"

#include <systemd/sd-bus.h>

#include <cstdlib>

namespace qm::desktop::testing {

base::Result<std::unique_ptr<PrivateBus>> start_portal_bus() {
  return PrivateBus::start(PrivateBus::Services::started_by_tests);
}

base::Result<void> start_fake_portal(PrivateBus& bus, const std::string& shot_dir) {
  // The fake takes the portal's name before its control name: once the second has an owner, so has the first.
  return bus.start_service({"/usr/bin/python3", QM_FAKE_PORTAL, shot_dir}, "org.quellmark.test.FakePortal");
}

base::Result<void> configure_fake_portal(PrivateBus& bus, const std::string& script_json) {
  // SD_BUS_ERROR_NULL makes freeing the error valid whether or not the call set it.
  sd_bus_error err = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(bus.bus(), "org.quellmark.test.FakePortal", "/org/quellmark/test",
                             "org.quellmark.test.FakePortal", "Configure", &err, nullptr, "s", script_json.c_str());
  // The message is copied before sd_bus_error_free releases it.
  std::string why = err.message ? err.message : "the call failed";
  sd_bus_error_free(&err);
  if (r < 0) return base::fail("Configure: " + why);
  return {};
}

base::Result<std::vector<std::string>> fake_portal_log(PrivateBus& bus) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus.bus(), "org.quellmark.test.FakePortal", "/org/quellmark/test",
                             "org.quellmark.test.FakePortal", "Log", &err, &reply, "");
  std::string why = err.message ? err.message : "the call failed";
  sd_bus_error_free(&err);
  if (r < 0) return base::fail("Log: " + why);
  std::vector<std::string> out;
  char** lines = nullptr;
  // A reply that cannot be read as a string array gives an empty list, not an error.
  if (sd_bus_message_read_strv(reply, &lines) >= 0 && lines) {
    for (char** l = lines; *l; ++l) {
      out.emplace_back(*l);
      // sd_bus_message_read_strv hands over each string and the array, so both are freed here.
      free(*l);
    }
    free(lines);
  }
  sd_bus_message_unref(reply);
  return out;
}

}  // namespace qm::desktop::testing
