#pragma once
// The outside programs the voice tests run for real: espeak-ng, ffmpeg and GStreamer.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "qm-base/subprocess.hpp"

namespace qm::hub::testing {

// The path of a tool this machine must have; the test fails clearly when it is missing.
inline std::string tool(const char* name) {
  auto found = qm::base::locate_program(name);
  if (!found) ADD_FAILURE() << name << " is not installed (scripts/setup installs it)";
  return found.value_or(std::string("/nonexistent/") + name);
}

inline void must_run(const std::vector<std::string>& argv) {
  qm::base::RunSpec job;
  job.spawn.argv = argv;
  job.deadline = qm::base::Deadline::after(std::chrono::seconds(120));
  auto ran = qm::base::run(job);
  ASSERT_TRUE(ran) << argv[0] << ": " << ran.error();
  ASSERT_TRUE(ran->status.success()) << argv[0] << ": " << ran->err;
}

// An OGG/Opus note of the words spoken by espeak-ng, as a chat sends one.
inline void spoken_note(const std::string& words, const std::string& wav, const std::string& ogg) {
  must_run({tool("espeak-ng"), "-w", wav, words});
  must_run({tool("ffmpeg"), "-nostdin", "-v", "error", "-i", wav, "-c:a", "libopus", ogg});
}

}  // namespace qm::hub::testing
