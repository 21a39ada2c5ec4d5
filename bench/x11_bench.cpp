// The X11 backend against the usual tools, in one run on one private 1920x1080x24 Xvfb:
//   capture: each way of reading against its own floor on an open connection of its own, in
//            alternating rounds (the ratio's spread): as the tools capture (the factory's capture,
//            a picture shared read-only while the last screenshot still holds the one before),
//            into a new picture each time, and with GetImage, against one raw ShmGetImage or
//            GetImage of the screen; then the first capture after another X client ran, started
//            by this process (a fork, as the tool server starts its programs) and by a shell of
//            its own; then against `xwd -root -silent` to the null device and
//            `import -window root png:-`;
//   typing:  1000 mapped characters with X11Input::type_char against `xdotool type --delay 0`
//            into the same GTK window, each timed until the window holds the whole text.
// It prints the machine's cores and load with the numbers and how they compare; it never fails on
// a time. Run it under taskset to keep it, and the clients it starts, on chosen cores.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <cstdio>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <fmt/format.h>

#include "qm-base/subprocess.hpp"
#include "qm-config/paths.hpp"
#include "qm-desktop/backend/factory.hpp"
#include "qm-desktop/backend/x11.hpp"
#include "rounds.hpp"
#include "test_support.hpp"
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

