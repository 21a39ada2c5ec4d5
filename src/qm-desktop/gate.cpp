/*
 * Decides whether a desktop action may go ahead. ControlGate lets observation through at once.
 * Otherwise it checks, in order, the emergency stop, the runtime directory, and the app's answer
 * over the control socket, and every failure along the way becomes a refusal rather than an error.
 * FixedGate gives its stored answer to anything but observation. parse_gate_reply reads the answer
 * in its wire form.
 */
#include "qm-desktop/gate.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "qm-desktop/runtime_dir.hpp"
#include "qm-proto/json_engine.hpp"
#include "qm-proto/control_command.hpp"
#include "qm-proto/control_socket.hpp"
#include "qm-proto/json_record.hpp"

namespace qm::desktop {

namespace {

// The answer as it travels: every field but "asked" must be given ("mode" too, unlike in
// answers the gate makes itself).
struct WireGateReply {
  bool allow = false;
  std::optional<std::string> reason;
  proto::AgentMode mode{};
  bool asked = false;
  static constexpr auto json() {
    return proto::record<WireGateReply>("GateReply", proto::field("allow", &WireGateReply::allow),
                                        proto::field("reason", &WireGateReply::reason),
                                        proto::field("mode", &WireGateReply::mode),
                                        proto::field("asked", &WireGateReply::asked).or_default());
  }
};

// A refusal carries no mode and reports that no one was asked.
GateReply refusal(std::string reason) { return GateReply{false, std::move(reason), std::nullopt, false}; }

GateReply observe_allowed() { return GateReply{true, std::nullopt, std::nullopt, false}; }

}  // namespace

[[nodiscard]] qm::base::Result<GateReply> parse_gate_reply(const proto::Value& data) {
  auto wire = proto::read_json_value<WireGateReply>(data);
  // A reading error is passed on as its text alone.
  if (!wire) return base::fail(wire.error());
  return GateReply{wire->allow, std::move(wire->reason), wire->mode, wire->asked};
}

bool emergency_stop_on(const std::string& path) {
  struct stat st {};
  // The stop is off only when the path or one of its folders is absent. For example, a permission
  // error (EACCES) makes stat fail with another errno, so the stop counts as on.
  if (::stat(path.c_str(), &st) == 0) return true;
  return !(errno == ENOENT || errno == ENOTDIR);
}

GateReply ControlGate::ask(GateQuestion question) const {
  // Observation is allowed before the stop is checked, so looking still works while the stop is
  // on.
  if (question.action_class == proto::ActionClass::observe) return observe_allowed();
  if (estop_ && emergency_stop_on(*estop_)) return refusal(std::string(kEmergencyStopOn));
  // The directory check comes before the socket is used, so nothing is sent through a directory
  // that is not private.
  switch (check_runtime_dir(socket_)) {
    case RuntimeDir::private_dir: break;
    case RuntimeDir::missing: return refusal(std::string(kAppNotRunning));
    case RuntimeDir::not_private:
      return refusal("cannot ask Quellmark (the runtime directory is not private); nothing is done");
  }

  proto::control::AgentGate command;
  command.session = std::move(question.session);
  command.tool = std::move(question.tool);
  command.action_class = question.action_class;
  command.summary = std::move(question.summary);
  command.sensitive = std::move(question.sensitive);
  command.read_only = question.read_only;
  auto reply = proto::send_control_command(socket_, proto::ControlCommand(std::move(command)), timeout_);
  if (!reply) {
    if (reply.error().kind == proto::ControlError::Kind::not_running) return refusal(std::string(kAppNotRunning));
    return refusal("cannot ask Quellmark (" + proto::describe_control_error(reply.error()) + "); nothing is done");
  }
  // A refused reply without error text still yields this message, ending after the colon.
  if (!reply->ok) return refusal("the shell refused the question: " + reply->error.value_or(""));
  auto answer = parse_gate_reply(reply->data);
  if (!answer) return refusal("the shell's answer could not be read (" + answer.error() + "); nothing is done");
  return std::move(*answer);
}

GateReply FixedGate::ask(GateQuestion question) const {
  // Observation is allowed whatever answer the gate was given.
  if (question.action_class == proto::ActionClass::observe) return observe_allowed();
  return reply_;
}

}  // namespace qm::desktop
