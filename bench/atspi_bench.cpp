// The AT-SPI tree against libatspi, in one run on one private Xvfb and session bus with the GTK
// demo application holding a tree of about 1000 elements:
//   Atspi::tree (what a11y_tree asks of the backend) against the same walk done by python3-gi
//   with gir1.2-atspi-2.0 (bench/atspi_walk.py): same depth, node limit and facts, the best of
//   five rounds each, alternating;
//   the D-Bus calls per element of one walk, counted on the accessibility bus by dbus-monitor.
// It prints the numbers and how they compare; it never fails on a time.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "atspi_env.hpp"
#include "qm-base/subprocess.hpp"
#include "test_support.hpp"
#include "rounds.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int die(const std::string& why) {
  std::fprintf(stderr, "qm_atspi_bench: %s\n", why.c_str());
  return 1;
}

constexpr std::uint32_t kDepth = 12;
constexpr std::uint32_t kNodes = 2000;

}  // namespace

int main() {
  auto session = qm::testing::AtspiSession::start(true);
  if (!session) return die(session.error());
  auto& s = **session;
  if (auto app = s.start_app("qm-big", "QM Big", 1000); !app) return die(app.error());
  auto& atspi = *s.atspi();

  qm::desktop::TreeQuery query;
  query.app = "qm-big";
  query.max_depth = kDepth;
  query.max_nodes = kNodes;
  query.visible_only = true;

  double ours = 1e9, theirs = 1e9;
  std::size_t kept = 0;
  std::string their_line;
  for (int round = 0; round < qm::bench::rounds_of(5); ++round) {
    auto start = Clock::now();
    auto tree = atspi.tree(query);
    ours = std::min(ours, seconds_since(start));
    if (!tree) return die(tree.error());
    kept = tree->size();

    qm::base::RunSpec job;
    job.spawn.argv = {"/usr/bin/python3", qm::testing::source_dir() + "/bench/atspi_walk.py", "qm-big",
                      std::to_string(kDepth), std::to_string(kNodes)};
    job.spawn.env = s.client_env();
    job.deadline = qm::base::Deadline::after(120s);
    auto run = qm::base::run(job);
    if (!run || !run->status.success()) return die("the libatspi walk failed: " + (run ? run->err : run.error()));
    double seconds = 0;
    unsigned walked = 0, their_kept = 0;
    if (std::sscanf(run->out.c_str(), "walked %u kept %u seconds %lf", &walked, &their_kept, &seconds) != 3)
      return die("the libatspi walk printed " + run->out);
    theirs = std::min(theirs, seconds);
    their_line = fmt::format("{} elements walked, {} kept", walked, their_kept);
  }

  // Calls per element: one walk of the same application, counted on the bus.
  auto apps = atspi.registry_applications();
  if (!apps) return die(apps.error());
  qm::desktop::ObjectRef big;
  for (const auto& app : *apps)
    if (atspi.application_name(app) == "qm-big") big = app;
  auto counter = qm::testing::CallCounter::start(s.accessibility_address(), atspi.accessibility_bus());
  if (!counter) return die(counter.error());
  std::size_t elements = 0;
  qm::desktop::walk_tree(qm::base::Deadline::after(60s), kDepth, false, atspi.accessibility_bus(), big.bus_name, big.path, "qm-big",
                         [&](qm::desktop::A11yNode) {
                           ++elements;
                           return true;
                         });
  auto calls = counter->finish();
  if (!calls) return die(calls.error());

  std::printf("a11y tree of the 1000-label application (depth %u, node limit %u)\n", kDepth, kNodes);
  std::printf("  Atspi::tree         %8.1f ms  (%zu kept)\n", ours * 1000, kept);
  std::printf("  libatspi (python)   %8.1f ms  (%s)\n", theirs * 1000, their_line.c_str());
  std::printf("  ratio               %8.2f  (target at most 1.5)\n", ours / theirs);
  std::printf("  D-Bus calls         %zu for %zu elements: %.2f per element (target at most 10)\n", calls->size(), elements,
              elements ? static_cast<double>(calls->size()) / static_cast<double>(elements) : 0.0);
  return 0;
}
