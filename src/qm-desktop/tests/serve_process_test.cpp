// `qm-desktop serve` as a process on pipes: the 16 MiB line cap, memory while an oversized line
// is thrown away, a partial last line, and a client that stops reading.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "desktop_process.hpp"
#include "golden_tools.hpp"
#include "test_support.hpp"

namespace qm::desktop {
namespace {

using testing::DesktopProcess;
using testing::run_desktop;

constexpr std::size_t kLimit = 16777216;
const std::string kTooLarge = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"message too large"}})";

// A ping whose line (without its newline) is exactly `size` bytes long.
std::string ping_of_size(std::size_t size, int id) {
  std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping","params":{"pad":")";
  std::string tail = "\"}}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

std::string pong(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})"; }

// kB of a /proc/<pid>/status field.
long status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

class Serve : public ::testing::Test {
 protected:
  qm::testing::TempDir home;
  const std::vector<std::string> args{"serve", "--tools", "qm"};
};

TEST_F(Serve, LineCapAtSixteenMebibytes) {
  std::string input = ping_of_size(kLimit - 1, 1) + "\n" +  // with its newline exactly at the cap
                      ping_of_size(kLimit, 2) + "\n" +      // one byte over
                      R"({"id":3,"method":"ping"})" "\n";
  auto f = run_desktop(args, input, home.path());
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.out, pong(1) + "\n" + kTooLarge + "\n" + pong(3) + "\n");
  EXPECT_EQ(f.err, "");
}

TEST_F(Serve, PartialLastLineIsHandled) {
  auto f = run_desktop(args, R"({"id":1,"method":"ping"})" "\n" R"({"id":2,"method":"ping"})", home.path());
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.out, pong(1) + "\n" + pong(2) + "\n");
}

TEST_F(Serve, OversizedLineAtEndOfInputEndsNormally) {
  auto f = run_desktop(args, std::string(kLimit + 5, '['), home.path());
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.out, kTooLarge + "\n");
}

TEST_F(Serve, DiscardingAHundredMebibyteLineKeepsMemoryBounded) {
  DesktopProcess p(args, home.path());
  p.write(R"({"id":1,"method":"ping"})" "\n");
  EXPECT_EQ(p.read_line(), pong(1));
  long start_kb = status_kb(p.pid(), "VmHWM");
  std::thread writer([&] {
    std::string piece(1 << 20, 'a');
    piece[0] = '"';
    for (int i = 0; i < 100 && p.write(piece); ++i) piece[0] = 'a';
    p.write("\n" R"({"id":9,"method":"ping"})" "\n");
  });
  EXPECT_EQ(p.read_line(), kTooLarge);
  EXPECT_EQ(p.read_line(), pong(9));
  writer.join();
  long peak_kb = status_kb(p.pid(), "VmHWM");
  p.close_stdin();
  EXPECT_EQ(p.read_stdout(), "");
  EXPECT_EQ(p.wait(), 0);
  ASSERT_GT(start_kb, 0);
  ASSERT_GT(peak_kb, 0);
  // What the line cost is one capped buffer (16 MiB and a read), not the 100 MiB that went past;
  // the whole process stays under what holding the line would take (the sanitizer build alone
  // starts near 80 MiB: its instrumented data is relocated, so touched, at start).
  EXPECT_LT(peak_kb - start_kb, 20 * 1024) << "grew from " << start_kb << " kB to " << peak_kb << " kB";
  EXPECT_LT(peak_kb, 128 * 1024) << "peak resident set " << peak_kb << " kB";
}

// 600,000 requests in one line under the cap once cost half a gigabyte (a value per element and
// a reply per request); the batch is refused before it is parsed.
TEST_F(Serve, HugeBatchIsOneErrorAndKeepsMemoryBounded) {
  DesktopProcess p(args, home.path());
  p.write(R"({"id":1,"method":"ping"})" "\n");
  EXPECT_EQ(p.read_line(), pong(1));
  long start_kb = status_kb(p.pid(), "VmHWM");
  std::string batch = "[";
  const std::string element = R"({"id":1,"method":"ping"})";
  for (int i = 0; i < 600000; ++i) batch += (i ? "," : "") + element;
  batch += "]";
  ASSERT_LT(batch.size(), kLimit);
  std::thread writer([&] { p.write(batch + "\n" R"({"id":9,"method":"ping"})" "\n"); });
  EXPECT_EQ(p.read_line(), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"batch too large"}})");
  EXPECT_EQ(p.read_line(), pong(9));
  writer.join();
  long peak_kb = status_kb(p.pid(), "VmHWM");
  p.close_stdin();
  EXPECT_EQ(p.wait(), 0);
  ASSERT_GT(start_kb, 0);
  // The line's own buffer (16 MiB at most) and nothing per element.
  EXPECT_LT(peak_kb - start_kb, 20 * 1024) << "grew from " << start_kb << " kB to " << peak_kb << " kB";
}

