// The long-poll loop against the fake Bot API, with its waits counted instead of slept.
#include "qm-hub/channels/telegram_poll.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "claude_test_support.hpp"
#include "conversation_fixture.hpp"
#include "fake_telegram.hpp"
#include "qm-proto/json_writer.hpp"
#include "timing.hpp"

namespace qm::hub {
namespace {

using qm::proto::Value;
using testing::FakeTelegram;
using testing::TelegramSeams;

struct Poller {
  explicit Poller(std::size_t room = SIZE_MAX) : updates(room) {}
  FakeTelegram tg;
  std::shared_ptr<TelegramSeams> seams = std::make_shared<TelegramSeams>();
  testing::ConversationHub h;
  TelegramApi api = tg.api(seams);
  TelegramUpdates updates;
  std::vector<std::chrono::milliseconds> steps;
  std::function<void()> on_step;
  // What the poller reported: every status it wrote, each log line, and the steps waited after
  // each status.
  std::mutex mu;
  std::vector<std::string> reported, logged;
  std::vector<long> steps_after;
  PollReport report{std::make_shared<qm::base::LinkReport>(
                        "telegram",
                        [this](std::string status) {
                          std::lock_guard lock(mu);
                          h.hub->links().set("telegram", status);
                          reported.push_back(std::move(status));
                          steps_after.push_back(0);
                        },
                        [this](qm::base::LinkChange, const std::string& line) {
                          std::lock_guard lock(mu);
                          logged.push_back(line);
                        },
                        [] { return std::chrono::system_clock::time_point(std::chrono::hours(8)); }),
                    "polling as @bot"};

  // Runs the loop on this thread until it ends by itself.
  void run(std::stop_source& stop, std::chrono::seconds timeout = std::chrono::seconds(0)) {
    telegram_poll_loop(*h.hub, api, stop.get_token(), timeout, updates, report, [&](std::chrono::milliseconds step) {
      steps.push_back(step);
      {
        std::lock_guard lock(mu);
        if (!steps_after.empty()) ++steps_after.back();
      }
      if (on_step) on_step();
    });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu);
    return logged;
  }
  std::size_t reports() {
    std::lock_guard lock(mu);
    return reported.size();
  }
  void run() {
    std::stop_source stop;
    run(stop);
  }
  // The offsets of the getUpdates calls since the last look.
  std::vector<std::string> polls() {
    std::vector<std::string> out;
    for (const auto& c : tg.calls())
      if (FakeTelegram::method(c) == "getUpdates") out.push_back(qm::proto::to_json(*c.find("body")));
    return out;
  }
  std::string status() { return h.hub->links().all()["telegram"]; }
  std::vector<Value> queued() {
    std::vector<Value> out;
    while (auto u = updates.try_receive()) out.push_back(std::move(*u));
    return out;
  }
};

std::string body(const std::string& offset, int timeout = 0) {
  return R"({"offset":)" + offset + R"(,"timeout":)" + std::to_string(timeout) +
         R"(,"allowed_updates":["message","callback_query"]})";
}

TEST(TelegramPoll, OffsetIsReadParsedAndSavedAfterEachBatch) {
  struct Case {
    std::optional<std::string> stored;
    std::string sent;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, "0"}, {"abc", "0"}, {"", "0"}, {"+", "0"}, {"-", "0"},
                                         {"-5", "-5"}, {"+12", "12"}, {"99999999999999999999", "0"}}) {
    SCOPED_TRACE(c.stored.value_or("(none)"));
    Poller p;
    if (c.stored) {
      ASSERT_TRUE(p.h.hub->store().meta_set("telegram_offset", *c.stored));
    }
    p.tg.command("fail getUpdates 401");
    p.run();
    EXPECT_EQ(p.polls(), std::vector<std::string>{body(c.sent)});
  }

  // A fresh database saves after its first, empty, batch; then a batch moves the offset past
  // its largest id, and every update is queued in Telegram's order, one without an id too.
  Poller p;
  std::stop_source stop;
  std::jthread loop([&] { p.run(stop, std::chrono::seconds(1)); });
  ASSERT_TRUE(testing::wait_for([&] { return p.h.hub->store().meta_get("telegram_offset") == "0"; }));
  p.tg.command(R"(batch [{"update_id":7,"message":{"text":"a"}},{"update_id":9},{"update_id":8},{"message":{"text":"b"}}])");
  ASSERT_TRUE(testing::wait_for([&] { return p.h.hub->store().meta_get("telegram_offset") == "10"; }));
  // The offset is saved before the next poll goes out. (Each look takes the calls it sees.)
  std::vector<std::string> polls;
  ASSERT_TRUE(testing::wait_for([&] {
    for (auto& poll : p.polls()) polls.push_back(std::move(poll));
    return !polls.empty() && polls.back() == body("10", 1);
  }));
  stop.request_stop();
  loop.join();
  std::vector<std::string> got;
  for (const auto& u : p.queued()) got.push_back(qm::proto::to_json(u));
  EXPECT_EQ(got, (std::vector<std::string>{R"({"update_id":7,"message":{"text":"a"}})", R"({"update_id":9})",
                                           R"({"update_id":8})", R"({"message":{"text":"b"}})"}));
  ASSERT_GE(polls.size(), 3u);
  EXPECT_EQ(polls[0], body("0", 1));
  EXPECT_EQ(polls.back(), body("10", 1));
  EXPECT_TRUE(p.seams->warned().empty());
}

