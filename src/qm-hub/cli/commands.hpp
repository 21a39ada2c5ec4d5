#pragma once
// The short-lived commands of qm-hub: clients of a running hub. Each takes the arguments after
// its command word and returns the exit status.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qm-config/paths.hpp"

namespace qm::hub {

inline constexpr std::string_view kHubUsage =
    "usage: qm-hub serve [--port N] [--bind ADDR] | mcp --conversation ID | admin "
    "<status|devices|audit|verify-audit|cut|uncut|shutdown|pair device|pair chat telegram|pair chat slack|"
    "revoke ID> | doctor\n";

// Writes the usage to standard error; returns 2.
int print_usage();

int run_mcp_stdio(std::span<const std::string> args);
int run_admin(std::span<const std::string> args);
int run_doctor(std::span<const std::string> args);

// Where a command finds the hub and the user's files, and its three streams.
struct CommandIo {
  qm::config::Paths paths;
  std::optional<std::string> path_var;  // PATH, searched by doctor
  int in = 0;
  int out = 1;
  int err = 2;

  // This process's: resolved base directories, PATH and standard streams.
  static CommandIo standard();
};

int run_mcp_stdio(std::span<const std::string> args, const CommandIo& io);
int run_admin(std::span<const std::string> args, const CommandIo& io);
int run_doctor(std::span<const std::string> args, const CommandIo& io);

}  // namespace qm::hub
