// The Telegram sender on a real hub, in process: a conversation of the chat 42 answered by the
// Claude Code stand-in, its streamed answer and final form, and an approval question in both
// owners' chats with its outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "claude_test_support.hpp"
#include "fake_telegram.hpp"
#include "qm-hub/channels/chat_text.hpp"
#include "qm-hub/channels/telegram_sender.hpp"
#include "qm-hub/ops/approval_answers.hpp"

namespace qm::hub {
namespace {

using qm::proto::Value;
using testing::FakeTelegram;
using testing::kBotToken;

TEST(TelegramRoad, StreamedAnswerQuestionAndOutcomeReachTheOwnersChats) {
  testing::ClaudeHub c;
  c.make();
  // The stand-in takes its time, as a model does: its first piece comes later than the worker's
  // least time between pieces, so it streams at once, and the answer a second after the pieces.
  std::string paced(testing::kStandIn);
  for (const auto& [before, pause] : {std::pair<std::string, std::string>{"  turn)\n", "    sleep 0.3\n"},
                                      {"    printf 'not json\\n\\n'\n", "    sleep 1\n"}}) {
    const auto at = paced.find(before);
    ASSERT_NE(at, std::string::npos) << before;
    paced.insert(at + (before.starts_with("  turn") ? before.size() : 0), pause);
  }
  testing::put_file(c.bin + "/claude", paced, 0755);
  FakeTelegram tg;
  auto seams = std::make_shared<testing::TelegramSeams>();
  TelegramApi api = tg.api(seams);
  // As the channel's start wires it: the warnings go to the hub's log.
  api.log = [hub = c.h.hub](LogLevel level, std::string_view target, std::string_view text) {
    hub->log(level, target, text);
  };
  for (const std::string user : {"42", "43"}) {
    ASSERT_TRUE(c.h.hub->store().upsert_chat_account(
        StoredChatAccount{"telegram", user, "Owner", {"chat", "approve"}, 1, std::nullopt}));
  }
  const std::string id = c.h.create();
  ASSERT_TRUE(c.h.hub->store().update_conversation_on_inbound(id, "telegram:42"));

  ChatFrame sender(c.h.hub, telegram_chat(api, c.h.hub->desk(), std::make_shared<TailViews>()));
  std::jthread loop([&](const std::stop_token& stop) { sender.run(stop); });

  std::vector<Value> calls;
  const auto find = [&](const std::function<bool(const Value&)>& wanted, std::size_t count) {
    std::vector<Value> found;
    EXPECT_TRUE(testing::wait_for([&] {
      for (auto& call : tg.calls()) calls.push_back(std::move(call));
      found.clear();
      for (const auto& call : calls)
        if (wanted(call)) found.push_back(call);
      return found.size() >= count;
    }));
    return found;
  };
  const auto text_of = [](const Value& call) {
    const Value* t = call.find("body")->find("text");
    return t && t->is_string() ? t->as_string() : std::string();
  };
  const auto is = [&](std::string_view method, int64_t chat) {
    return [&, method, chat](const Value& call) {
      const Value* to = call.find("body")->find("chat_id");
      return FakeTelegram::method(call) == method && to && to->kind() == Value::Kind::u64 &&
             static_cast<int64_t>(to->as_u64()) == chat;
    };
  };

  // The loop has subscribed once an alert reaches the fake.
  ASSERT_TRUE(testing::wait_for([&] {
    c.h.hub->emit_event(std::nullopt, "alert", qm::proto::Object{{"text", "ready"}}, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (auto& call : tg.calls()) calls.push_back(std::move(call));
    return std::any_of(calls.begin(), calls.end(), [&](const Value& call) { return text_of(call) == "ready"; });
  }));
  ASSERT_EQ(c.send(id, "hi"), "");
  const auto streamed = find([&](const Value& call) { return is("sendMessage", 42)(call) && text_of(call) != "ready"; }, 1);
  ASSERT_FALSE(streamed.empty());
  EXPECT_TRUE(std::string("Hello, owner").starts_with(text_of(streamed[0]))) << text_of(streamed[0]);
  const auto final_form = find(is("editMessageText", 42), 1);
  ASSERT_FALSE(final_form.empty());
  ASSERT_TRUE(testing::wait_for([&] { return !c.texts_by(id, "claude").empty(); }));
  EXPECT_EQ(text_of(final_form.back()), render_telegram_html(c.texts_by(id, "claude").front()));
  EXPECT_EQ(final_form.back().find("body")->find("parse_mode")->as_string(), "HTML");

  // A question in both owners' chats; one answer edits both.
  auto asked = c.h.ask(id, "rm -rf build");
  c.h.conversations->announce(asked.info);
  const auto questions = find([&](const Value& call) { return text_of(call) == "Approve this?\n\nrm -rf build"; }, 2);
  ASSERT_EQ(questions.size(), 2u);
  const auto answered =
      answer_approval_from_chat(*c.h.conversations, "telegram", "43", asked.info.id, asked.info.hash, true);
  ASSERT_TRUE(std::holds_alternative<qm::proto::ApprovalInfo>(answered));
  const auto outcomes =
      find([&](const Value& call) { return text_of(call) == "Approve this?\n\nrm -rf build\n\nApproved by telegram:43."; }, 2);
  ASSERT_EQ(outcomes.size(), 2u);
  for (const auto& o : outcomes) {
    EXPECT_EQ(FakeTelegram::method(o), "editMessageText");
    EXPECT_EQ(qm::proto::to_json(*o.find("body")->find("reply_markup")), R"({"inline_keyboard":[]})");
  }
  loop.request_stop();
  loop.join();

  // The bot token is nowhere the hub writes.
  for (const auto& line : c.h.f.logged()) EXPECT_EQ(line.find(kBotToken), std::string::npos) << line;
  for (const auto& [name, status] : c.h.hub->links().all()) EXPECT_EQ(status.find(kBotToken), std::string::npos);
  for (const auto& e : c.h.f.audited()) {
    EXPECT_EQ(qm::proto::to_json(e.data).find(kBotToken), std::string::npos) << e.kind;
    EXPECT_EQ(e.actor.find(kBotToken), std::string::npos);
  }
}

}  // namespace
}  // namespace qm::hub
