// The desktop of the portal end-to-end test, for a Node script to drive qm-desktop against: a
// private session bus with the fake portal on it, and a stand-in terminal application that
// allows every action. It prints one line
//   env <bus address> <home>
// then answers these commands from standard input:
//   configure <json>   replaces the fake's script, then "configured"
//   log                the fake's calls so far, each as "log <line>", then "end"
// It ends, removing everything, when its standard input ends.

#include <sys/stat.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "fake_app.hpp"
#include "portal_bus.hpp"
#include "test_support.hpp"

namespace {

int die(const std::string& why) {
  std::fprintf(stderr, "qm_desktop_portal_env: %s\n", why.c_str());
  return 1;
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  qm::testing::TempDir home;
  const std::string run = home / "run";
  const std::string shots = home / "shots";
  if (::mkdir(run.c_str(), 0700) != 0 || ::mkdir(shots.c_str(), 0700) != 0) return die("cannot make the directories");
  auto bus = qm::desktop::testing::start_portal_bus();
  if (!bus) return die(bus.error());
  if (auto fake = qm::desktop::testing::start_fake_portal(**bus, shots); !fake) return die(fake.error());
  qm::testing::FakeApp app(run + "/quellmark.sock");
  app.reply(qm::testing::FakeReply::line(R"({"ok":true,"data":{"allow":true,"mode":"trusted"}})"));

  say("env " + (*bus)->address() + " " + home.path());
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command.starts_with("configure ")) {
      auto done = qm::desktop::testing::configure_fake_portal(**bus, command.substr(10));
      say(done ? "configured" : "failed " + done.error());
    } else if (command == "log") {
      auto lines = qm::desktop::testing::fake_portal_log(**bus);
      if (lines)
        for (const auto& line : *lines) say("log " + line);
      say(lines ? "end" : "failed " + lines.error());
    }
  }
  return 0;
}
