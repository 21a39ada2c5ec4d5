// The AT-SPI element search and the merged window list, in one run on one private Xvfb and
// session bus, each against what it replaces, run back to back, best of five rounds:
//   Atspi::find (what a11y_find asks of the backend) over a GTK application of about 2000
//   elements, a name that nothing holds so that every element is tested, against the same
//   search by python3-gi with gir1.2-atspi-2.0 (bench/atspi_queries.py find); target 1.5x;
//   AtspiX11Windows::list (what windows_list asks) with openbox, 20 xterms and 3 GTK
//   applications, against `wmctrl -lpG` followed by the python3-gi window listing
//   (bench/atspi_queries.py windows); target 2x.
// It prints the numbers and how they compare; it never fails on a time.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "atspi_env.hpp"
#include "qm-base/subprocess.hpp"
#include "qm-desktop/backend/atspi_x11_windows.hpp"
#include "qm-desktop/backend/x11.hpp"
#include "test_support.hpp"
#include "rounds.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int die(const std::string& why) {
  std::fprintf(stderr, "qm_atspi_query_bench: %s\n", why.c_str());
  return 1;
}

// Runs a program in the session; its wall time and standard output.
qm::base::Result<std::pair<double, std::string>> timed(const qm::testing::AtspiSession& s, std::vector<std::string> argv) {
  qm::base::RunSpec job;
  job.spawn.argv = std::move(argv);
  job.spawn.env = s.client_env();
  job.deadline = qm::base::Deadline::after(120s);
  auto start = Clock::now();
  auto run = qm::base::run(job);
  double seconds = seconds_since(start);
  if (!run) return qm::base::fail(run.error());
  if (!run->status.success()) return qm::base::fail(job.spawn.argv[0] + " failed: " + run->err);
  return std::pair{seconds, std::move(run->out)};
}

}  // namespace

int main() {
  if (!qm::base::locate_program("wmctrl")) return die("wmctrl is not installed (apt-get install wmctrl)");
  auto session = qm::testing::AtspiSession::start(true);
  if (!session) return die(session.error());
  auto& s = **session;
  if (auto wm = s.start_client({"openbox", "--sm-disable"}); !wm) return die(wm.error());
  if (auto app = s.start_app("qm-big", "QM Big", 2000); !app) return die(app.error());
  for (const char* name : {"qm-w2", "qm-w3"})
    if (auto app = s.start_app(name, name); !app) return die(app.error());
  for (int i = 0; i < 20; ++i)
    if (auto term = s.start_client({"xterm", "-T", fmt::format("term {}", i), "-e", "sleep", "600"}); !term) return die(term.error());
  auto x11 = qm::desktop::X11::connect(s.display());
  if (!x11) return die(x11.error());
  for (int i = 0; i < 400 && qm::desktop::x11_list_windows(**x11).size() < 23; ++i) std::this_thread::sleep_for(25ms);
  auto& atspi = *s.atspi();
  const std::string script = qm::testing::source_dir() + "/bench/atspi_queries.py";

  qm::desktop::FindQuery query{"no element is called this", std::nullopt, "qm-big", 0};
  double find_ours = 1e9, find_theirs = 1e9;
  for (int round = 0; round < qm::bench::rounds_of(5); ++round) {
    auto start = Clock::now();
    auto found = atspi.find(query);
    find_ours = std::min(find_ours, seconds_since(start));
    if (!found) return die(found.error());
    auto theirs = timed(s, {"/usr/bin/python3", script, "find", "qm-big", *query.name});
    if (!theirs) return die(theirs.error());
    double seconds = 0;
    unsigned matches = 0;
    if (std::sscanf(theirs->second.c_str(), "found %u seconds %lf", &matches, &seconds) != 2)
      return die("the libatspi search printed " + theirs->second);
    find_theirs = std::min(find_theirs, seconds);
  }

  qm::desktop::AtspiX11Windows windows(s.atspi(), *x11);
  double list_ours = 1e9, list_theirs = 1e9;
  std::size_t listed = 0;
  for (int round = 0; round < qm::bench::rounds_of(5); ++round) {
    auto start = Clock::now();
    auto list = windows.list();
    list_ours = std::min(list_ours, seconds_since(start));
    if (!list) return die(list.error());
    listed = list->size();
    auto wmctrl = timed(s, {"wmctrl", "-lpG"});
    if (!wmctrl) return die(wmctrl.error());
    auto theirs = timed(s, {"/usr/bin/python3", script, "windows"});
    if (!theirs) return die(theirs.error());
    double seconds = 0;
    unsigned count = 0;
    if (std::sscanf(theirs->second.c_str(), "windows %u seconds %lf", &count, &seconds) != 2)
      return die("the libatspi listing printed " + theirs->second);
    list_theirs = std::min(list_theirs, wmctrl->first + seconds);
  }

  std::printf("a11y_find over the 2000-label application (nothing matches: every element tested)\n");
  std::printf("  Atspi::find         %8.1f ms\n", find_ours * 1000);
  std::printf("  libatspi (python)   %8.1f ms  (the search alone, without the interpreter's start)\n", find_theirs * 1000);
  std::printf("  ratio               %8.2f  (target at most 1.5)\n", find_ours / find_theirs);
  std::printf("windows_list with openbox, 20 xterms and 3 GTK applications (%zu windows)\n", listed);
  std::printf("  AtspiX11Windows     %8.1f ms\n", list_ours * 1000);
  std::printf("  wmctrl + libatspi   %8.1f ms  (wmctrl's whole run, the python listing alone)\n", list_theirs * 1000);
  std::printf("  ratio               %8.2f  (target at most 2)\n", list_ours / list_theirs);
  return 0;
}
