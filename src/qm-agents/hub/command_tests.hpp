#pragma once
// The hub's own tests on a worker's shell commands: the hard blocklist (never done) and the
// tests that send a command to the owner's device.

#include <optional>
#include <string_view>

namespace qm::agents {

inline constexpr std::string_view kReachesApprovalChannel = "reaches the approval channel itself";
inline constexpr std::string_view kForkBomb = "is a fork bomb or kills every process";
inline constexpr std::string_view kWritesDisk = "writes to a disk device or wipes data";
inline constexpr std::string_view kRecursiveRoot =
    "deletes or changes the root, the home folder or a system folder recursively";
inline constexpr std::string_view kShutsDown = "shuts down or reboots the machine";
inline constexpr std::string_view kAddsChannel = "adds a channel, a bot, an MCP server, a schedule or a skill";

// The reason a command is never done, or nothing.
std::optional<std::string_view> hard_blocklist_reason(std::string_view command);

// kAddsChannel when a command line or an edited path adds a channel, a bot, an MCP server, a
// schedule or a skill.
std::optional<std::string_view> adds_channel_or_skill(std::string_view text);

// The program's name is worked out when the command runs ($CMD, `which x`).
bool program_name_at_runtime(std::string_view command);

// An interpreter runs a script file or standard input, or a database client starts.
bool runs_opaque_script(std::string_view command);

// The command prints the environment or a process's environment.
bool reads_secret_values(std::string_view command);

}  // namespace qm::agents
