// Start-up's optional links that ask outside programs: the tailnet publication with a stand-in
// `tailscale`, and the chat tokens' references.
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hub_process.hpp"
#include "qm-base/deadline.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/conversations/conversations.hpp"
#include "qm-hub/daemon/daemon.hpp"
#include "scoped_env.hpp"
#include "stand_in.hpp"

namespace qm::hub::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A running tailnet whose DNSName ends in a dot; the expected URLs below drop that trailing dot.
constexpr const char* kRunning =
    R"({"BackendState":"Running","Self":{"DNSName":"box.tail0.ts.net.","UserID":1},"User":{"1":{"LoginName":"o@x"}}})";

// Each test starts the daemon with tailnet serving on. The tailscale program is a shell script
// that QM_TAILSCALE_BIN names. The tests steer its answers through files in the hub home and check
// its invocations afterwards through `calls`.
class TailnetStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // `status` prints whatever status.json holds. `serve` succeeds unless a serve-fails file
    // exists, in which case it writes "serve refused" to stderr and exits 1. The assertions expect
    // each invocation's arguments as one line in `calls`.
    qm::testing::write_stand_in(program, calls,
                                "case \"$1\" in\n"
                                "  status) cat '" + h.dir / "status.json" + "' ;;\n"
                                "  serve) if [ -e '" + h.dir / "serve-fails" + "' ]; then\n"
                                "           echo 'serve refused' >&2; exit 1; fi ;;\n"
                                "esac\n");
    env.set("QM_TAILSCALE_BIN", program);
    // Port 0 lets the system pick the main listener's port, so runs do not collide; the tests read
    // the real port back from the listener.
    settings.hub.port = 0;
    settings.hub.tailnet.serve = true;
  }
  void status(const std::string& json) { qm::testing::write_file(h.dir / "status.json", json); }
  // The calls since the last look.
  std::vector<std::string> calls_now() {
    std::vector<std::string> lines;
    // Nothing has been called since the last look, so there is no file yet and the list is empty.
    if (::access(calls.c_str(), F_OK) != 0) return lines;
    std::string all = qm::testing::read_file(calls);
    ::unlink(calls.c_str());
    // Splits on '\n'. For example "status --json\nserve --https=443 off\n" gives two entries.
    // Because the file was unlinked just above, the next look sees only later calls.
    for (std::size_t at = 0; at < all.size();) {
      auto nl = all.find('\n', at);
      lines.push_back(all.substr(at, nl - at));
      at = nl + 1;
    }
    return lines;
  }
  std::map<std::string, std::string> links(const RunningHub& r) {
    auto s = r.hub->links().all();
    // Always set at start, whatever the links: not what these tests are about.
    s.erase("listen");
    // The keys left are those the tailnet and chat links add, so an unchanged start compares as
    // empty.
    s.erase("workers");
    s.erase("work_orders");
    return s;
  }

  HubHome h;
  qm::testing::EnvGuard env;
  std::string program = h.dir / "tailscale-stand-in";
  std::string calls = h.dir / "calls";
  qm::config::Settings settings;
};