TEST_F(Serve, ClosedStandardOutputEndsWithStatusOneNotSigpipe) {
  DesktopProcess p(args, home.path());
  p.close_stdout();
  p.write(R"({"id":1,"method":"ping"})" "\n");
  p.close_stdin();
  std::string err = p.read_stderr();
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(err, "qm-desktop: Broken pipe (os error 32)\n");
}

}  // namespace
}  // namespace qm::desktop

namespace qm::desktop {
namespace {

// The start of `serve` with the desktop group: what it prints, and when it serves at all.
class ServeDesktop : public ::testing::Test {
 protected:
  qm::testing::TempDir home;
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n";
};

TEST_F(ServeDesktop, NoGraphicalSessionServesNothing) {
  // The child's environment names no display of any kind.
  auto f = run_desktop({"serve", "--session", "demo"}, list, home.path());
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err, "qm-desktop: no graphical session: neither WAYLAND_DISPLAY nor DISPLAY is set\n");
}

TEST_F(ServeDesktop, X11WithoutADisplayEndsWithTheConnectionsText) {
  auto f = run_desktop({"serve", "--backend", "x11", "--session", "demo"}, list, home.path());
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err, "qm-desktop: cannot connect to the X server ($DISPLAY): DISPLAY is not set\n");
}

TEST_F(ServeDesktop, BannerThenTheDesktopTools) {
  auto f = run_desktop({"serve", "--backend", "fake", "--session", "demo"}, list, home.path());
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.err, "qm-desktop: session demo: fake desktop (data only)\n");
  EXPECT_EQ(f.out, R"({"jsonrpc":"2.0","id":1,"result":{"tools":)" + testing::golden_tools_array(0, 28) + "}}\n");
}

TEST_F(ServeDesktop, ActionLogThatCannotBeOpenedIsWarnedAbout) {
  // The data directory is a file, so no session directory can be made under it.
  std::string blocked = home / "blocked";
  { std::ofstream(blocked) << "x"; }
  const std::string click = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"left_click","arguments":{"coordinate":[10,10]}}})" "\n";
  auto f = run_desktop({"serve", "--backend", "fake", "--gate", "allow", "--session", "demo"},
                       list + R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"screenshot"}})" "\n" + click,
                       home.path(), {"XDG_DATA_HOME=" + blocked});
  EXPECT_EQ(f.status, 0);
  const std::string banner = "qm-desktop: session demo: fake desktop (data only)\n";
  const std::string warning = "qm-desktop: cannot keep an action log (";
  ASSERT_TRUE(f.err.starts_with(banner + warning)) << f.err;
  EXPECT_TRUE(f.err.ends_with("); going on without\n")) << f.err;
  EXPECT_EQ(std::count(f.err.begin(), f.err.end(), '\n'), 2);
  // The run goes on: the list, a screenshot and a click are answered.
  EXPECT_NE(f.out.find(R"("id":2,"result":{"content":[{"type":"text","text":"OK"}],"isError":false})"), std::string::npos)
      << f.out;
}

// Another user prepared the sessions directory (and a log anyone may read) where this run keeps
// its log: the run says why it keeps none and goes on, and nothing reaches their files.
TEST_F(ServeDesktop, SessionsDirectoryOfAnotherUserIsRefusedAndTheRunGoesOn) {
  ASSERT_TRUE(qm::testing::running_as_root()) << "this test drops to uid 65534 and needs root";
  qm::testing::TempDir shared;
  ASSERT_EQ(::chmod(shared.path().c_str(), 0777), 0);
  const std::string sessions = shared / "quellmark/sessions";
  ASSERT_EQ(qm::testing::run_as_nobody([&] {
              ::umask(0);
              for (const std::string& d : {shared / "quellmark", sessions, sessions + "/demo"})
                if (::mkdir(d.c_str(), 0777) != 0) return 1;
              qm::testing::write_file(sessions + "/demo/actions.jsonl", "", 0666);
              return 0;
            }),
            0);
  const std::string click = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"left_click","arguments":{"coordinate":[10,10]}}})" "\n";
  auto f = run_desktop({"serve", "--backend", "fake", "--gate", "allow", "--session", "demo"},
                       list + R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"screenshot"}})" "\n" + click,
                       home.path(), {"XDG_DATA_HOME=" + shared.path()});
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.err, "qm-desktop: session demo: fake desktop (data only)\n"
                   "qm-desktop: cannot keep an action log (refusing to write into " + sessions +
                       ": it belongs to uid 65534); going on without\n");
  EXPECT_NE(f.out.find(R"("id":2,"result":{"content":[{"type":"text","text":"OK"}],"isError":false})"), std::string::npos)
      << f.out;
  EXPECT_EQ(qm::testing::read_file(sessions + "/demo/actions.jsonl"), "");
  EXPECT_FALSE(std::filesystem::exists(sessions + "/demo/thumbs"));
}

}  // namespace
}  // namespace qm::desktop
