/*
 * Sends each desk command over the control socket with the stored time limit, turning any socket
 * failure into a plain error text.
 */
#include "qm-hub/daemon/socket_desk_control.hpp"

#include "qm-proto/control_socket.hpp"

namespace qm::hub {

qm::base::Result<qm::proto::Response> SocketDeskControl::request(const qm::proto::ControlCommand& command) {
  // An empty stop token is never stopped, so only the time limit ends the wait.
  return request_unless_stopped(command, {});
}

qm::base::Result<qm::proto::Response> SocketDeskControl::request_unless_stopped(
    const qm::proto::ControlCommand& command, const std::stop_token& stop) {
  auto reply = qm::proto::send_control_command(socket_path_, command, time_limit_, stop);
  if (!reply) return qm::base::fail(qm::proto::describe_control_error(reply.error()));
  return std::move(*reply);
}

}  // namespace qm::hub
