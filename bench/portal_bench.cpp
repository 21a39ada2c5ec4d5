// The portal backends against the fake portal on a private session bus, in one run:
//   typing:     1000 characters with PortalInput::type_char, per character, against the floor of
//               two 8 ms waits plus two NotifyKeyboardKeysym round trips that a python3-dbus
//               client measures on the same fake in the same run;
//   screenshot: PortalCapture::capture of a 1920x1080 picture (median) against the fake's own
//               PNG write of that picture plus decode_png of the file alone.
// It prints the numbers and the ratios (the aim: at most 1.2 each); it never fails on a time.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "portal_bus.hpp"
#include "qm-base/files.hpp"
#include "qm-base/subprocess.hpp"
#include "qm-desktop/backend/portal.hpp"
#include "qm-desktop/image.hpp"
#include "test_support.hpp"
#include "rounds.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int die(const std::string& why) {
  std::fprintf(stderr, "qm_portal_bench: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main() {
  using namespace qm::desktop;
  qm::testing::TempDir home;
  auto bus = testing::start_portal_bus();
  if (!bus) return die(bus.error());
  if (auto fake = testing::start_fake_portal(**bus, home.path()); !fake) return die(fake.error());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", (*bus)->address().c_str(), 1);
  if (auto done = testing::configure_fake_portal(**bus, R"({"any_session": true, "shot": [1920, 1080]})"); !done) return die(done.error());

  // The floors, from python3-dbus on the same fake.
  std::string floor_png = home / "floor.png";
  qm::base::RunSpec job;
  const std::string root = qm::testing::source_dir();
  job.spawn.argv = {"/usr/bin/python3", root + "/bench/portal_bench.py", root + "/tests/support/fake_portal.py", floor_png};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  job.spawn.env = env;
  job.deadline = qm::base::Deadline::after(std::chrono::minutes(2));
  auto floors = qm::base::run(job);
  if (!floors || !floors->status.success()) return die("the python3-dbus client failed");
  double keysym_rt = 0, png_write = 0;
  std::istringstream lines(floors->out);
  for (std::string word; lines >> word;) {
    if (word == "keysym") lines >> keysym_rt;
    if (word == "write") lines >> png_write;
  }
  auto bytes = qm::base::read_regular_file(floor_png, std::size_t{256} << 20);
  if (!bytes) return die("cannot read the floor's picture");
  std::vector<double> decodes;
  for (int i = 0; i < qm::bench::rounds_of(9); ++i) {
    auto start = Clock::now();
    auto decoded = decode_png(bytes->bytes);
    decodes.push_back(seconds_since(start));
    if (!decoded) return die(decoded.error());
  }
  double decode = median(decodes);

  PortalInput input(home / "token");
  if (auto first = input.key(0xffe1, true); !first) return die(first.error());  // the set-up, outside the timing
  (void)input.key(0xffe1, false);
  const int chars = 1000;
  auto start = Clock::now();
  for (int i = 0; i < chars; ++i)
    if (auto typed = input.type_char(U'a' + static_cast<char32_t>(i % 26)); !typed) return die(typed.error());
  double per_char = seconds_since(start) / chars;
  double type_floor = 0.016 + 2 * keysym_rt;

  PortalCapture capture;
  std::vector<double> shots;
  for (int i = 0; i < qm::bench::rounds_of(9); ++i) {
    auto begun = Clock::now();
    auto shot = capture.capture();
    shots.push_back(seconds_since(begun));
    if (!shot) return die(shot.error());
  }
  double shot = median(shots);
  double shot_floor = png_write + decode;

  std::printf("%s", fmt::format("typing:     {:.3f} ms per character; floor {:.3f} ms (2 x 8 ms + 2 x {:.3f} ms round trip); ratio {:.2f}\n",
                                per_char * 1e3, type_floor * 1e3, keysym_rt * 1e3, per_char / type_floor).c_str());
  std::printf("%s", fmt::format("screenshot: {:.1f} ms median of 9 at 1920x1080; floor {:.1f} ms (write {:.1f} + decode {:.1f}); ratio {:.2f}\n",
                                shot * 1e3, shot_floor * 1e3, png_write * 1e3, decode * 1e3, shot / shot_floor).c_str());
  return 0;
}