TEST(TelegramPoll, AHandlerThatFallsBehindHoldsThePollBackAndLosesNothing) {
  Poller p(1);
  std::stop_source stop;
  std::jthread loop([&] { p.run(stop, std::chrono::seconds(1)); });
  ASSERT_TRUE(testing::wait_for([&] { return p.h.hub->store().meta_get("telegram_offset") == "0"; }));
  p.tg.command(R"(batch [{"update_id":1},{"update_id":2},{"update_id":3}])");
  ASSERT_TRUE(testing::wait_for([&] { return p.updates.size() == 1; }));
  // The second update waits for room: no poll goes out meanwhile, and the offset stays.
  (void)p.polls();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(p.polls().empty());
  EXPECT_EQ(p.h.hub->store().meta_get("telegram_offset"), "0");
  std::vector<std::string> got;
  while (got.size() < 3) {
    auto u = p.updates.receive(qm::base::Deadline::after(qm::testing::kEventually));
    ASSERT_TRUE(u.has_value());
    got.push_back(qm::proto::to_json(*u));
  }
  EXPECT_EQ(got, (std::vector<std::string>{R"({"update_id":1})", R"({"update_id":2})", R"({"update_id":3})"}));
  ASSERT_TRUE(testing::wait_for([&] { return p.h.hub->store().meta_get("telegram_offset") == "4"; }));
  stop.request_stop();
  loop.join();
}

TEST(TelegramPoll, RefusalsEndTheLoopWithTheirStatusAndAudit) {
  struct Case {
    std::string code;
    std::string status;
    std::string why;
  };
  for (const auto& c : std::vector<Case>{
           {"401", "Telegram refused the token: Unauthorized", "the token was refused"},
           {"404", "Telegram refused the token: Not Found", "the token was refused"},
           {"409",
            "another client is polling this bot: Conflict: terminated by other getUpdates request; make sure that only "
            "one bot instance is running",
            "409 conflict: another poller or a webhook"}}) {
    SCOPED_TRACE(c.code);
    Poller p;
    p.report.link->up("polling as @bot");
    p.tg.command("fail getUpdates " + c.code);
    p.run();
    EXPECT_EQ(p.status(), "off: " + c.status);
    EXPECT_EQ(p.lines(), (std::vector<std::string>{"telegram is up: polling as @bot", "telegram is off: " + c.status}));
    const auto audited = p.h.f.audited();
    ASSERT_FALSE(audited.empty());
    const auto& last = audited.back();
    EXPECT_EQ(last.kind, "channel.down");
    EXPECT_EQ(last.actor, "telegram");
    EXPECT_EQ(last.channel, "telegram");
    EXPECT_EQ(last.conversation, std::nullopt);
    EXPECT_EQ(qm::proto::to_json(last.data), R"({"why":")" + c.why + R"("})");
    EXPECT_TRUE(p.steps.empty());
    EXPECT_EQ(p.polls().size(), 1u);
  }
}

