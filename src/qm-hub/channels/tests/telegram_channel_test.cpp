// The channel's start against the fake Bot API: the poller lock, the checks with Telegram, the
// menu, and the three threads taking a message through to a conversation.
#include "qm-hub/channels/telegram_channel.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <thread>

#include "claude_test_support.hpp"
#include "fake_telegram.hpp"
#include "telegram_hub.hpp"
#include "qm-base/subprocess.hpp"
#include "qm-hub/util/encoding.hpp"
#include "timing.hpp"

namespace qm::hub {
namespace {

using testing::FakeTelegram;
using testing::kBotToken;

struct Start : testing::TelegramHub {
  FakeTelegram tg;

  qm::base::expected<std::unique_ptr<TelegramHandle>, qm::base::LinkFailure> start(
      std::string base = {}, std::string token = std::string(kBotToken),
      std::chrono::seconds poll = std::chrono::seconds(1)) {
    return start_telegram(h.f.conversations,
                          TelegramOptions{base.empty() ? tg.base() : base, std::move(token), poll, nullptr});
  }
  std::string status() { return h.hub->links().all()["telegram"]; }
  std::string lock_path(const std::string& token = std::string(kBotToken)) {
    return telegram_lock_path(h.hub->paths().hub_data_dir(), token);
  }
};

// Stops the channel and waits for its threads: the poller ends with its long poll.
void stop_and_join(std::unique_ptr<TelegramHandle>& handle) {
  handle->stop();
  EXPECT_TRUE(handle->tasks().join(qm::base::Deadline::after(std::chrono::seconds(10))).empty());
  handle.reset();
}

// Whether anybody holds the lock file's lock.
bool lock_is_held(const std::string& path) {
  qm::base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return false;
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
}

TEST(TelegramStart, StartsPollingWithTheMenuAndHoldsTheLock) {
  Start s;
  ASSERT_EQ(s.lock_path(), s.h.hub->paths().hub_data_dir() + "/telegram-" + sha256_hex(kBotToken).substr(0, 12) + ".lock");
  auto handle = s.start();
  ASSERT_TRUE(handle) << handle.error().why;
  EXPECT_EQ(s.status(), "polling as @quellmark_test_bot");
  struct stat st {};
  ASSERT_EQ(::stat(s.lock_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(lock_is_held(s.lock_path()));
  const auto lines = s.tg.call_lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "getMe {}");
  EXPECT_EQ(lines[1], "getWebhookInfo {}");
  EXPECT_EQ(lines[2],
            R"(setMyCommands {"commands":[{"command":"new","description":"start a conversation"},)"
            R"({"command":"list","description":"open conversations"},{"command":"to","description":"switch conversation"},)"
            R"({"command":"status","description":"what is going on"},{"command":"tail","description":"a pane's screen"},)"
            R"({"command":"mode","description":"watch, ask or trusted"},{"command":"stop","description":"stop what is running"}]})");

  // A message goes the whole road: polled, handled, delivered, typed for.
  ASSERT_TRUE(s.h.hub->store().upsert_chat_account(
      StoredChatAccount{"telegram", "42", "Owner", {"chat", "approve"}, 1, std::nullopt}));
  auto worker = std::make_shared<testing::RecordingWorker>();
  s.launcher->then(std::shared_ptr<Worker>(worker));
  s.tg.command("say 42 hello");
  ASSERT_TRUE(testing::wait_for([&] { return worker->calls() == std::vector<std::string>{"send hello"}; }));
  std::vector<std::string> names = qm::base::task_inventory();
  for (const char* task : {"tg-poll", "tg-handle", "tg-send"})
    EXPECT_NE(std::find(names.begin(), names.end(), task), names.end()) << task;

  // The stop ends the threads; the lock goes with the handle.
  stop_and_join(*handle);
  EXPECT_FALSE(lock_is_held(s.lock_path()));
}

TEST(TelegramStart, TheStopCutsTheLongPollShort) {
  Start s;
  std::vector<std::string> reports;
  auto previous = qm::base::set_task_report([&](std::string_view line) { reports.emplace_back(line); });
  auto handle = s.start({}, std::string(kBotToken), std::chrono::seconds(50));
  ASSERT_TRUE(handle) << handle.error().why;
  // The fake holds the poll of 50 s: it arrived, and no other followed it.
  std::vector<std::string> polls;
  ASSERT_TRUE(testing::wait_for([&] {
    for (auto& line : s.tg.call_lines())
      if (line.starts_with("getUpdates ")) polls.push_back(line);
    return !polls.empty();
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(s.tg.call_lines().empty());
  EXPECT_EQ(polls, std::vector<std::string>{
                       R"(getUpdates {"offset":0,"timeout":50,"allowed_updates":["message","callback_query"]})"});

  // As the daemon stops it: asked, then let go, its group joining the threads within its deadline.
  const auto asked = std::chrono::steady_clock::now();
  (*handle)->stop();
  handle->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, qm::testing::kLateness);
  qm::base::set_task_report(std::move(previous));
  EXPECT_EQ(reports, std::vector<std::string>{});
  EXPECT_FALSE(lock_is_held(s.lock_path()));
}

// The stop also cuts short what the other two threads wait on: a reply Telegram holds, or the
// flood-control wait Telegram asked for before the reply is sent again.
TEST(TelegramStart, TheStopCutsAHeldReplyOrAFloodWaitShort) {
  for (const char* answer : {"stall", "flood 30"}) {
    SCOPED_TRACE(answer);
    Start s;
    std::vector<std::string> reports;
    auto previous = qm::base::set_task_report([&](std::string_view line) { reports.emplace_back(line); });
    auto handle = s.start();
    ASSERT_TRUE(handle) << handle.error().why;
    ASSERT_TRUE(s.h.hub->store().upsert_chat_account(
        StoredChatAccount{"telegram", "42", "Owner", {"chat", "approve"}, 1, std::nullopt}));
    s.tg.command(std::string("fail sendMessage ") + answer);
    s.tg.command("say 42 /status");
    ASSERT_TRUE(testing::wait_for([&] {
      for (auto& line : s.tg.call_lines())
        if (line.starts_with("sendMessage ")) return true;
      return false;
    }));

    (*handle)->stop();
    handle->reset();
    qm::base::set_task_report(std::move(previous));
    EXPECT_EQ(reports, std::vector<std::string>{});
  }
}

TEST(TelegramStart, OnePollerPerToken) {
  Start s;
  // Left behind by an earlier run, with something in it: taken again and left as it is.
  testing::put_file(s.lock_path(), "kept", 0600);
  qm::base::SpawnSpec flock;
  flock.argv = {"flock", "-n", s.lock_path(), "-c", "sleep 60"};
  flock.in = qm::base::StdStream::null;
  auto holder = qm::base::Subprocess::spawn(flock);
  ASSERT_TRUE(holder) << holder.error();
  ASSERT_TRUE(testing::wait_for([&] { return lock_is_held(s.lock_path()); }));
  auto refused = s.start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().why, "another process is already polling this bot token (one poller per token)");
  EXPECT_FALSE(refused.error().for_good);
  // The failure is the status the link writes; the start itself leaves it.
  EXPECT_EQ(s.status(), "");
  EXPECT_TRUE(s.tg.calls().empty());

  // Another bot on the same machine has a lock of its own.
  const std::string other_token = "777:another-bot";
  FakeTelegram other(other_token);
  auto second = s.start(other.base(), other_token);
  ASSERT_TRUE(second) << second.error().why;
  EXPECT_NE(s.lock_path(other_token), s.lock_path());

  (void)holder->kill_and_reap();
  // Its shell's child holds the descriptor too, until it has gone as well.
  ASSERT_TRUE(testing::wait_for([&] { return !lock_is_held(s.lock_path()); }));
  auto first = s.start();
  ASSERT_TRUE(first) << first.error().why;
  EXPECT_EQ(testing::slurp(s.lock_path()), "kept");
  stop_and_join(*first);
  stop_and_join(*second);
}

TEST(TelegramStart, RefusalsEndTheStartAndFreeTheLock) {
  {
    // Nobody answering is the network, not the token: worth another try.
    Start s;
    auto r = s.start("http://127.0.0.1:1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().why.starts_with("cannot reach Telegram: ")) << r.error().why;
    EXPECT_EQ(r.error().why.find(kBotToken), std::string::npos) << r.error().why;
    EXPECT_FALSE(r.error().for_good);
    EXPECT_FALSE(lock_is_held(s.lock_path()));
  }
  // Only 401 and 404 say the token is refused, and only they hold for good.
  struct Refusal {
    std::string script;
    std::string why;
    bool for_good;
  };
  for (const auto& c : std::vector<Refusal>{
           {"fail getMe 401", "Telegram refused the token: Unauthorized", true},
           {"fail getMe 404", "Telegram refused the token: Not Found", true},
           {"fail getWebhookInfo 401", "Telegram refused the token: Unauthorized", true},
           {"fail getMe 502", "cannot reach Telegram: HTTP 502: no description", false},
           {"fail getWebhookInfo 502", "cannot reach Telegram: HTTP 502: no description", false},
           {"fail getMe flood 7", "Telegram answered 429: Too Many Requests: retry after 7", false},
       }) {
    SCOPED_TRACE(c.script);
    Start s;
    s.tg.command(c.script);
    auto r = s.start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().why, c.why);
    EXPECT_EQ(r.error().for_good, c.for_good);
    EXPECT_FALSE(lock_is_held(s.lock_path()));
  }
  {
    Start s;
    s.tg.command("webhook https://example.org/hook");
    s.h.hub->links().set("telegram", "before");
    auto r = s.start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().why,
              "this bot has a webhook set, so Telegram will not deliver to getUpdates. Remove the webhook "
              "(deleteWebhook) or use another bot; the hub will not do it for you");
    // The failure is the status the link writes; the start itself leaves it.
    EXPECT_EQ(s.status(), "before");
    EXPECT_FALSE(lock_is_held(s.lock_path()));
    EXPECT_EQ(s.tg.call_lines(), (std::vector<std::string>{"getMe {}", "getWebhookInfo {}"}));
  }
  {
    // A refused menu and a bot without a user name still start.
    Start s;
    s.tg.command("fail setMyCommands 401");
    s.tg.command("me nouser");
    auto r = s.start();
    ASSERT_TRUE(r) << r.error().why;
    EXPECT_EQ(s.status(), "polling as @?");
    stop_and_join(*r);
  }
}

}  // namespace
}  // namespace qm::hub