long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// User and system time of this thread or of the children reaped so far, in milliseconds.
double cpu_ms(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The cores this process may run on, as taskset shows them ("0-3,6").
std::string allowed_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return "?";
  std::string out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    int last = cpu;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    if (!out.empty()) out += ',';
    out += last == cpu ? std::to_string(cpu) : fmt::format("{}-{}", cpu, last);
    cpu = last;
  }
  return out;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "qm_x11_bench: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main() {
  for (const char* tool : {"Xvfb", "xwd", "import", "xdotool"})
    if (!qm::base::locate_program(tool)) return fail(fmt::format("{} is missing (run scripts/setup)", tool));
  std::printf("machine: %ld cores online, this run on cores %s, load %.2f at the start\n",
              ::sysconf(_SC_NPROCESSORS_ONLN), allowed_cores().c_str(), qm::bench::load_1min());
  auto server = Xvfb::start("1920x1080x24");
  if (!server) return fail(server.error());
  auto x11 = qm::desktop::X11::connect(server->display());
  if (!x11) return fail(x11.error());

  // The desktop the tool server opens, through its factory, on this server.
  qm::testing::TempDir home;
  const std::map<std::string, std::string> vars{
      {"HOME", home.path()}, {"XDG_RUNTIME_DIR", home / "run"}, {"DISPLAY", server->display()}};
  const qm::desktop::EnvLookup env = [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  qm::config::PathsEnv paths_env = qm::config::PathsEnv::process();
  paths_env.getenv = env;
  auto desktop = qm::desktop::open_desktop(qm::desktop::BackendChoice::x11, qm::config::Paths::resolve(paths_env), env);
  if (!desktop) return fail(desktop.error());
  qm::desktop::ScreenCapture& tools_capture = *desktop->capture;

  // The floors, on a connection of their own: the same screen read by the same request, its
  // reply waited for and nothing converted.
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
  // A segment as large as a 32-bit picture of the screen, attached once.
  const std::size_t segment_size = std::size_t{screen->width_in_pixels} * screen->height_in_pixels * 4;
  int segment_fd = ::memfd_create("qm-x11-bench", MFD_CLOEXEC);
  if (segment_fd < 0 || ::ftruncate(segment_fd, static_cast<off_t>(segment_size)) != 0)
    return fail("cannot make the floor's segment");
  void* segment_map = ::mmap(nullptr, segment_size, PROT_READ, MAP_SHARED, segment_fd, 0);
  if (segment_map == MAP_FAILED) return fail("cannot map the floor's segment");
  const std::uint32_t segment = xcb_generate_id(raw);
  if (xcb_generic_error_t* refused = xcb_request_check(raw, xcb_shm_attach_fd_checked(raw, segment, segment_fd, 0))) {
    std::free(refused);
    return fail("the server refused the floor's segment");
  }
  auto raw_shm_get_image = [&] {
    auto start = Clock::now();
    auto cookie = xcb_shm_get_image(raw, screen->root, 0, 0, screen->width_in_pixels, screen->height_in_pixels, ~0u,
                                    XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0);
    xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(raw, cookie, nullptr);
    double took = seconds_since(start) * 1e3;
    std::free(reply);
    return reply != nullptr ? took : -1.0;
  };

  // As take_screenshot captures: the last screenshot still holds the picture before.
  qm::desktop::SharedImage last_shot;
  auto ours_tools = [&] {
    auto start = Clock::now();
    auto picture = tools_capture.capture_shared();
    double took = seconds_since(start) * 1e3;
    if (!picture) return -1.0;
    last_shot = std::move(*picture);
    return took;
  };
  qm::desktop::X11Capture into_capture(*x11);
  qm::desktop::Image kept;
  auto ours_into = [&] {
    auto start = Clock::now();
    auto done = into_capture.capture_into(kept);
    return done ? seconds_since(start) * 1e3 : -1.0;
  };
  qm::desktop::X11Capture fresh_capture(*x11);
  auto ours_fresh = [&] {
    auto start = Clock::now();
    auto picture = fresh_capture.capture();
    return picture ? seconds_since(start) * 1e3 : -1.0;
  };
  // The segments' set-up, once per capture object, and the first pictures' pages.
  for (int warm = 0; warm < 3; ++warm) (void)ours_tools(), (void)ours_into(), (void)ours_fresh(), (void)raw_shm_get_image();
  constexpr int kFloorRounds = 41;
  auto tools = qm::bench::compare_rounds(kFloorRounds, ours_tools, raw_shm_get_image);
  if (!tools) return fail("a capture failed");
  qm::bench::print_ratios("capture 1920x1080x24 as the tools capture (the factory's capture, a kept picture shared "
                          "while the last one is held) against one raw ShmGetImage",
                          kFloorRounds, *tools, "<= 1.50");
  auto into = qm::bench::compare_rounds(kFloorRounds, ours_into, raw_shm_get_image);
  if (!into) return fail("a capture failed");
  qm::bench::print_ratios("capture 1920x1080x24 through shared memory into a picture the caller keeps against one raw "
                          "ShmGetImage",
                          kFloorRounds, *into, "<= 1.50");
  auto fresh = qm::bench::compare_rounds(kFloorRounds, ours_fresh, raw_shm_get_image);
  if (!fresh) return fail("a capture failed");
  if (!fresh_capture.last_used_shared_memory()) return fail("the capture did not read through shared memory");
  qm::bench::print_ratios("capture 1920x1080x24 through shared memory into a new picture against one raw ShmGetImage",
                          kFloorRounds, *fresh, "none: the new picture's pages are the difference");
  qm::desktop::X11Capture fallback(*x11, qm::desktop::X11CaptureMode::get_image);
  auto fallback_once = [&] {
    auto start = Clock::now();
    auto done = fallback.capture_into(kept);
    return done ? seconds_since(start) * 1e3 : -1.0;
  };
  auto plain = qm::bench::compare_rounds(kFloorRounds, fallback_once, raw_get_image);
  if (!plain) return fail("a capture failed");
  qm::bench::print_ratios("capture without shared memory (one GetImage, copied out) against one raw GetImage",
                          kFloorRounds, *plain, "<= 1.20");

  // The first capture after another X client connected, ran and left. Started by this process
  // (fork and exec, as the tool server starts its programs), and by a shell of its own, so that
  // what the X server does for a new client shows apart from what a fork does to this process.
  const std::vector<std::string> other_client = {"xdotool", "getmouselocation"};
  auto shell = server->start_client({"/bin/sh"}, true);
  if (!shell) return fail(shell.error());
  auto client_from_shell = [&] {
    return shell->write_line("xdotool getmouselocation >/dev/null 2>&1; echo ran $?") &&
           shell->wait_for("ran ", std::chrono::seconds(30)) == std::optional<std::string>("ran 0");
  };
  struct AfterClient {
    std::string what;
    std::function<double()> capture;
    double steady_ms;  // its median in the rounds above
  };
  const std::vector<AfterClient> after_client = {{"as the tools capture", ours_tools, tools->ours_ms},
                                                 {"into a new picture", ours_fresh, fresh->ours_ms}};
  constexpr int kClientRounds = 15;
  for (bool forked : {true, false}) {
    for (const auto& ours : after_client) {
      std::vector<double> faults;
      auto after = [&](const std::function<double()>& capture, bool count) {
        if (forked ? time_client(*server, other_client) < 0 : !client_from_shell()) return -1.0;
        const long before = minor_faults();
        double took = capture();
        if (count) faults.push_back(static_cast<double>(minor_faults() - before));
        return took;
      };
      auto first = qm::bench::compare_rounds(
          kClientRounds, [&] { return after(ours.capture, true); }, [&] { return after(raw_shm_get_image, false); });
      if (!first) return fail("a capture or the other client failed");
      qm::bench::print_ratios(fmt::format("the first capture {} after another X client ({}) against one raw "
                                          "ShmGetImage after the same",
                                          ours.what, forked ? "forked by this process" : "started by a shell"),
                              kClientRounds, *first, "as the rest");
      std::printf("  ours after the client / ours steady %.2f; page faults in our capture, median %.0f\n",
                  first->ours_ms / ours.steady_ms, median(faults));
    }
  }
  shell->write_line("exit");

  xcb_shm_detach(raw, segment);
  ::munmap(segment_map, segment_size);
  xcb_disconnect(raw);

  constexpr int kRounds = 15;
  std::vector<double> ours, xwd, import;
  // Alternating rounds, so that a busy moment of the machine falls on all three alike.
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    auto picture = tools_capture.capture_shared();
    if (!picture) return fail(picture.error());
    ours.push_back(seconds_since(start));
    last_shot = std::move(*picture);
    xwd.push_back(time_client(*server, {"xwd", "-root", "-silent"}));
    import.push_back(time_client(*server, {"import", "-window", "root", "png:-"}));
    if (xwd.back() < 0 || import.back() < 0) return fail("xwd or import failed");
  }
  const double m_ours = median(ours), m_xwd = median(xwd), m_import = median(import);
  std::printf("capture 1920x1080x24, median of %d (load %.2f):\n", kRounds, qm::bench::load_1min());
  std::printf("  as the tools capture  %8.2f ms\n", m_ours * 1e3);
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
  // The sender's own processor time beside the wall time: on a busy machine the wall time is
  // mostly the toolkit's and the scheduler's, the processor time what the sender itself costs.
  std::vector<double> ours_cpu, xdotool_cpu;
  auto ours_typing = [&] {
    const double cpu = cpu_ms(RUSAGE_THREAD);
    auto start = Clock::now();
    for (char c : text)
      if (auto typed = input.type_char(static_cast<char32_t>(c)); !typed) return -1.0;
    ours_cpu.push_back(cpu_ms(RUSAGE_THREAD) - cpu);
    return delivered(start);
  };
  auto xdotool_typing = [&] {
    const double cpu = cpu_ms(RUSAGE_CHILDREN);
    auto start = Clock::now();
    if (time_client(*server, {"xdotool", "type", "--delay", "0", text}) < 0) return -1.0;
    xdotool_cpu.push_back(cpu_ms(RUSAGE_CHILDREN) - cpu);
    return delivered(start);
  };
  constexpr int kTypingRounds = 9;
  auto typing = qm::bench::compare_rounds(kTypingRounds, ours_typing, xdotool_typing);
  if (!typing) return fail("typing failed or the window missed characters");
  qm::bench::print_ratios("typing 1000 mapped characters to delivery against xdotool type --delay 0", kTypingRounds,
                          *typing, "<= 1.00");
  std::printf("  the sender's processor time (user + system), medians: ours %.1f ms, xdotool %.1f ms (its start "
              "included)\n",
              median(ours_cpu), median(xdotool_cpu));
  gtk->write_line("quit");
  std::printf("load %.2f at the end\n", qm::bench::load_1min());
  return 0;
}
