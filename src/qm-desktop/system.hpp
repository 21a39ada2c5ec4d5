#pragma once
// The ordinary programs and environment the tool server reaches out to: finding a program,
// running one under a time limit, the kind of graphical session, speech, the accessibility switch.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm-base/result.hpp"
#include "qm-base/subprocess.hpp"
#include "qm-desktop/desktop.hpp"

namespace qm::desktop {

using qm::base::locate_program;

// Reads one environment variable as raw bytes; nothing when unset. Code that decides by the
// environment takes one, so tests can hand in their own.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();
// A variable counts only when it is set, valid UTF-8 and not empty.
std::optional<std::string> env_nonempty(const EnvLookup& env, const char* name);

struct CommandOutput {
  std::string stdout_bytes;
  bool ok = false;          // exited normally with status 0
  std::string stderr_text;  // valid UTF-8, trimmed
};

// Runs command[0] (found as every spawn finds it: locate_program when it has no "/") with optional standard
// input. The time limit bounds the whole call; the child's process group is ended when it passes
// and when a background grandchild keeps the output pipes open after the child has exited.
// `env_entries` ("NAME=value") go into the child's copy of this process's environment.
[[nodiscard]] qm::base::Result<CommandOutput> run_command(const std::vector<std::string>& command,
                                                          const std::optional<std::string>& input,
                                                          std::uint32_t seconds,
                                                          const std::vector<std::string>& env_entries = {});

// "x11", "wayland" or "none", from XDG_SESSION_TYPE, WAYLAND_DISPLAY and DISPLAY.
std::string session_type(const EnvLookup& env);

// Speaks with the first installed of spd-say, espeak-ng and espeak.
class CommandSpeech final : public SpeechEngine {
 public:
  [[nodiscard]] qm::base::Result<std::string> speak(const std::string& text) override;
  const std::vector<std::string> candidates = {"spd-say", "espeak-ng", "espeak"};
};

// The text a speech program is given: newlines kept, other control characters dropped, at most
// 600 characters.
std::string clean_speech_text(std::string_view text);

// The desktop's settings through the gsettings program.
class Gsettings final : public A11ySetting {
 public:
  [[nodiscard]] qm::base::Result<std::string> get(const std::string& schema, const std::string& key) override;
  [[nodiscard]] qm::base::Result<void> set(const std::string& schema, const std::string& key,
                                           const std::string& value) override;
  const std::string program = "gsettings";
};

}  // namespace qm::desktop