TEST_F(TailnetStart, PublishesTheTailnetListenerAndFollowsTheCut) {
  status(kRunning);
  auto running = start_daemon(h.paths(), settings, {});
  ASSERT_TRUE(running.has_value()) << running.error();
  ASSERT_TRUE(running->tailnet_listener.has_value());
  // The tailnet listener has its own port. `serve` is pointed at that port, not at the main
  // listener's.
  const std::uint16_t port = running->tailnet_listener->port();
  EXPECT_NE(port, running->listener.port());
  const std::string publish = "serve --bg --https=443 http://127.0.0.1:" + std::to_string(port);
  // Start-up asks `status --json` first and publishes only after it reads Running with a name.
  EXPECT_THAT(calls_now(), ElementsAre("status --json", publish));
  using Links = std::map<std::string, std::string>;
  EXPECT_EQ(links(*running),
            (Links{{"tailnet", "published at https://box.tail0.ts.net"}, {"tailnet_url", "https://box.tail0.ts.net"}}));

  // Cutting remote access withdraws the publication with `serve --https=443 off` and records why
  // in the link.
  running->conversations->cut_remote_access();
  EXPECT_THAT(calls_now(), ElementsAre("serve --https=443 off"));
  EXPECT_EQ(links(*running)["tailnet"], "not published (remote access is cut)");

  // With serve-fails present, restoring calls `serve` again, and the link carries tailscale's
  // stderr.
  qm::testing::write_file(h.dir / "serve-fails", "");
  running->hub->restore_remote_access();
  EXPECT_THAT(calls_now(), ElementsAre(publish));
  EXPECT_THAT(links(*running)["tailnet"], StartsWith("not published: tailscale serve failed: serve refused (failed at "));
  ::unlink((h.dir / "serve-fails").c_str());
  // The cut still calls `off` even though the last publish failed. The restore after it, with
  // `serve` working again, publishes and brings back tailnet_url.
  running->conversations->cut_remote_access();
  running->hub->restore_remote_access();
  EXPECT_THAT(calls_now(), ElementsAre("serve --https=443 off", publish));
  EXPECT_EQ(links(*running)["tailnet"], "published at https://box.tail0.ts.net");
  EXPECT_EQ(links(*running)["tailnet_url"], "https://box.tail0.ts.net");

  // Stopping the hub withdraws the publication.
  stop_hub(*running);
  EXPECT_THAT(calls_now(), ElementsAre("serve --https=443 off"));
  EXPECT_EQ(http_get(port, "/healthz"), "");  // the tailnet listener is closed too
}

// Each case starts the daemon once and expects no tailnet_url, no publication, and no `off` at
// stop.
TEST_F(TailnetStart, WhatKeepsItUnpublished) {
  struct Case {
    const char* name;
    std::function<void()> set;
    std::string tailnet;
    std::vector<std::string> calls;
  } cases[] = {
      {"stopped", [&] { status(R"({"BackendState":"Stopped","Self":{"DNSName":"box.tail0.ts.net."}})"); },
       "Tailscale is Stopped", {"status --json"}},
      {"no name", [&] { status(R"({"BackendState":"Running","Self":{"DNSName":"."}})"); }, "Tailscale is Running",
       {"status --json"}},
      {"not JSON", [&] { status("Logged out."); }, "not available: tailscale's status is not JSON: ", {"status --json"}},
      {"serve refused",
       [&] {
         // A running status, so start-up gets as far as `serve`, which the serve-fails file then
         // makes fail.
         status(kRunning);
         qm::testing::write_file(h.dir / "serve-fails", "");
       },
       "not published: tailscale serve failed: serve refused", {"status --json", "serve"}},
      {"no program",
       [&] {
         // With the variable unset, the program is looked up on PATH. PATH is set to the hub
         // directory, which holds no file named tailscale, so no program runs and no calls are
         // recorded.
         env.set("QM_TAILSCALE_BIN", std::nullopt);
         env.set("PATH", h.dir.path());
       },
       "not available: tailscale: No such file or directory (os error 2)", {}},
  };
  // The cases share the fixture's files and environment, so each one sets everything it relies on,
  // and the order of cases matters. The serve-fails file left by "serve refused" does not matter
  // afterwards, because no program is found.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.set();
    auto running = start_daemon(h.paths(), settings, {});
    ASSERT_TRUE(running.has_value()) << running.error();
    auto statuses = links(*running);
    EXPECT_THAT(statuses["tailnet"], ::testing::StartsWith(c.tailnet));
    EXPECT_EQ(statuses.count("tailnet_url"), 0u);
    EXPECT_FALSE(running->tailnet_published);
    stop_hub(*running);
    // Nothing published, so nothing is withdrawn at stop.
    auto seen = calls_now();
    for (auto& line : seen) line = line.substr(0, line.find(" --bg"));
    EXPECT_EQ(seen, c.calls);
  }
}

