// The desktop of the X11 end-to-end test, for a Node script to drive qm-desktop against: a private
// Xvfb with the GTK test window focused, and a stand-in terminal application that allows every
// action. It prints one line
//   env <display> <home> <window id> <button x> <button y> <entry x> <entry y>
// then forwards the GTK window's lines to standard output and these commands from standard input:
//   text | clear | focus    to the GTK window (its answers come back as its lines)
//   capture <path>          a capture of its own, as PNG at path, then "captured"
// It ends, removing everything, when its standard input ends.

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "qm-desktop/backend/x11.hpp"
#include "qm-desktop/image.hpp"
#include "fake_app.hpp"
#include "test_support.hpp"
#include "xvfb.hpp"

namespace {

using namespace qm::desktop;
using qm::testing::Xvfb;

int die(const std::string& why) {
  std::fprintf(stderr, "qm_desktop_x11_env: %s\n", why.c_str());
  return 1;
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  auto server = Xvfb::start("1280x800x24");
  if (!server) return die(server.error());
  auto x11 = X11::connect(server->display());
  if (!x11) return die(x11.error());
  auto gtk = server->start_client({"/usr/bin/python3", qm::testing::gtk_window_script(), "qm e2e"}, true);
  if (!gtk) return die(gtk.error());
  int bx = 0, by = 0, ex = 0, ey = 0;
  std::string window;
  while (auto line = gtk->read_line(std::chrono::seconds(20))) {
    int x = 0, y = 0, w = 0, h = 0;
    if (std::sscanf(line->c_str(), "geometry button %d %d %d %d", &x, &y, &w, &h) == 4) bx = x + w / 2, by = y + h / 2;
    if (std::sscanf(line->c_str(), "geometry entry %d %d %d %d", &x, &y, &w, &h) == 4) ex = x + w / 2, ey = y + h / 2;
    if (line->starts_with("ready ")) {
      window = line->substr(6);
      break;
    }
  }
  if (window.empty()) return die("the GTK window did not come up");
  if (auto focused = x11_focus_window(**x11, "x11:" + window); !focused) return die(focused.error());

  qm::testing::TempDir home;
  const std::string run = home / "run";
  if (::mkdir(run.c_str(), 0700) != 0) return die("cannot make the runtime directory");
  qm::testing::FakeApp app(run + "/quellmark.sock");
  app.reply(qm::testing::FakeReply::line(R"({"ok":true,"data":{"allow":true,"mode":"trusted"}})"));

  say("env " + server->display() + " " + home.path() + " " + window + " " + std::to_string(bx) + " " + std::to_string(by) +
      " " + std::to_string(ex) + " " + std::to_string(ey));

  std::string in_buffer;
  const int gtk_out = gtk->process().stdout_fd().get();
  for (;;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {gtk_out, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return die("poll failed");
    }
    if (fds[1].revents != 0) {
      bool any = false;
      while (auto line = gtk->read_line(std::chrono::milliseconds(1))) say(*line), any = true;
      if (!any && (fds[1].revents & (POLLHUP | POLLERR)) != 0) return die("the GTK window ended");
    }
    if (fds[0].revents == 0) continue;
    char chunk[1024];
    ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in_buffer.append(chunk, static_cast<std::size_t>(n));
    for (auto nl = in_buffer.find('\n'); nl != std::string::npos; nl = in_buffer.find('\n')) {
      std::string command = in_buffer.substr(0, nl);
      in_buffer.erase(0, nl + 1);
      if (command.starts_with("capture ")) {
        auto picture = X11Capture(*x11).capture();
        auto png = picture ? encode_png(*picture) : qm::base::Result<std::string>(qm::base::fail(picture.error()));
        if (!png) return die(png.error());
        qm::testing::write_file(command.substr(8), *png);
        say("captured");
      } else {
        gtk->write_line(command);
      }
    }
  }
  gtk->write_line("quit");
  return 0;
}
