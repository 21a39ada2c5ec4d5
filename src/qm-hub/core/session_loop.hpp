#pragma once
// One client's session on its connection's thread: hello, sign-in or pairing, resume, then
// events, pings and calls until the connection or the hub ends it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "qm-hub/core/operations.hpp"
#include "qm-hub/util/client_transport.hpp"
#include "qm-hub/util/clock.hpp"
#include "qm-proto/records.hpp"

namespace qm::hub {

// The longest text message read as a frame.
inline constexpr std::size_t kMaxClientFrame = 1048576;

struct SessionLoopOptions {
  // The loop's time-outs count on this; steady_clock when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
  // The time a pong carries; the system clock when empty.
  WallClock wall;
};

// Returns when the session is over; the transport is closed by then.
void run_client_session(Hub& hub, const OperationRegistry& ops, ClientTransport& transport, qm::proto::Via via,
                        std::optional<std::string> tailnet_login);
void run_client_session(Hub& hub, const OperationRegistry& ops, ClientTransport& transport, qm::proto::Via via,
                        std::optional<std::string> tailnet_login, const SessionLoopOptions& options);

}  // namespace qm::hub
