#pragma once
// The scripted fake portal (tests/support/fake_portal.py) on a test's private session bus.

#include <memory>
#include <string>
#include <vector>

#include "dbus_daemon.hpp"
#include "qm-base/result.hpp"

namespace qm::desktop::testing {

using qm::testing::PrivateBus;

// A bus on which only what the test starts runs.
base::Result<std::unique_ptr<PrivateBus>> start_portal_bus();

// Starts the fake portal on the bus, with its pictures written into `shot_dir`.
base::Result<void> start_fake_portal(PrivateBus& bus, const std::string& shot_dir);

// The fake's control interface: its script for the next requests, and what it was asked.
base::Result<void> configure_fake_portal(PrivateBus& bus, const std::string& script_json);
base::Result<std::vector<std::string>> fake_portal_log(PrivateBus& bus);

}  // namespace qm::desktop::testing
