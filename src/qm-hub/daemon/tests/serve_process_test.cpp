// The qm-hub program as a user starts it: the command line, one hub per user, and every way it stops.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include "hub_process.hpp"
#include "qm-base/deadline.hpp"
#include "qm-base/fd.hpp"
#include "qm-hub/admin/admin_socket.hpp"
#include "qm-hub/net/http_server.hpp"
#include "stand_in.hpp"
#include "timing.hpp"

namespace qm::hub::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;

const std::string kUsage =
    "usage: qm-hub serve [--port N] [--bind ADDR] | mcp --conversation ID | admin "
    "<status|devices|audit|verify-audit|cut|uncut|shutdown|pair device|pair chat telegram|pair chat slack|"
    "revoke ID> | doctor\n";

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(ServeCommandLine, UsageAndVersion) {
  ASSERT_EQ(kUsage.size(), 198u);
  HubHome h;
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"help"}, {"-h"}, {"--help"}, {"Serve"}, {""}}) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    auto r = run_hub(h, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"version"}, {"--version"}, {"version", "serve"}}) {
    auto r = run_hub(h, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "qm-hub 0.1.0\n");
    EXPECT_EQ(r.err, "");
  }
  // Nothing was logged or created by any of them.
  for (const auto& dir : {h.config, h.data, h.state, h.runtime}) EXPECT_FALSE(exists(dir)) << dir;
}

TEST(ServeCommandLine, PortReadings) {
  HubHome h;
  const std::uint16_t configured = free_port();
  const std::uint16_t other = free_port();
  const std::uint16_t third = free_port();
  h.settings("[hub]\nport = " + std::to_string(configured) + "\n");
  const std::string o = std::to_string(other);
  struct Case {
    std::vector<std::string> args;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {{"--port", "abc"}, configured},
      {{"--port", "70000"}, configured},
      {{"--port", "-1"}, configured},
      {{"--port", " 8080"}, configured},
      {{"--port"}, configured},
      {{"--port", "+" + o}, other},
      {{"--port", o, "--port", std::to_string(third)}, other},
      {{"--bind", "127.0.0.1", "extra", "--port", o}, other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    HubProcess hub(h, c.args);
    auto address = hub.wait_listening();
    ASSERT_TRUE(address) << hub.err();
    EXPECT_EQ(*address, "127.0.0.1:" + std::to_string(c.port));
    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait_exit(10s), std::optional<int>(0)) << hub.err();
  }
}

