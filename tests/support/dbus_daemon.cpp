#include "dbus_daemon.hpp"

#include <chrono>

#include "qm-base/subprocess.hpp"
#include "timing.hpp"

namespace qm::testing {

qm::base::Result<DbusDaemon> start_dbus_daemon(const std::string& config, std::optional<std::vector<std::string>> env) {
  using qm::base::fail;
  if (!qm::base::locate_program("dbus-daemon")) return fail("dbus-daemon is not installed (package dbus; run scripts/setup)");
  qm::base::SpawnSpec job;
  job.argv = {"dbus-daemon", config, "--nofork", "--nopidfile", "--print-address=1"};
  job.env = std::move(env);
  job.err = qm::base::StdStream::null;
  auto spawned = qm::base::Subprocess::spawn(job);
  if (!spawned) return fail("cannot start dbus-daemon: " + spawned.error());
  XClient daemon(std::move(*spawned));
  auto address = daemon.read_line(kEventually);
  if (!address || address->empty()) return fail("dbus-daemon did not print its address within 10 s");
  return DbusDaemon{std::move(daemon), std::move(*address)};
}

}  // namespace qm::testing
