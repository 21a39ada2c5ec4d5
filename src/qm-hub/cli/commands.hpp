#pragma once
// The short-lived commands of qm-hub: clients of a running hub. Each takes the arguments after
// its command word and returns the exit status.

#include <span>
#include <string>
#include <string_view>

namespace qm::hub {

inline constexpr std::string_view kHubUsage =
    "usage: qm-hub serve [--port N] [--bind ADDR] | mcp --conversation ID | admin "
    "<status|devices|audit|verify-audit|cut|uncut|shutdown|pair device|pair chat telegram|revoke ID> | doctor\n";

// Writes the usage to standard error; returns 2.
int print_usage();

int run_mcp_stdio(std::span<const std::string> args);
int run_admin(std::span<const std::string> args);
int run_doctor(std::span<const std::string> args);

}  // namespace qm::hub