TEST(ServeCommandLine, ANonLoopbackBindEndsStartUp) {
  HubHome h;
  auto r = run_hub(h, {"serve", "--port", "0", "--bind", "10.0.0.5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, EndsWith("qm-hub: 10.0.0.5 is not a loopback address: the hub listens on loopback only (use "
                              "the tailnet, the relay or a tunnel to reach it)\n"));
  EXPECT_EQ(r.out, "");
}

TEST(ServeCommandLine, AnUnreadableSettingsFileEndsStartUp) {
  HubHome h;
  h.settings("[hub\n");
  auto r = run_hub(h, {"serve", "--port", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("qm-hub: " + h.config + "/quellmark/settings.toml is not valid TOML: "));
  EXPECT_FALSE(exists(h.state));  // no log writer yet
}

TEST(ServeDaemon, OneHubPerUser) {
  HubHome h;
  HubProcess first(h);
  ASSERT_TRUE(first.wait_listening()) << first.err();
  // The same runtime directory, and another one over the same data (QM_RUNTIME_DIR wins over
  // XDG_RUNTIME_DIR): both are the owner's hub started twice.
  const std::string other_runtime = h.dir / "other-run";
  for (const auto& extra : std::vector<std::vector<std::string>>{{}, {"QM_RUNTIME_DIR=" + other_runtime}}) {
    SCOPED_TRACE(extra.empty() ? "same runtime" : extra[0]);
    auto second = run_hub(h, {"serve", "--port", "0"}, extra);
    EXPECT_EQ(second.status, 1);
    EXPECT_THAT(second.err, EndsWith("qm-hub: another hub is already running for this user\n"));
    EXPECT_EQ(second.out, "");
  }
  EXPECT_FALSE(exists(other_runtime + "/quellmark-hub.sock"));
  EXPECT_THAT(http_get(first.port(), "/healthz"), HasSubstr("200"));
  EXPECT_FALSE(first.wait_exit(0ms));
  // Once the first has gone, a hub with the other runtime directory takes the data.
  first.signal(SIGTERM);
  ASSERT_EQ(first.wait_exit(20s), std::optional<int>(0)) << first.err();
  HubProcess again(h, {"--port", "0"}, {"QM_RUNTIME_DIR=" + other_runtime});
  EXPECT_TRUE(again.wait_listening()) << again.err();
}

// Fatal start-up failures name the path; the private places refuse to be anything else.
TEST(ServeDaemon, StartUpFailuresNameThePlace) {
  {
    HubHome h;
    qm::testing::write_file(h.data, "not a directory");
    auto r = run_hub(h, {"serve", "--port", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, EndsWith("qm-hub: " + h.data + "/quellmark/hub: Not a directory (os error 20)\n"));
  }
  {
    HubHome h;
    ::mkdir(h.runtime.c_str(), 0755);
    auto r = run_hub(h, {"serve", "--port", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(h.runtime));
    EXPECT_FALSE(exists(h.runtime + "/quellmark-hub.sock"));
  }
  {
    HubHome h;
    ::mkdir(h.runtime.c_str(), 0700);
    const std::string target = h.dir / "elsewhere";
    ASSERT_EQ(::symlink(target.c_str(), (h.runtime + "/quellmark-hub.lock").c_str()), 0);
    auto r = run_hub(h, {"serve", "--port", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, EndsWith("qm-hub: " + h.runtime +
                                "/quellmark-hub.lock: Too many levels of symbolic links (os error 40)\n"));
    EXPECT_FALSE(exists(target));
  }
}

TEST(ServeDaemon, LinksThatCannotStartLeaveTheHubRunning) {
  HubHome h;
  h.settings(
      "[hub.tailnet]\nserve = true\n[hub.relay]\nenabled = true\n[hub.telegram]\nenabled = true\n"
      "token_ref = \"env:HOME\"\napi_base = \"http://127.0.0.1:1\"\n[hub.slack]\nenabled = true\napp_token_ref = \"env:HOME\"\n"
      "bot_token_ref = \"env:HOME\"\napi_base = \"http://127.0.0.1:1/api\"\n[hub.ploverd]\nenabled = true\n");
  // Never this machine's own Tailscale.
  HubProcess hub(h, {"--port", "0"}, {"QM_TAILSCALE_BIN=" + h.dir / "no-tailscale"});
  ASSERT_TRUE(hub.wait_listening()) << hub.err();
  EXPECT_THAT(http_get(hub.port(), "/healthz"), HasSubstr("200"));
  // The chats dial on threads of their own, and say the network failed, not the token.
  const char* telegram = "qm_hub::daemon: telegram is down: cannot reach Telegram: 127.0.0.1:1: ";
  const char* slack = "qm_hub::channels::slack: slack is down: cannot reach Slack: 127.0.0.1:1: Connection refused";
  const auto deadline = qm::base::Deadline::after(60s);
  while (!deadline.expired() &&
         (hub.err().find(telegram) == std::string::npos || hub.err().find(slack) == std::string::npos))
    std::this_thread::sleep_for(20ms);
  hub.signal(SIGTERM);
  EXPECT_EQ(hub.wait_exit(10s), std::optional<int>(0));
  EXPECT_THAT(hub.err(), HasSubstr(telegram));
  EXPECT_THAT(hub.err(), HasSubstr(slack));
  EXPECT_THAT(hub.err(), HasSubstr("qm_hub::daemon: work orders are off: "));
}

enum class StopBy { sigterm, sigint, parent_end, shutdown };

// Every way to stop ends the same: status 0, one "stop" entry, the admin socket gone, and the
// next start needs no clean-up.
TEST(ServeDaemon, EveryStopIsOrderly) {
  for (StopBy by : {StopBy::sigterm, StopBy::sigint, StopBy::parent_end, StopBy::shutdown}) {
    SCOPED_TRACE(static_cast<int>(by));
    HubHome h;
    const auto paths = h.paths();
    std::optional<qm::base::Subprocess> parent;
    std::vector<std::string> env;
    if (by == StopBy::parent_end) {
      qm::base::SpawnSpec job;
      job.argv = {"sleep", "60"};
      job.out = job.err = qm::base::StdStream::null;
      auto p = qm::base::Subprocess::spawn(job);
      ASSERT_TRUE(p.has_value());
      parent.emplace(std::move(*p));
      env.push_back("QM_HUB_PARENT_PID=" + std::to_string(parent->pid()));
    }
    {
      HubProcess hub(h, {"--port", "0"}, env);
      ASSERT_TRUE(hub.wait_listening()) << hub.err();
      EXPECT_TRUE(exists(paths.hub_socket()));
      const auto t0 = std::chrono::steady_clock::now();
      switch (by) {
        case StopBy::sigterm: hub.signal(SIGTERM); break;
        case StopBy::sigint: hub.signal(SIGINT); break;
        case StopBy::parent_end: parent->kill_and_reap(); break;
        case StopBy::shutdown: {
          auto reply = admin_request(paths.hub_socket(), qm::proto::AdminRequest(qm::proto::admin::Shutdown{}), 5s);
          ASSERT_TRUE(reply.has_value()) << reply.error();
          EXPECT_TRUE(reply->ok);
          break;
        }
      }
      EXPECT_EQ(hub.wait_exit(qm::testing::kEventually), std::optional<int>(0)) << hub.err();
      if (by == StopBy::parent_end) {
        EXPECT_LT(std::chrono::steady_clock::now() - t0, qm::testing::kLateness);
      }
    }
    EXPECT_EQ(h.audit_kinds(), (std::vector<std::string>{"start", "stop"}));
    EXPECT_FALSE(exists(paths.hub_socket()));
    EXPECT_TRUE(exists(paths.hub_lock_file()));

    HubProcess again(h);
    ASSERT_TRUE(again.wait_listening()) << again.err();
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait_exit(10s), std::optional<int>(0));
    EXPECT_EQ(h.audit_kinds(), (std::vector<std::string>{"start", "stop", "start", "stop"}));
  }
}

// A stop under load: the tailnet published and every connection the listener lets in before a
// sign-in held by a request whose head never ends. The hub ends within the listeners' grace, no task is left running (the hub names any
// in its log, and any thread still there after the stop), and nothing follows the stop entry.
TEST(ServeDaemon, ASigtermUnderLoadJoinsEveryThread) {
  HubHome h;
  const std::string calls = h.dir / "tailscale-calls";
  const std::string status = h.dir / "status.json";
  qm::testing::write_file(
      status, R"({"BackendState":"Running","Self":{"DNSName":"box.tail0.ts.net.","UserID":1},"User":{}})");
  qm::testing::write_stand_in(h.dir / "tailscale", calls, "[ \"$1\" = status ] && cat '" + status + "'\nexit 0\n");
  h.settings("[hub.tailnet]\nserve = true\n");
  HubProcess hub(h, {"--port", "0"}, {"QM_TAILSCALE_BIN=" + h.dir / "tailscale"});
  ASSERT_TRUE(hub.wait_listening()) << hub.err();

  // The hub's threads serving a connection.
  auto connection_threads = [&] {
    const std::string tasks = "/proc/" + std::to_string(hub.pid()) + "/task";
    std::size_t n = 0;
    if (DIR* d = ::opendir(tasks.c_str())) {
      while (dirent* e = ::readdir(d))
        n += e->d_name[0] != '.' && qm::testing::read_file(tasks + "/" + e->d_name + "/comm") == "hub-conn\n";
      ::closedir(d);
    }
    return n;
  };
  std::vector<qm::base::UniqueFd> held;
  for (std::size_t i = 0; i < kMaxUnsignedConnections; ++i) {
    qm::base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(hub.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string part = "GET /healthz HTTP/1.1\r\n";
    ASSERT_EQ(::send(fd.get(), part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
    held.push_back(std::move(fd));
  }
  // Every such slot taken: the hub has a thread on each.
  const auto by = std::chrono::steady_clock::now() + 30s;
  std::size_t threads = 0;
  while (std::chrono::steady_clock::now() < by) {
    threads = connection_threads();
    if (threads >= kMaxUnsignedConnections) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(threads, kMaxUnsignedConnections);

  const auto t0 = std::chrono::steady_clock::now();
  hub.signal(SIGTERM);
  ASSERT_EQ(hub.wait_exit(30s), std::optional<int>(0)) << hub.err();
  // The listeners' grace and the moment given to what it cuts off, with room for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  const std::string log = qm::testing::read_file(h.paths().hub_log_file());
  EXPECT_THAT(log, ::testing::Not(HasSubstr("did not end within"))) << log;
  EXPECT_THAT(log, ::testing::Not(HasSubstr("threads still running"))) << log;
  EXPECT_EQ(h.audit_kinds(), (std::vector<std::string>{"start", "stop"}));
  EXPECT_THAT(qm::testing::read_file(calls), HasSubstr("serve --https=443 off"));  // withdrawn at the stop
}

TEST(ServeDaemon, ParentWatchReadings) {
  HubHome h;
  {
    // Not a number: no watch; the hub runs on.
    HubProcess hub(h, {"--port", "0"}, {"QM_HUB_PARENT_PID=abc"});
    ASSERT_TRUE(hub.wait_listening());
    EXPECT_FALSE(hub.wait_exit(2500ms));
  }
  {
    // A number whose process does not exist: the hub stops about a second after start.
    HubProcess hub(h, {"--port", "0"}, {"QM_HUB_PARENT_PID=+4294967295"});
    ASSERT_TRUE(hub.wait_listening());
    EXPECT_EQ(hub.wait_exit(qm::testing::kEventually), std::optional<int>(0));
  }
}

TEST(ServeDaemon, SignalsAfterTheFirstChangeNothing) {
  HubHome h;
  HubProcess hub(h);
  ASSERT_TRUE(hub.wait_listening());
  hub.signal(SIGPIPE);  // ignored once serve runs
  EXPECT_FALSE(hub.wait_exit(300ms));
  hub.signal(SIGTERM);
  hub.signal(SIGINT);
  hub.signal(SIGTERM);
  EXPECT_EQ(hub.wait_exit(10s), std::optional<int>(0));
  EXPECT_EQ(h.audit_kinds(), (std::vector<std::string>{"start", "stop"}));

  // What the run left behind is private to the user.
  const std::string log = h.state + "/quellmark/qm-hub.log";
  EXPECT_THAT(qm::testing::read_file(log), HasSubstr(" INFO  qm_hub: hub: listening on 127.0.0.1:"));
  EXPECT_EQ(qm::testing::file_mode(log), 0600);
  EXPECT_EQ(qm::testing::file_mode(h.state + "/quellmark"), 0700);
  EXPECT_EQ(qm::testing::file_mode(h.runtime), 0700);
  EXPECT_EQ(qm::testing::file_mode(h.runtime + "/quellmark-hub.lock"), 0600);
  EXPECT_EQ(qm::testing::file_mode(h.data + "/quellmark/hub"), 0700);
}

}  // namespace
}  // namespace qm::hub::testing
