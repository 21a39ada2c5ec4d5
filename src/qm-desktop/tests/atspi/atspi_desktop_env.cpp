// The desktop of the AT-SPI end-to-end test, for a Node script to drive qm-desktop against: a
// private Xvfb, a private session bus with at-spi2-core, the GTK demo application on both, and a
// stand-in terminal application that allows every action. It prints one line
//   env <display> <home> <session bus address>
// and ends, removing everything, when its standard input ends.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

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
  if (auto app = (*session)->start_app("qm-demo", "QM Demo"); !app) return die(app.error());

  qm::testing::TempDir home;
  const std::string run = home / "run";
  if (::mkdir(run.c_str(), 0700) != 0) return die("cannot make the runtime directory");
  qm::testing::FakeApp app(run + "/quellmark.sock");
  app.reply(qm::testing::FakeReply::line(R"({"ok":true,"data":{"allow":true,"mode":"trusted"}})"));

  std::printf("env %s %s %s\n", (*session)->display().c_str(), home.path().c_str(), (*session)->session_address().c_str());
  std::fflush(stdout);
  char chunk[256];
  while (::read(0, chunk, sizeof chunk) > 0) {
  }
  return 0;
}
