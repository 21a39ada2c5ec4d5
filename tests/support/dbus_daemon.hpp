#pragma once
// A private session bus for tests: a dbus-daemon of the test's own, started in the foreground
// with its address read under a deadline and ended with this object, and a client connection to
// it for the test's own looks at the bus.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qm-base/result.hpp"
#include "qm-base/subprocess.hpp"
#include "test_support.hpp"
#include "xvfb.hpp"

struct sd_bus;

namespace qm::testing {

class PrivateBus {
 public:
  enum class Services {
    started_by_tests,  // no service directories: only what a test starts is on the bus
    on_demand,         // the system's session services start when first called (at-spi2-core's launcher)
  };
  // `env` replaces this process's environment for the daemon and what it starts on demand.
  static qm::base::Result<std::unique_ptr<PrivateBus>> start(Services services,
                                                             std::optional<std::vector<std::string>> env = std::nullopt);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const noexcept { return address_; }
  // Starts a program with DBUS_SESSION_BUS_ADDRESS naming this bus and waits until `name` has an
  // owner on it; the program ends with the bus.
  qm::base::Result<void> start_service(const std::vector<std::string>& argv, const std::string& name);
  // The process that owns `name` on this bus.
  qm::base::Result<pid_t> name_owner(const std::string& name) const;
  sd_bus* bus() noexcept { return bus_; }

 private:
  PrivateBus() = default;
  TempDir dir_;
  std::optional<XClient> daemon_;
  std::vector<qm::base::Subprocess> services_;
  std::string address_;
  sd_bus* bus_ = nullptr;
};

}  // namespace qm::testing
