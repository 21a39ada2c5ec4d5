// A voice note as text, the way the hub makes it: the user's settings, the speech helper and
// model found as at the hub's start, then one transcription.
// Usage: qm_hub_voice_note FILE: prints the words, or the reason there are none (exit status 1).
#include <cstdio>
#include <string>

#include "qm-config/paths.hpp"
#include "qm-config/settings_file.hpp"
#include "qm-hub/channels/voice.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qm_hub_voice_note FILE\n");
    return 2;
  }
  const auto paths = qm::config::Paths::resolve();
  auto loaded = qm::config::load_settings_file(paths, qm::config::SettingsLoad::read_only);
  if (!loaded) {
    std::printf("%s\n", loaded.error().text().c_str());
    return 1;
  }
  auto voice = qm::hub::start_voice(loaded->settings, paths);
  if (!voice) {
    std::printf("%s\n", voice.error().c_str());
    return 1;
  }
  auto text = (*voice)->transcribe(argv[1], "audio/ogg");
  std::printf("%s\n", text ? text->c_str() : text.error().c_str());
  return text ? 0 : 1;
}