// With serving off there is no tailnet listener, no tailnet link and no call to the program, not
// even `status`.
TEST_F(TailnetStart, OffAsksNothing) {
  settings.hub.tailnet.serve = false;
  status(kRunning);
  auto running = start_daemon(h.paths(), settings, {});
  ASSERT_TRUE(running.has_value()) << running.error();
  EXPECT_FALSE(running->tailnet_listener.has_value());
  EXPECT_THAT(links(*running), IsEmpty());
  stop_hub(*running);
  EXPECT_THAT(calls_now(), IsEmpty());
}

// The chats dial on threads of their own: start-up does not wait for them. A reference that does
// not resolve leaves its chat off; a chat nobody answers says so and is tried again.
TEST(ChatTokens, UnresolvableReferencesSwitchTheChannelOff) {
  HubHome h;
  qm::testing::EnvGuard env;
  // QM_T_TOKEN resolves and QM_T_NONE never does, so each case can mix resolvable and unresolvable
  // references.
  env.set("QM_T_TOKEN", "t0ken");
  env.set("QM_T_NONE", std::nullopt);
  constexpr const char* kNoTelegram =
      "cannot reach Telegram: 127.0.0.1:1: Connection refused (os error 111); failed at ";
  constexpr const char* kNoSlack =
      "cannot reach Slack: 127.0.0.1:1: Connection refused (os error 111); failed at ";
  struct Case {
    std::string telegram, app, bot;
    std::string telegram_status, slack_status;  // what each begins with
  } cases[] = {
      {"env:QM_T_NONE", "env:QM_T_NONE", "Vault:x", "off: env:QM_T_NONE: not set", "off: env:QM_T_NONE: not set"},
      {"env:QM_T_TOKEN", "env:QM_T_TOKEN", "env:QM_T_NONE", kNoTelegram, "off: env:QM_T_NONE: not set"},
      {"vault:telegram", "env:QM_T_TOKEN", "env:QM_T_TOKEN",
       "off: vault:telegram: a vault reference is vault:<service>/<name>", kNoSlack},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.telegram + " " + c.app + " " + c.bot);
    qm::config::Settings settings;
    settings.hub.port = 0;
    settings.hub.telegram.enabled = true;
    settings.hub.telegram.token_ref = c.telegram;
    settings.hub.telegram.api_base = "http://127.0.0.1:1";  // nothing listens there
    settings.hub.slack.enabled = true;
    settings.hub.slack.app_token_ref = c.app;
    settings.hub.slack.bot_token_ref = c.bot;
    settings.hub.slack.api_base = "http://127.0.0.1:1/api";  // nothing listens there
    auto running = start_daemon(h.paths(), settings, {});
    ASSERT_TRUE(running.has_value()) << running.error();
    // The chats report from their own threads. This polls every 20 ms for up to 60 s until the
    // link starts with the prefix, then returns the final text either way, so a failed expectation
    // shows what the link actually said.
    auto reads = [&](const std::string& link, const std::string& prefix) {
      const auto deadline = qm::base::Deadline::after(std::chrono::seconds(60));
      while (!running->hub->links().all()[link].starts_with(prefix) && !deadline.expired())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return running->hub->links().all()[link];
    };
    EXPECT_THAT(reads("telegram", c.telegram_status), StartsWith(c.telegram_status));
    EXPECT_THAT(reads("slack", c.slack_status), StartsWith(c.slack_status));
    // The main listener still answers 200 whichever chats are off or failing.
    EXPECT_THAT(http_get(running->listener.port(), "/healthz"), HasSubstr("200"));
    stop_hub(*running);
  }
}

}  // namespace
}  // namespace qm::hub::testing
