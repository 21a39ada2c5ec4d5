#pragma once
// `qm-stt serve`: one client on a private Unix socket, greeted with "hello", its requests read on
// the "stt-reader" thread and carried out one at a time on the serving thread; idle calibration
// in the quiet moments after a dictation.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "qm-base/fd.hpp"
#include "qm-base/lock_order.hpp"
#include "qm-stt/helper.hpp"
#include "qm-stt/protocol.hpp"

namespace qm::stt {

enum class LeaveReason : std::uint8_t { asked_to_leave, idle, client_gone, no_client };
std::string_view leave_text(LeaveReason reason);

// The write side of the connection. A write that cannot finish within its bound (a client that
// stopped reading) marks the client gone and shuts the connection, which ends the reader too.
// Its lock takes nothing inside.
struct EventWriter {
  base::OrderedMutex mu{base::LockRank::stt_event_writer, "event writer"};
  base::UniqueFd fd QM_GUARDED_BY(mu);
  bool gone QM_GUARDED_BY(mu) = false;
};

// One whole line under the writer's mutex; failures only mark the client gone.
void write_event(EventWriter& writer, const Event& event);
// Whether a write found the client gone.
bool client_gone(EventWriter& writer);

// The waits of the loop; tests shorten them.
struct ServeTiming {
  std::chrono::milliseconds accept_floor{15'000};
  std::chrono::milliseconds first_phase_floor{60'000};
  std::chrono::milliseconds calibration_mark{4'000};
  std::chrono::milliseconds write_limit{10'000};
};

// Returns why it left, or the error of a set-up step.
[[nodiscard]] qm::base::Result<LeaveReason> serve(const std::string& socket_path, std::chrono::milliseconds idle,
                                                  Helper helper, const ServeTiming& timing = {});

}  // namespace qm::stt
