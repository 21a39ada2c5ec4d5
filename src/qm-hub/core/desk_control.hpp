#pragma once
// The hub's client of the terminal application's control socket: one command, one reply.

#include <stop_token>

#include "qm-base/result.hpp"
#include "qm-proto/admin_protocol.hpp"
#include "qm-proto/control_command.hpp"

namespace qm::hub {

class DeskControl {
 public:
  virtual ~DeskControl() = default;
  // The application's reply as it came (ok or not), or why it could not be asked: "quellmark is
  // not running", "control socket: {}" or "unreadable reply from the app: {}".
  [[nodiscard]] virtual qm::base::Result<qm::proto::Response> request(const qm::proto::ControlCommand& command) = 0;
  // The same, given up ("control socket: stopped") once `stop` is requested, however long the
  // application holds its reply back (while it asks its owner, say).
  [[nodiscard]] virtual qm::base::Result<qm::proto::Response> request_unless_stopped(
      const qm::proto::ControlCommand& command, const std::stop_token& stop) {
    (void)stop;
    return request(command);
  }
};

}  // namespace qm::hub
