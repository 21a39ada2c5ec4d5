/*
 * Checks how the Telegram ChatFrame turns hub events into traffic to owner chats. Approval
 * questions go to each owner chat, and their outcomes edit those same messages and strip the
 * buttons. Alerts go out as plain messages, and run_passes drops old prompts and streams.
 * OwnerChats wires a FakeTelegram, shared TelegramSeams and a ConversationHub into one sender and
 * seeds the chat accounts it reads. Events enter through render, and the expected lines are
 * rebuilt with question and outcome, then compared with what the fake recorded.
 */
#include <gtest/gtest.h>

#include "conversation_fixture.hpp"
#include "fake_telegram.hpp"
#include "qm-hub/channels/telegram_sender.hpp"

namespace qm::hub {
namespace {

using qm::proto::Object;
using qm::proto::Value;
using testing::FakeTelegram;
using testing::TelegramSeams;

struct OwnerChats {
  FakeTelegram tg;
  std::shared_ptr<TelegramSeams> seams = std::make_shared<TelegramSeams>();
  testing::ConversationHub h{{}, std::make_shared<testing::ScriptedLauncher>()};
  // Declared last because its initializer reads tg, seams and h, which C++ constructs in
  // declaration order.
  ChatFrame sender{h.hub, telegram_chat(tg.api(seams), nullptr, std::make_shared<TailViews>())};

