#pragma once
// The gate: whether one planned tool call may be carried out. It puts the call to the running
// terminal application and honours the emergency stop; it never fails, every failure on the way
// is a refusal that says what went wrong.

#include <chrono>
#include <optional>
#include <string>

#include "qm-base/result.hpp"
#include "qm-proto/json_value.hpp"
#include "qm-proto/records.hpp"

namespace qm::desktop {

struct GateQuestion {
  std::string session;
  std::string tool;
  std::string summary;
  std::optional<std::string> sensitive;  // the plan's risk note
  bool read_only = false;
  proto::ActionClass action_class = proto::ActionClass::observe;
};

struct GateReply {
  bool allow = false;
  std::optional<std::string> reason;
  std::optional<proto::AgentMode> mode;  // the application's mode; none in answers the gate makes
  bool asked = false;                    // a person was asked and answered
  friend bool operator==(const GateReply&, const GateReply&) = default;
};

class Gate {
 public:
  virtual ~Gate() = default;
  virtual GateReply ask(GateQuestion question) const = 0;
};

// The application's answer as its `data` carries it: an object or the array of the fields in
// order; the error is the reader's description.
[[nodiscard]] qm::base::Result<GateReply> parse_gate_reply(const proto::Value& data);

inline constexpr std::chrono::seconds kGateTimeout{930};

inline constexpr std::string_view kEmergencyStopOn =
    "the emergency stop is on; nothing is done until it is lifted (quellmark --agent resume)";
inline constexpr std::string_view kAppNotRunning =
    "Quellmark is not running, so nothing can approve this action. Start it (quellmark --background), or ask the "
    "person to.";

// Whether the emergency stop is on. Only a path that is certainly not there ("no such file")
// means off: a stop file that cannot be looked at counts as present.
bool emergency_stop_on(const std::string& path);

// Asks the terminal application over its control socket.
class ControlGate final : public Gate {
 public:
  ControlGate(std::string control_socket, std::optional<std::string> emergency_stop,
              std::chrono::milliseconds timeout = kGateTimeout)
      : socket_(std::move(control_socket)), estop_(std::move(emergency_stop)), timeout_(timeout) {}

  GateReply ask(GateQuestion question) const override;

 private:
  std::string socket_;
  std::optional<std::string> estop_;
  std::chrono::milliseconds timeout_;
};

// The same answer to every question that is not just looking; nothing is asked.
class FixedGate final : public Gate {
 public:
  explicit FixedGate(GateReply reply) : reply_(std::move(reply)) {}
  // The gate of `--gate allow` on the fake desktop.
  static FixedGate allow_all() { return FixedGate(GateReply{true, std::nullopt, std::nullopt, false}); }

  GateReply ask(GateQuestion question) const override;

 private:
  GateReply reply_;
};

}  // namespace qm::desktop
