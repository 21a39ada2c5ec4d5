/*
 * A desk client that holds a socket path and a time limit, both fixed at construction, and sends
 * every request through the control socket.
 */
#pragma once
// The desk client over the terminal application's control socket.

#include <chrono>
#include <string>

#include "qm-hub/core/desk_control.hpp"

namespace qm::hub {

// Ten seconds: the wait per request when no limit is given.
inline constexpr std::chrono::milliseconds kDeskTimeLimit{10000};

class SocketDeskControl final : public DeskControl {
 public:
  SocketDeskControl(std::string socket_path, std::chrono::milliseconds time_limit = kDeskTimeLimit)
      : socket_path_(std::move(socket_path)), time_limit_(time_limit) {}
  [[nodiscard]] qm::base::Result<qm::proto::Response> request(const qm::proto::ControlCommand& command) override;
  [[nodiscard]] qm::base::Result<qm::proto::Response> request_unless_stopped(const qm::proto::ControlCommand& command,
                                                                             const std::stop_token& stop) override;

 private:
  const std::string socket_path_;
  // Bounds each request, including one made without a stop token.
  const std::chrono::milliseconds time_limit_;
};

}  // namespace qm::hub
