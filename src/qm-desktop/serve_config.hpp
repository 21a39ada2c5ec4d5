#pragma once
// What the desktop tool server is told at start: read-only for the rest of the run.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qm::desktop {

struct ServeConfig {
  std::string session;                        // copied into every gate question
  std::optional<std::string> emergency_stop;  // the file whose existence stops every action
  std::chrono::milliseconds input_pause{8};   // after each key or button event and typed character
  std::uint32_t max_edge = 1920;              // longest edge of pictures sent to the model
  bool speech_on = false;                     // agents.speak
  // How a pause between input events is waited out: a sleep when empty; tests see each pause.
  std::function<void(std::chrono::milliseconds)> pause{};
};

}  // namespace qm::desktop
