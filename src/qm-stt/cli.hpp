#pragma once
// The command line of `qm-stt`: serve, probe and transcribe over the request executor, the
// usage and version texts, and the data directory.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm-stt/helper.hpp"
#include "qm-stt/protocol.hpp"

namespace qm::stt {

extern const std::string_view kUsage;

// Changes to the settings read from the environment; test builds put the engine's seam here.
using SettingsHook = std::function<void(HelperSettings&)>;

// The arguments after the program name; the exit status.
int stt_main(const std::vector<std::string>& args, const SettingsHook& adjust = {});

// "qm-stt 0.1.0 (whisper.cpp 1.9.1)".
std::string version_line();

// --data-dir among the arguments, else "quellmark" in the data home.
std::string resolve_data_dir(const std::vector<std::string>& args);

// ggml-base.en.bin gives base.en.
std::string derive_model_id(std::string_view model_path);

// The report of `probe` for a person, every line ending in a newline.
std::string human_probe_report(const ProbeReport& report, const std::optional<std::string>& model_id);

}  // namespace qm::stt
