#pragma once
// A private dbus-daemon for tests: started in the foreground with its address printed on
// standard output, read under a deadline. The caller chooses the configuration.

#include <optional>
#include <string>
#include <vector>

#include "qm-base/result.hpp"
#include "xvfb.hpp"

namespace qm::testing {

struct DbusDaemon {
  XClient process;  // ended with its handle
  std::string address;
};

// `config` is the daemon's configuration argument ("--session", "--config-file=PATH"); `env`
// replaces this process's environment when given.
qm::base::Result<DbusDaemon> start_dbus_daemon(const std::string& config,
                                               std::optional<std::vector<std::string>> env = std::nullopt);

}  // namespace qm::testing