  OwnerChats() {
    // Oldest first: the two owners, then accounts that get nothing.
    account("telegram", "12345", 1);
    account("telegram", "67890", 2);
    account("telegram", "ann", 3);
    account("telegram", "555", 4);
    // After this revoke, and with "ann" having no numeric id and the last account on another
    // channel, only 12345 and 67890 should count as owner chats.
    EXPECT_TRUE(h.hub->store().revoke_chat_account("telegram", "555", 10));
    account("slack", "U123", 5);
  }
  void account(std::string channel, std::string user, int64_t created) {
    // Every seeded account has the same name and the chat and approve scopes; only channel, user
    // and creation time vary.
    StoredChatAccount a{std::move(channel), std::move(user), "Owner", {"chat", "approve"}, created, std::nullopt};
    ASSERT_TRUE(h.hub->store().upsert_chat_account(a));
  }
  // Renders with no conversation, as approvals and alerts are broadcast rather than tied to one
  // chat.
  void render(std::string_view kind, Value data) { sender.render(kind, std::nullopt, data); }
};

// Rebuilds an expected question line; it is compared as JSON text, so key order matters, and the
// line has no parse_mode because questions go plainly.
std::string question(int64_t chat, const std::string& text, const Value& keys) {
  return "sendMessage " + qm::proto::to_json(Value(Object{{"chat_id", chat},
                                                    {"text", text},
                                                    {"disable_web_page_preview", true},
                                                    {"reply_markup", keys}}));
}
// The stored message id is a string and is turned back into an int64; empty_keyboard in
// reply_markup is what removes the buttons.
std::string outcome(int64_t chat, const std::string& message, const std::string& text) {
  return "editMessageText " + qm::proto::to_json(Value(Object{{"chat_id", chat},
                                                        {"message_id", static_cast<int64_t>(std::stoll(message))},
                                                        {"text", text},
                                                        {"disable_web_page_preview", true},
                                                        {"reply_markup", empty_keyboard()}}));
}

TEST(TelegramApprovals, QuestionsForEveryOwnerChat) {
  OwnerChats o;
  // Owner chats come oldest account first.
  EXPECT_EQ(telegram_owner_chats(*o.h.hub), (std::vector<int64_t>{12345, 67890}));
  const std::string evidence(1000, 'e');
  struct Case {
    std::string name;
    Value data;
    std::string text;
    Value keys;
  };
  // Tiers 0 to 2 get the full keyboard, while tier 3, a missing, fractional or negative tier get
  // deny only. A summary is cut to 299 characters plus an ellipsis and evidence to 699, and
  // evidence equal to the summary is not repeated. The taint note appears only for boolean true,
  // not for "yes".
  const std::vector<Case> cases = {
      {"tier 3 while the hub knows no address of its own",
       Object{{"id", "ap_1"}, {"tier", 3}, {"summary", "rm -rf /"}},
       "Needs your phone\n\nrm -rf /",
       deny_only_keyboard("ap_1")},
      {"tier 1", Object{{"id", "ap_2"}, {"tier", 1}, {"summary", "ls"}}, "Approve this?\n\nls", approval_keyboard("ap_2")},
      {"no tier", Object{{"id", "ap_3"}, {"summary", "x"}}, "Needs your phone\n\nx", deny_only_keyboard("ap_3")},
      {"a tier that is no whole number", Object{{"id", "ap_4"}, {"tier", 1.5}, {"summary", "x"}},
       "Needs your phone\n\nx", deny_only_keyboard("ap_4")},
      {"a negative tier", Object{{"id", "ap_5"}, {"tier", -1}, {"summary", "x"}}, "Needs your phone\n\nx",
       deny_only_keyboard("ap_5")},
      {"evidence equal to the summary, tainted",
       Object{{"id", "ap_6"}, {"tier", 2}, {"summary", "curl x"}, {"evidence", "curl x"}, {"tainted", true}},
       "Approve this?\n\ncurl x\n\nAsked at a higher level: untrusted content came earlier in this turn.",
       approval_keyboard("ap_6")},
      {"long evidence and summary are cut",
       Object{{"id", "ap_7"}, {"tier", 0}, {"summary", std::string(400, 's')}, {"evidence", evidence}, {"tainted", "yes"}},
       "Approve this?\n\n" + std::string(299, 's') + "\u2026\n\n" + std::string(699, 'e') + "\u2026",
       approval_keyboard("ap_7")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    o.render("approval.asked", c.data);
    EXPECT_EQ(o.tg.call_lines(), (std::vector<std::string>{question(12345, c.text, c.keys), question(67890, c.text, c.keys)}));
  }
  // With an address a phone can reach (a relay on this machine, connected) the phone question carries its link.
  o.h.hub->links().set_phone_road("relay", "http://127.0.0.1:7425");
  o.render("approval.asked", Object{{"id", "ap_8"}, {"tier", 3}, {"summary", "rm -rf /"}});
  const std::string linked = "Needs your phone\n\nrm -rf /\n\nApprove on your phone: http://127.0.0.1:7425/#approve=ap_8";
  EXPECT_EQ(o.tg.call_lines(), (std::vector<std::string>{question(12345, linked, deny_only_keyboard("ap_8")),
                                                         question(67890, linked, deny_only_keyboard("ap_8"))}));
  // The seven cases above sent fourteen messages with ids 1 to 14, so these two questions got ids
  // 15 and 16.
  EXPECT_EQ(o.sender.prompts().at("ap_8").prompts,
            (std::vector<ChatPrompt>{{{"12345", {}}, "15", linked}, {{"67890", {}}, "16", linked}}));

  // A chat whose send fails gets no prompt; the other still does.
  o.tg.command("fail sendMessage 401");
  o.render("approval.asked", Object{{"id", "ap_9"}, {"tier", 1}, {"summary", "ls"}});
  EXPECT_EQ(o.sender.prompts().at("ap_9").prompts.size(), 1u);
  EXPECT_EQ(o.sender.prompts().at("ap_9").prompts[0].place.chat, "67890");
  EXPECT_EQ(o.seams->warned(), std::vector<std::string>{"qm_hub::channels::telegram telegram: sendMessage failed (Unauthorized)"});
}

TEST(TelegramApprovals, EveryQuestionGetsItsOutcomeAndLosesItsButtons) {
  OwnerChats o;
  const auto ask = [&](const std::string& id, const std::string& summary) {
    o.render("approval.asked", Object{{"id", id}, {"tier", 1}, {"summary", summary}});
    // Reading calls takes the two questions, so the call_lines check below holds only the outcome
    // edits.
    EXPECT_EQ(o.tg.calls().size(), 2u);
    return o.sender.prompts().at(id).prompts;
  };
  std::string twenty;
  for (int i = 1; i <= 20; ++i) twenty += "line " + std::to_string(i) + (i < 20 ? "\r\n" : "");
  struct Case {
    std::string name;
    std::string summary;
    std::string kind;
    Value data;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"allowed by an account", "ls", "approval.answered",
       Object{{"state", "allowed"}, {"by", "telegram:12345"}}, "Approve this?\n\nls\n\nApproved by telegram:12345."},
      {"allowed without by", "ls", "approval.answered", Object{{"state", "allowed"}}, "Approve this?\n\nls\n\nApproved by you."},
      {"denied", "ls", "approval.answered", Object{{"state", "denied"}, {"by", "dev_1"}}, "Approve this?\n\nls\n\nDenied by dev_1."},
      {"expired", "ls", "approval.expired", Object{}, "Approve this?\n\nls\n\nNobody answered in time, so it was not done."},
      {"twenty lines keep seven", twenty, "approval.answered", Object{{"state", "allowed"}, {"by", "telegram:67890"}},
       "Approve this?\n\nline 1\nline 2\nline 3\nline 4\nline 5\n\nApproved by telegram:67890."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh id per case keeps earlier prompts from answering this one.
    const std::string id = "ap_" + std::to_string(++n);
    const auto prompts = ask(id, c.summary);
    ASSERT_EQ(prompts.size(), 2u);
    Value data = c.data;
    data.as_object().insert_or_assign("id", id);
    o.render(c.kind, data);
    EXPECT_EQ(o.tg.call_lines(), (std::vector<std::string>{outcome(12345, prompts[0].message, c.text),
                                                           outcome(67890, prompts[1].message, c.text)}));
    // Once only.
    o.render(c.kind, data);
    EXPECT_TRUE(o.tg.call_lines().empty());
  }
  // An unknown id, or an id that is not a string, sends nothing. The prompt map ends empty because
  // each outcome above removed its own prompt.
  o.render("approval.answered", Object{{"id", "ap_unknown"}, {"state", "allowed"}});
  o.render("approval.expired", Object{{"id", 7}});
  EXPECT_TRUE(o.tg.call_lines().empty());
  EXPECT_TRUE(o.sender.prompts().empty());
}

TEST(TelegramApprovals, AlertsAndPromptsWhoseOutcomeNeverCame) {
  OwnerChats o;
  o.render("alert", Object{{"source", "pane"}, {"text", "pane 3 rang"}});
  // When text is not a string, a generic notice is sent instead.
  o.render("alert", Object{{"text", 5}});
  const auto plain = [](int64_t chat, const std::string& text) {
    return "sendMessage " + qm::proto::to_json(Value(Object{{"chat_id", chat}, {"text", text}, {"disable_web_page_preview", true}}));
  };
  EXPECT_EQ(o.tg.call_lines(),
            (std::vector<std::string>{plain(12345, "pane 3 rang"), plain(67890, "pane 3 rang"),
                                      plain(12345, "Something needs your attention."),
                                      plain(67890, "Something needs your attention.")}));

  // Kept until an hour past the approval's expiry, then let go.
  const int64_t expires = o.h.f.now->load() + 120000;
  o.render("approval.asked", Object{{"id", "ap_1"}, {"tier", 1}, {"summary", "ls"}, {"expires", expires}});
  // Still kept at exactly one hour past expiry; one millisecond more lets it go.
  o.h.f.now->store(expires + 3600000);
  o.sender.run_passes(o.h.hub->monotonic_now());
  EXPECT_EQ(o.sender.prompts().size(), 1u);
  o.h.f.now->store(expires + 3600001);
  o.sender.run_passes(o.h.hub->monotonic_now());
  EXPECT_TRUE(o.sender.prompts().empty());

  // A stream whose answer never came goes after an hour without a piece.
  const std::string conversation = o.h.create();
  ASSERT_TRUE(o.h.hub->store().update_conversation_on_inbound(conversation, "telegram:12345"));
  o.sender.render("message.delta", conversation, Object{{"id", "m1"}, {"text", "half"}});
  // Streams age on the monotonic clock, not the wall clock used for prompts. At 59 minutes the
  // stream remains, and the next minute brings it to the hour.
  o.h.f.mono_ns->fetch_add(std::chrono::nanoseconds(std::chrono::minutes(59)).count());
  o.sender.run_passes(o.h.hub->monotonic_now());
  EXPECT_EQ(o.sender.streams().size(), 1u);
  o.h.f.mono_ns->fetch_add(std::chrono::nanoseconds(std::chrono::minutes(1)).count());
  o.sender.run_passes(o.h.hub->monotonic_now());
  EXPECT_TRUE(o.sender.streams().empty());
}

}  // namespace
}  // namespace qm::hub