TEST(TelegramPoll, FailuresBackOffAndRetryAfterIsCapped) {
  Poller p;
  p.report.link->up("polling as @bot");
  for (int i = 0; i < 7; ++i) p.tg.command("fail getUpdates 502");
  p.tg.command("fail getUpdates close");
  p.tg.command("fail getUpdates flood 120");
  p.tg.command("fail getUpdates flood 5");
  p.tg.command("fail getUpdates 401");
  p.run();
  // Each failed poll wrote the status, waited, and polled again: the steps after each status.
  std::vector<long> waits;
  for (std::size_t i = 1; i + 1 < p.steps_after.size(); ++i) waits.push_back(p.steps_after[i] / 10);
  // After the 30 s cap the connection cut waits the back-off too; a retry_after replaces one wait.
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30, 60, 5}));
  EXPECT_EQ(p.reported[1], "cannot reach Telegram: HTTP 502: no description; failed at 08:00:00 UTC, trying again at "
                           "08:00:01 UTC");
  EXPECT_TRUE(p.reported[9].starts_with("Telegram answered 429: Too Many Requests: retry after 120; failed at "))
      << p.reported[9];
  // Failures in a row are one change: the log says the first and the refusal, nothing between.
  EXPECT_EQ(p.lines(), (std::vector<std::string>{"telegram is up: polling as @bot",
                                                 "telegram is down: cannot reach Telegram: HTTP 502: no description; "
                                                 "trying again in 1 s",
                                                 "telegram is off: Telegram refused the token: Unauthorized"}));
  EXPECT_TRUE(p.seams->warned().empty());
  std::chrono::milliseconds slept{0};
  for (auto s : p.steps) {
    EXPECT_EQ(s, std::chrono::milliseconds(100));
    slept += s;
  }
  EXPECT_EQ(slept, std::chrono::seconds(1 + 2 + 4 + 8 + 16 + 30 + 30 + 30 + 60 + 5));
  EXPECT_EQ(p.polls().size(), 11u);
  EXPECT_EQ(p.status(), "off: Telegram refused the token: Unauthorized");
}

TEST(TelegramPoll, AResultThatIsNoListBacksOffAsAFailureDoes) {
  Poller p;
  p.tg.command(R"(batch [{"update_id":10}])");
  for (const char* odd : {"{}", "7", "null", R"("updates")", "{}"}) p.tg.command(std::string("batch ") + odd);
  std::stop_source stop;
  // Stopped in the fifth wait.
  p.on_step = [&] {
    if (p.reports() == 5) stop.request_stop();
  };
  p.run(stop);
  ASSERT_EQ(p.reported.size(), 5u);
  for (std::size_t i = 0; i < p.reported.size(); ++i) {
    EXPECT_EQ(p.reported[i], fmt::format("Telegram answered 200: the result of getUpdates is not a list; failed at "
                                         "08:00:00 UTC, trying again at 08:00:{:02} UTC",
                                         1 << i));
  }
  EXPECT_EQ(p.steps.size(), (1u + 2 + 4 + 8) * 10 + 1);
  // One poll per answer, none asked again at once; the odd results leave the offset alone.
  EXPECT_EQ(p.polls(), (std::vector<std::string>{body("0"), body("11"), body("11"), body("11"), body("11"),
                                                 body("11")}));
  EXPECT_EQ(p.queued().size(), 1u);
}

TEST(TelegramPoll, AStopDuringAWaitEndsAtTheNextStep) {
  Poller p;
  for (int i = 0; i < 6; ++i) p.tg.command("fail getUpdates 502");
  std::stop_source stop;
  std::size_t asked_at = 0;
  p.on_step = [&] {
    // Half a second into the 30 s wait.
    if (p.reports() == 6 && ++asked_at == 5) stop.request_stop();
  };
  p.run(stop);
  // 1 + 2 + 4 + 8 + 16 s of steps, then five of the last wait; none after the stop.
  EXPECT_EQ(p.steps.size(), (1u + 2 + 4 + 8 + 16) * 10 + 5);
  EXPECT_EQ(p.polls().size(), 6u);
}

TEST(TelegramPoll, AStopCutsALongPollInProgressShort) {
  Poller p;
  std::stop_source stop;
  const auto poll = std::chrono::seconds(600);
  std::jthread loop([&] { p.run(stop, poll); });
  // The fake holds the poll: it arrived and none followed it.
  std::vector<std::string> polls;
  ASSERT_TRUE(testing::wait_for([&] {
    for (auto& b : p.polls()) polls.push_back(std::move(b));
    return !polls.empty();
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(p.polls().empty());
  EXPECT_EQ(polls, std::vector<std::string>{body("0", 600)});

  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, qm::testing::kLateness);
  // Neither a failure reported nor an offset moved.
  EXPECT_EQ(p.reports(), 0u);
  EXPECT_TRUE(p.steps.empty());
  EXPECT_EQ(p.h.hub->store().meta_get("telegram_offset"), std::nullopt);
  EXPECT_TRUE(p.polls().empty());
}

TEST(TelegramPoll, TheHubsStopEndsTheLoopBeforeAnyRequest) {
  Poller q;
  q.h.hub->set_stopping();
  q.run();
  EXPECT_TRUE(q.polls().empty());
}

TEST(TelegramPoll, ChatIdsAreWrittenInDecimal) {
  EXPECT_EQ(format_chat_id(0), "0");
  EXPECT_EQ(format_chat_id(-1001234), "-1001234");
  EXPECT_EQ(format_chat_id(INT64_MAX), "9223372036854775807");
}

}  // namespace
}  // namespace qm::hub
