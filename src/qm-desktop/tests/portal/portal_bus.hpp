#pragma once
// A private session bus for the portal tests, with the scripted fake portal
// (tests/support/fake_portal.py) or Debian's portal frontend on it.

#include <systemd/sd-bus.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qm-base/result.hpp"
#include "qm-base/subprocess.hpp"
#include "test_support.hpp"

namespace qm::desktop::testing {

class PrivateBus {
 public:
  // A dbus-daemon with no service directories (nothing is started on demand) listening in a
  // fresh directory.
  static base::Result<std::unique_ptr<PrivateBus>> start();
  ~PrivateBus();

  const std::string& address() const { return address_; }
  // Starts a program with DBUS_SESSION_BUS_ADDRESS naming this bus and waits until `name` has an
  // owner on it.
  base::Result<void> start_service(const std::vector<std::string>& argv, const std::string& name);
  // The fake portal, with its pictures written into `shot_dir`.
  base::Result<void> start_fake_portal(const std::string& shot_dir);

  // The fake's control interface.
  base::Result<void> try_configure(const std::string& script_json);
  base::Result<std::vector<std::string>> try_log();
  sd_bus* bus() { return bus_; }

 private:
  PrivateBus() = default;
  qm::testing::TempDir dir_;
  std::optional<base::Subprocess> daemon_;
  std::vector<base::Subprocess> services_;
  std::string address_;
  sd_bus* bus_ = nullptr;
};

}  // namespace qm::desktop::testing
