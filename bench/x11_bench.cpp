// The X11 backend against the usual tools, in one run on one private 1920x1080x24 Xvfb:
//   capture: X11Capture::capture against one raw GetImage of the whole screen on an open
//            connection of its own (alternating rounds, the ratio's spread), and against
//            `xwd -root -silent` to the null device and `import -window root png:-`;
//   typing:  1000 mapped characters with X11Input::type_char against `xdotool type --delay 0`
//            into the same GTK window, each timed until the window holds the whole text.
// It prints the numbers and how they compare; it never fails on a time.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <xcb/xcb.h>

#include <fmt/format.h>

#include "qm-base/subprocess.hpp"
#include "qm-desktop/backend/x11.hpp"
#include "rounds.hpp"
#include "xvfb.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qm::testing::Xvfb;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Wall time of one run of an X client with its output thrown away; negative when it failed.
double time_client(const Xvfb& server, const std::vector<std::string>& argv) {
  qm::base::RunSpec job;
  job.spawn.argv = argv;
  job.spawn.env = server.client_env();
  job.spawn.out = qm::base::StdStream::null;
  job.spawn.err = qm::base::StdStream::null;
  job.deadline = qm::base::Deadline::after(std::chrono::seconds(60));
  auto start = Clock::now();
  auto result = qm::base::run(job);
  double took = seconds_since(start);
  return result && result->status.success() ? took : -1;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "qm_x11_bench: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main() {
  for (const char* tool : {"Xvfb", "xwd", "import", "xdotool"})
    if (!qm::base::locate_program(tool)) return fail(fmt::format("{} is missing (run scripts/setup)", tool));
  auto server = Xvfb::start("1920x1080x24");
  if (!server) return fail(server.error());
  auto x11 = qm::desktop::X11::connect(server->display());
  if (!x11) return fail(x11.error());

  // The floor: GetImage of the same screen, its reply read and freed, nothing converted.
  xcb_connection_t* raw = xcb_connect(server->display().c_str(), nullptr);
  if (xcb_connection_has_error(raw) != 0) return fail("cannot open the raw connection");
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(raw)).data;
  auto raw_get_image = [&] {
    auto start = Clock::now();
    auto cookie = xcb_get_image(raw, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, screen->width_in_pixels,
                                screen->height_in_pixels, ~0u);
    xcb_get_image_reply_t* reply = xcb_get_image_reply(raw, cookie, nullptr);
    double took = seconds_since(start) * 1e3;
    std::free(reply);
    return reply != nullptr ? took : -1.0;
  };
  qm::desktop::X11Capture ours_capture(*x11);
  auto ours_once = [&] {
    auto start = Clock::now();
    auto picture = ours_capture.capture();
    return picture ? seconds_since(start) * 1e3 : -1.0;
  };
  (void)ours_once();  // the segment's set-up, once per capture object
  constexpr int kFloorRounds = 41;
  auto floor = qm::bench::compare_rounds(kFloorRounds, ours_once, raw_get_image);
  if (!floor) return fail("a capture failed");
  qm::bench::print_ratios(fmt::format("capture 1920x1080x24 against one raw GetImage ({})",
                                      ours_capture.last_used_shared_memory() ? "shared memory" : "GetImage"),
                          kFloorRounds, *floor, "<= 1.20");
  qm::desktop::X11Capture fallback(*x11, qm::desktop::X11CaptureMode::get_image);
  auto fallback_once = [&] {
    auto start = Clock::now();
    auto picture = fallback.capture();
    return picture ? seconds_since(start) * 1e3 : -1.0;
  };
  auto plain = qm::bench::compare_rounds(kFloorRounds, fallback_once, raw_get_image);
  if (!plain) return fail("a capture failed");
  qm::bench::print_ratios("capture without shared memory (one GetImage, converted) against the raw GetImage",
                          kFloorRounds, *plain, "<= 1.20");
  xcb_disconnect(raw);

  constexpr int kRounds = 15;
  std::vector<double> ours, xwd, import;
  qm::desktop::X11Capture& capture = ours_capture;
  // Alternating rounds, so that a busy moment of the machine falls on all three alike.
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    auto picture = capture.capture();
    if (!picture) return fail(picture.error());
    ours.push_back(seconds_since(start));
    xwd.push_back(time_client(*server, {"xwd", "-root", "-silent"}));
    import.push_back(time_client(*server, {"import", "-window", "root", "png:-"}));
    if (xwd.back() < 0 || import.back() < 0) return fail("xwd or import failed");
  }
  const double m_ours = median(ours), m_xwd = median(xwd), m_import = median(import);
  std::printf("capture 1920x1080x24, median of %d:\n", kRounds);
  std::printf("  X11Capture::capture   %8.2f ms\n", m_ours * 1e3);
  std::printf("  xwd -root -silent     %8.2f ms   ours/xwd    %.2f (goal <= 1.10)\n", m_xwd * 1e3, m_ours / m_xwd);
  std::printf("  import -window root   %8.2f ms   ours/import %.2f (goal < 0.50)\n", m_import * 1e3, m_ours / m_import);

  // Typing into a real window: the GTK test window takes the focus.
  auto gtk = server->start_client({"/usr/bin/python3", qm::testing::gtk_window_script(), "qm bench"}, true);
  if (!gtk) return fail(gtk.error());
  auto ready = gtk->wait_for("ready ", std::chrono::seconds(20));
  if (!ready) return fail("the GTK window did not come up (python3-gi, gir1.2-gtk-3.0)");
  if (auto focused = qm::desktop::x11_focus_window(**x11, "x11:" + ready->substr(6)); !focused) return fail(focused.error());

  std::string text;
  for (int i = 0; i < 1000; ++i) text.push_back("abcdefghijklmnopqrstuvwxyz0123456789"[i % 36]);
  qm::desktop::X11Input input(*x11);
  // Both sides end when the window has every character: its answer to "text" comes after it
  // handled all that the server sent before, so a flush alone does not count as typed.
  auto delivered = [&](Clock::time_point start) {
    if (!gtk->write_line("text")) return -1.0;
    auto answer = gtk->wait_for("text ", std::chrono::seconds(60));
    double took = seconds_since(start) * 1e3;
    gtk->write_line("clear");
    if (!gtk->wait_for("cleared", std::chrono::seconds(20))) return -1.0;
    return answer && answer->find(text) != std::string::npos ? took : -1.0;
  };
  auto ours_typing = [&] {
    auto start = Clock::now();
    for (char c : text)
      if (auto typed = input.type_char(static_cast<char32_t>(c)); !typed) return -1.0;
    return delivered(start);
  };
  auto xdotool_typing = [&] {
    auto start = Clock::now();
    if (time_client(*server, {"xdotool", "type", "--delay", "0", text}) < 0) return -1.0;
    return delivered(start);
  };
  constexpr int kTypingRounds = 5;
  auto typing = qm::bench::compare_rounds(kTypingRounds, ours_typing, xdotool_typing);
  if (!typing) return fail("typing failed or the window missed characters");
  qm::bench::print_ratios("typing 1000 mapped characters to delivery against xdotool type --delay 0", kTypingRounds,
                          *typing, "<= 1.00");
  gtk->write_line("quit");
  return 0;
}
