// Telegram and Slack as links, built as the daemon builds them: a chat that does not answer at the
// start is tried again and comes up once it listens, its status naming the network meanwhile; a
// cut pauses both, a restore brings both back, each still editing the questions it posted before,
// and a stop asked of both ends them together.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_telegram.hpp"
#include "node_fake.hpp"
#include "qm-base/fd.hpp"
#include "qm-hub/channels/slack_start.hpp"
#include "qm-hub/channels/telegram_channel.hpp"
#include "qm-proto/json_reader.hpp"
#include "scoped_env.hpp"
#include "telegram_hub.hpp"

namespace qm::hub {
namespace {

using namespace std::chrono_literals;
using qm::proto::Value;
using testing::FakeTelegram;
using testing::kBotToken;

constexpr const char* kLinkApp = "xapp-L1secret";
constexpr const char* kLinkBot = "xoxb-L2secret";

// A loopback port nobody listens on: connections to it are refused until a fake takes it.
uint16_t closed_port() {
  qm::base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  return ntohs(a.sin_port);
}

// Polls `done` for up to a minute: a link may be in the back-off's longer pauses by then.
bool within_a_minute(const std::function<bool()>& done) {
  const auto deadline = qm::base::Deadline::after(60s);
  while (!deadline.expired()) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

bool poller_lock_held(const std::string& path) {
  qm::base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return false;
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
}

struct Chats : testing::TelegramHub {
  qm::testing::EnvGuard env;
  uint16_t telegram_port = closed_port();
  uint16_t slack_port = closed_port();
  qm::config::Settings settings;
  std::shared_ptr<qm::base::Link> telegram;
  std::shared_ptr<SlackChannel> slack;

  Chats() {
    env.set("QM_TEST_TELEGRAM_TOKEN", std::string(kBotToken));
    env.set("QM_TEST_SLACK_APP", kLinkApp);
    env.set("QM_TEST_SLACK_BOT", kLinkBot);
    auto& hub = settings.hub;
    hub.telegram.enabled = true;
    hub.telegram.token_ref = "env:QM_TEST_TELEGRAM_TOKEN";
    hub.telegram.api_base = "http://127.0.0.1:" + std::to_string(telegram_port);
    hub.slack.enabled = true;
    hub.slack.app_token_ref = "env:QM_TEST_SLACK_APP";
    hub.slack.bot_token_ref = "env:QM_TEST_SLACK_BOT";
    hub.slack.api_base = "http://127.0.0.1:" + std::to_string(slack_port) + "/api";
  }
  ~Chats() {
    if (slack) slack->stop();
    if (telegram) telegram->stop();
  }
  // As start-up starts them.
  void start() {
    telegram = telegram_link(h.f.conversations, settings, h.hub->paths());
    telegram->start();
    slack = slack_channel_of_settings(h.f.conversations, settings.hub);
    ASSERT_TRUE(slack);
    slack->start();
  }
  std::string status(const std::string& link) { return h.hub->links().all()[link]; }
  std::string lock_path() { return telegram_lock_path(h.hub->paths().hub_data_dir(), std::string(kBotToken)); }
};

// Telegram going away while it polls: the status says so at the failed poll, with when it tries
// again, and reads "polling" again once a poll succeeds; the log has one line per change.
TEST(ChatLinks, TelegramUnreachableWhileRunningSaysSoAndComesBack) {
  Chats c;
  auto tg = std::make_unique<FakeTelegram>(std::string(kBotToken), c.telegram_port);
  c.telegram = telegram_link(c.h.f.conversations, c.settings, c.h.hub->paths());
  c.telegram->start();
  const std::string polling = "polling as @quellmark_test_bot";
  ASSERT_TRUE(within_a_minute([&] { return c.status("telegram") == polling; })) << c.status("telegram");
  // A long poll is held by the fake when it goes away.
  ASSERT_TRUE(within_a_minute([&] {
    for (const auto& call : tg->calls())
      if (FakeTelegram::method(call) == "getUpdates") return true;
    return false;
  }));
  tg.reset();
  ASSERT_TRUE(within_a_minute([&] { return c.status("telegram").starts_with("cannot reach Telegram: "); }))
      << c.status("telegram");
  const std::string down = c.status("telegram");
  EXPECT_NE(down.find("; failed at "), std::string::npos) << down;
  EXPECT_NE(down.find(", trying again at "), std::string::npos) << down;

  tg = std::make_unique<FakeTelegram>(std::string(kBotToken), c.telegram_port);
  EXPECT_TRUE(within_a_minute([&] { return c.status("telegram") == polling; })) << c.status("telegram");
  c.telegram->stop();

  std::vector<std::string> changes;
  for (const auto& line : c.h.f.logged())
    if (line.find(" telegram is ") != std::string::npos) changes.push_back(line);
  ASSERT_EQ(changes.size(), 3u) << ::testing::PrintToString(c.h.f.logged());
  EXPECT_EQ(changes[0], "qm_hub::daemon telegram is up: " + polling);
  EXPECT_TRUE(changes[1].starts_with("qm_hub::daemon telegram is down: cannot reach Telegram: ")) << changes[1];
  EXPECT_TRUE(changes[1].ends_with("; trying again in 1 s")) << changes[1];
  EXPECT_EQ(changes[2], "qm_hub::daemon telegram is back: " + polling);
}

TEST(ChatLinks, ChatsThatDoNotAnswerAtTheStartComeUpOnceTheyListen) {
  Chats c;
  c.start();
  // While nobody listens, each says it cannot reach its service and when it tries again.
  ASSERT_TRUE(within_a_minute([&] { return c.status("telegram").starts_with("cannot reach Telegram: "); }))
      << c.status("telegram");
  ASSERT_TRUE(within_a_minute([&] { return c.status("slack").starts_with("cannot reach Slack: "); }))
      << c.status("slack");
  for (const char* link : {"telegram", "slack"}) {
    const std::string status = c.status(link);
    EXPECT_NE(status.find("; failed at "), std::string::npos) << status;
    EXPECT_NE(status.find(", trying again at "), std::string::npos) << status;
    EXPECT_EQ(status.find("token"), std::string::npos) << status;
  }

  FakeTelegram tg(std::string(kBotToken), c.telegram_port);
  testing::NodeFake slack(
      {QM_NODE, QM_FAKE_SLACK, "--app", kLinkApp, "--bot", kLinkBot, "--port", std::to_string(c.slack_port)});
  ASSERT_EQ(slack.port(), c.slack_port);
  EXPECT_TRUE(within_a_minute([&] { return c.status("telegram") == "polling as @quellmark_test_bot"; }))
      << c.status("telegram");
  EXPECT_TRUE(within_a_minute([&] { return c.status("slack") == "connected (Socket Mode)"; })) << c.status("slack");
  EXPECT_TRUE(poller_lock_held(c.lock_path()));

  // A cut pauses both: Telegram's channel ends, its lock with it; Slack's connection closes.
  c.h.f.conversations->cut_remote_access();
  EXPECT_EQ(c.status("telegram"), "paused while remote access is cut");
  EXPECT_EQ(c.status("slack"), "reconnecting");
  EXPECT_FALSE(poller_lock_held(c.lock_path()));
  (void)tg.calls();
  std::this_thread::sleep_for(300ms);
  for (const auto& call : tg.calls()) EXPECT_NE(FakeTelegram::method(call), "getUpdates");
  // The restore brings both back.
  c.h.hub->restore_remote_access();
  EXPECT_TRUE(within_a_minute([&] { return c.status("telegram") == "polling as @quellmark_test_bot"; }))
      << c.status("telegram");
  EXPECT_TRUE(within_a_minute([&] { return c.status("slack") == "connected (Socket Mode)"; })) << c.status("slack");

  // Asked of both at once, as the hub's stop asks it: both end, and Telegram's lock is let go.
  c.slack->request_stop();
  c.telegram->request_stop();
  c.telegram->stop();
  c.slack->stop();
  EXPECT_FALSE(poller_lock_held(c.lock_path()));
  EXPECT_EQ(c.slack->sender->running(), 0u);
}

TEST(ChatLinks, AQuestionPostedBeforeACutIsEditedWithItsOutcomeAfterTheRestore) {
  Chats c;
  FakeTelegram tg(std::string(kBotToken), c.telegram_port);
  testing::NodeFake slack(
      {QM_NODE, QM_FAKE_SLACK, "--app", kLinkApp, "--bot", kLinkBot, "--port", std::to_string(c.slack_port)});
  for (const auto& [channel, user] : {std::pair<std::string, std::string>{"telegram", "42"}, {"slack", "U1"}})
    ASSERT_TRUE(c.h.hub->store().upsert_chat_account(
        StoredChatAccount{channel, user, "Owner", {"chat", "approve"}, 1, std::nullopt}));
  c.start();
  ASSERT_TRUE(within_a_minute([&] { return c.status("telegram") == "polling as @quellmark_test_bot"; }));
  ASSERT_TRUE(within_a_minute([&] { return c.status("slack") == "connected (Socket Mode)"; }));

  // Every call each fake has had, as {method, body}.
  std::vector<std::pair<std::string, Value>> telegram_calls;
  const auto telegram = [&] {
    for (auto& call : tg.calls()) telegram_calls.emplace_back(FakeTelegram::method(call), *call.find("body"));
    return telegram_calls;
  };
  const auto slack_calls = [&] {
    slack.settle(100ms);
    std::vector<std::pair<std::string, Value>> out;
    for (const auto& line : slack.lines()) {
      if (!line.starts_with("CALL ")) continue;
      auto call = qm::proto::json_value_from_str(line.substr(5));
      out.emplace_back(call->find("method")->as_string(), *call->find("body"));
    }
    return out;
  };
  const auto text = [](const Value& body) {
    const Value* t = body.find("text");
    return t && t->is_string() ? t->as_string() : std::string();
  };
  const auto has = [&](const std::vector<std::pair<std::string, Value>>& calls, const std::string& method,
                       const std::function<bool(const std::string&)>& wanted) {
    return std::any_of(calls.begin(), calls.end(),
                       [&](const auto& call) { return call.first == method && wanted(text(call.second)); });
  };
  // Both senders listen once an alert reaches both owners.
  int alerts = 0;
  const auto both_listen = [&] {
    return within_a_minute([&] {
      const std::string alert = "ready " + std::to_string(++alerts);
      c.h.hub->emit_event(std::nullopt, "alert", qm::proto::Object{{"text", alert}}, false);
      std::this_thread::sleep_for(200ms);
      const auto is_alert = [&](const std::string& t) { return t.starts_with("ready "); };
      return has(telegram(), "sendMessage", is_alert) && has(slack_calls(), "chat.postMessage", is_alert);
    });
  };
  ASSERT_TRUE(both_listen());

  ApprovalRequest request;
  request.summary = "rm -rf build";
  request.requester = "claude";
  request.action = qm::proto::Object{{"tool", "Bash"}};
  request.tier = 1;
  request.source = qm::proto::ApprovalSource::claude;
  const auto asked = c.h.hub->approvals().open(request, c.h.hub->clock_ms()).info;
  c.h.f.conversations->announce(asked);
  const std::string question = "Approve this?\n\nrm -rf build";
  ASSERT_TRUE(within_a_minute([&] {
    return has(telegram(), "sendMessage", [&](const std::string& t) { return t == question; }) &&
           has(slack_calls(), "chat.postMessage", [&](const std::string& t) { return t == "rm -rf build"; });
  }));

  c.h.f.conversations->cut_remote_access();
  c.h.hub->restore_remote_access();
  ASSERT_TRUE(within_a_minute([&] { return c.status("telegram") == "polling as @quellmark_test_bot"; }));
  ASSERT_TRUE(within_a_minute([&] { return c.status("slack") == "connected (Socket Mode)"; }));

  // The cut ended the approval unseen by the chats; after the restore each question shows it.
  const std::string expired = "Nobody answered in time, so it was not done.";
  EXPECT_TRUE(within_a_minute([&] {
    return has(telegram(), "editMessageText", [&](const std::string& t) { return t == question + "\n\n" + expired; });
  }));
  EXPECT_TRUE(within_a_minute([&] {
    return has(slack_calls(), "chat.update", [&](const std::string& t) { return t == "*Approve this?*\n_" + expired + "_"; });
  }));
}

TEST(ChatLinks, ATokenTelegramRefusesLeavesTheChannelOffForGood) {
  Chats c;
  FakeTelegram tg(std::string(kBotToken), c.telegram_port);
  c.settings.hub.slack.enabled = false;
  tg.command("fail getMe 401");
  c.telegram = telegram_link(c.h.f.conversations, c.settings, c.h.hub->paths());
  c.telegram->start();
  ASSERT_TRUE(within_a_minute([&] { return c.status("telegram") == "off: Telegram refused the token: Unauthorized"; }))
      << c.status("telegram");
  // Not tried again: the one getMe was all.
  std::this_thread::sleep_for(1500ms);
  std::size_t asked = 0;
  for (const auto& call : tg.calls()) asked += FakeTelegram::method(call) == "getMe";
  EXPECT_EQ(asked, 1u);
}

}  // namespace
}  // namespace qm::hub
