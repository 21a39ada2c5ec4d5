// The desktop of the AT-SPI end-to-end test, for a Node script to drive qm-desktop against: a
// private Xvfb with openbox, a private session bus with at-spi2-core, the GTK demo application
// "qm-demo" and one named "quellmark-test" on both, an xterm, and a stand-in terminal
// application that allows every action. It prints one line
//   env <display> <home> <session bus address>
// then "app <line>" for each line qm-demo prints, and ends, removing everything, when its
// standard input ends.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "atspi_env.hpp"
#include "fake_app.hpp"
#include "test_support.hpp"

namespace {

int die(const std::string& why) {
  std::fprintf(stderr, "qm_desktop_atspi_env: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main() {
  auto session = qm::testing::AtspiSession::start(true);
  if (!session) return die(session.error());
  if (auto wm = (*session)->start_client({"openbox", "--sm-disable"}); !wm) return die(wm.error());
  auto demo = (*session)->start_app("qm-demo", "QM Demo");
  if (!demo) return die(demo.error());
  if (auto own = (*session)->start_app("quellmark-test", "Quellmark Test"); !own) return die(own.error());
  if (auto term = (*session)->start_client({"xterm", "-T", "qm xterm", "-e", "sleep", "600"}); !term) return die(term.error());

  qm::testing::TempDir home;
  const std::string run = home / "run";
  if (::mkdir(run.c_str(), 0700) != 0) return die("cannot make the runtime directory");
  qm::testing::FakeApp app(run + "/quellmark.sock");
  app.reply(qm::testing::FakeReply::line(R"({"ok":true,"data":{"allow":true,"mode":"trusted"}})"));

  std::printf("env %s %s %s\n", (*session)->display().c_str(), home.path().c_str(), (*session)->session_address().c_str());
  std::fflush(stdout);
  std::atomic<bool> done{false};
  std::thread relay([&] {
    while (!done) {
      if (auto line = (*session)->app_line(*demo, std::chrono::milliseconds(200))) {
        std::printf("app %s\n", line->c_str());
        std::fflush(stdout);
      }
    }
  });
  char chunk[256];
  while (::read(0, chunk, sizeof chunk) > 0) {
  }
  done = true;
  relay.join();
  return 0;
}
