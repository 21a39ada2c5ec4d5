// Approvals in both chats through their real back-ends against the fake Telegram and Slack: a press
// is answered with the same words in each, and the owner is sent to the same place by the question,
// by the press of Approve and by "/mode trusted", whichever roads are up.
#include "qm-hub/channels/chat_approvals.hpp"

#include <gtest/gtest.h>

#include "conversation_fixture.hpp"
#include "fake_slack.hpp"
#include "fake_telegram.hpp"
#include "qm-hub/channels/slack_sender.hpp"
#include "qm-hub/channels/slack_socket.hpp"
#include "qm-hub/channels/telegram_inbound.hpp"
#include "qm-hub/channels/telegram_sender.hpp"
#include "qm-proto/json_reader.hpp"

namespace qm::hub {
namespace {

using qm::proto::Object;
using qm::proto::Value;
using testing::FakeSlack;
using testing::FakeTelegram;

// Parses the text, records a failure naming it when it does not parse, and returns an empty Value
// so the case runs on to its own checks.
Value json(const std::string& text) {
  auto v = qm::proto::json_value_from_str(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// Gives an empty string when the key is missing or not a string, so a wrong reply fails a
// comparison instead of dereferencing null.
std::string string_at(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  return m && m->is_string() ? m->as_string() : "";
}

// One hub with both chats' inbound sides and senders, an owner paired in each.
struct BothChats {
  std::shared_ptr<testing::ScriptedLauncher> launcher = std::make_shared<testing::ScriptedLauncher>();
  testing::ConversationHub h{{}, launcher};
  FakeTelegram tg;
  FakeSlack slack;
  std::shared_ptr<testing::TelegramSeams> seams = std::make_shared<testing::TelegramSeams>();
  // The inbound context and the sender frame on the next lines each get their own TailViews table;
  // no view is shared between them here.
  TelegramContext telegram{h.f.conversations, tg.api(seams), std::make_shared<TailViews>(), nullptr};
  SlackSocketParts slack_parts{h.f.conversations, slack.api(), std::make_shared<SlackOptions>(), "UBOT", "T1"};
  ChatFrame telegram_frame{h.hub, telegram_chat(tg.api(seams), h.hub->desk(), std::make_shared<TailViews>())};
  ChatFrame slack_frame{h.hub, slack_chat(slack.api())};

  // Pairs Telegram user 42 and Slack user U1 with read, chat and approve, so presses from them
  // count as the owner's; the cases' strangers, 77 and U77, stay unpaired.
  BothChats() {
    for (const auto& [channel, user] : {std::pair<std::string, std::string>{"telegram", "42"}, {"slack", "U1"}})
      EXPECT_TRUE(h.hub->store().upsert_chat_account(
          StoredChatAccount{channel, user, "Owner", {"read", "chat", "approve"}, 1, std::nullopt}));
  }

  // The words the presser sees in Telegram: the button's answer, then any message.
  std::vector<std::string> telegram_press(const std::string& value, int64_t user = 42, bool direct = true) {
    (void)tg.calls();
    // A private chat's id is the user's own id; "-100" stands for a group, which is what makes a
    // press land outside the owner's direct chat.
    const std::string chat = direct ? std::to_string(user) : "-100";
    // A callback_query update for message 9 carrying the button value as its data, handled as the
    // Telegram inbound side would handle it from a poll.
    telegram_handle_update(telegram, json(R"({"update_id":3,"callback_query":{"id":"cb1","from":{"id":)" +
                                          std::to_string(user) + R"(},"message":{"message_id":9,"chat":{"id":)" +
                                          chat + R"(,"type":")" + (direct ? "private" : "group") +
                                          R"("}},"data":")" + value + R"("}})"));
    // The calls drained on entry belong to earlier presses, so only this press's calls are read,
    // each body's text in the order sent.
    std::vector<std::string> words;
    for (const auto& call : tg.calls()) words.push_back(string_at(*call.find("body"), "text"));
    return words;
  }
  // The words the presser sees in Slack: what is posted where the press came from.
  std::vector<std::string> slack_press(const std::string& value, const std::string& user = "U1", bool direct = true) {
    // The mark lets calls_of skip what earlier presses posted.
    const std::size_t from = slack.mark();
    const std::string channel = direct ? "D" + user : "C1";
    EXPECT_TRUE(handle_slack_envelope(
        slack_parts, json(R"({"type":"interactive","envelope_id":"e1","payload":{"type":"block_actions","user":{"id":")" +
                          user + R"("},"channel":{"id":")" + channel + R"("},"actions":[{"value":")" + value +
                          R"("}]}})")));
    std::vector<std::string> words;
    for (const auto& call : slack.calls_of("chat.postMessage", from)) {
      // Every reply must go back to where the press came from: "D" plus the user for a direct
      // chat, C1 for the shared channel.
      EXPECT_EQ(string_at(*call.find("body"), "channel"), channel);
      words.push_back(string_at(*call.find("body"), "text"));
    }
    return words;
  }
  // Opens a real approval of the given tier at the hub's clock; its id is what the button values
  // name.
  qm::proto::ApprovalInfo ask(Tier tier) {
    ApprovalRequest request;
    request.summary = "rm -rf build";
    request.requester = "claude";
    request.action = Object{{"tool", "Bash"}};
    request.tier = tier;
    request.source = qm::proto::ApprovalSource::claude;
    return h.hub->approvals().open(request, h.hub->clock_ms()).info;
  }
  // The question's text as each sender posts it: Telegram's message, Slack's section block.
  std::pair<std::string, std::string> post_question(const qm::proto::ApprovalInfo& info) {
    (void)tg.calls();
    const std::size_t from = slack.mark();
    // The same serialized info goes to both frames with no conversation, so each posts the
    // question to its owner's place.
    const Value data = qm::proto::serialize_approval_info(info);
    telegram_frame.render("approval.asked", std::nullopt, data);
    slack_frame.render("approval.asked", std::nullopt, data);
    std::string telegram_text;
    for (const auto& call : tg.calls())
      if (FakeTelegram::method(call) == "sendMessage") telegram_text = string_at(*call.find("body"), "text");
    std::string slack_text;
    for (const auto& call : slack.calls_of("chat.postMessage", from)) {
      const Value* blocks = call.find("body")->find("blocks");
      // The Slack question's text is read from the first block's text object; the last matching
      // post wins, like the Telegram loop above.
      if (blocks && blocks->is_array())
        slack_text = blocks->as_array().front().find("text")->find("text")->as_string();
    }
    return {telegram_text, slack_text};
  }
};

TEST(ChatApprovals, APressIsAnsweredWithTheSameWordsInBothChats) {
  BothChats c;
  // With only the loopback listen address known, a question that needs the phone points the owner
  // at the hub's local page.
  c.h.hub->links().set("listen", "127.0.0.1:7425");
  struct Case {
    std::string name;
    // Tier 1 can be answered by a button; the phone case uses 3 and the blocklist case 4.
    Tier tier = 1;
    std::string verdict = "y";  // the button value's last piece
    bool owner = true;
    bool direct = true;
    bool gone = false;
    bool twice = false;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"approved", 1, "y", true, true, false, false, {"Approved."}},
      {"denied", 1, "n", true, true, false, false, {"Denied."}},
      {"pressed again", 1, "y", true, true, false, true, {"already Allowed: an approval is answered once"}},
      {"outside the direct chat", 1, "y", true, false, false, false, {"Not available here."}},
      {"an unknown button", 1, "maybe", true, true, false, false, {"Unknown button."}},
      {"a question that is gone", 1, "y", true, true, true, false, {"That question is gone."}},
      {"a stranger", 1, "y", false, true, false, false, {"this sender may not answer approvals of this kind"}},
      {"a question for the phone", 3, "y", true, true, false, false,
       {"This one needs your phone: a chat button cannot approve it.",
        "Open the hub's page on this computer to approve it."}},
      {"on the blocklist", 4, "n", true, true, false, false, {"this is on the blocklist and cannot be approved"}},
  };
  for (const auto& k : cases) {
    for (const std::string chat : {"telegram", "slack"}) {
      SCOPED_TRACE(k.name + " in " + chat);
      // A fresh question for each case in each chat, so a press in Slack never meets the one
      // Telegram already answered.
      const auto info = c.ask(k.tier);
      // Button values are "a:<id>:<verdict>"; the gone case names an id no question was opened
      // with.
      const std::string value = "a:" + (k.gone ? std::string("ap_gone") : info.id) + ":" + k.verdict;
      const auto press = [&] {
        if (chat == "telegram") return c.telegram_press(value, k.owner ? 42 : 77, k.direct);
        return c.slack_press(value, k.owner ? "U1" : "U77", k.direct);
      };
      // The first press answers the question, so the second one sees it already allowed.
      if (k.twice) (void)press();
      EXPECT_EQ(press(), k.words);
    }
  }
  // Presses outside the direct chat are refused alike in the audit.
  std::vector<std::string> outside;
  // Refusals with no approval field are kept; the expected list shows they are exactly the two
  // outside-chat presses, one per channel, the actor written as channel:user.
  for (const auto& e : c.h.audited("approval.refused"))
    if (!e.data.find("approval")) outside.push_back(e.actor + " " + string_at(e.data, "why"));
  EXPECT_EQ(outside, (std::vector<std::string>{"telegram:42 a button outside the owner's direct chat",
                                               "slack:U1 a button outside the owner's direct chat"}));
}

// Runs three roads in turn; the relay down must send the owner to the local page just as loopback
// alone does, even with the relay page link still set.
TEST(ChatApprovals, TheQuestionThePressAndTrustedModeSendTheOwnerToTheSamePlace) {
  BothChats c;
  const std::string conversation = c.h.create();
  // Makes the new conversation the current one for telegram:42, which "/mode trusted" from that
  // chat acts on.
  ASSERT_TRUE(c.h.hub->store().set_chat_current("telegram:42", conversation));
  c.h.hub->links().set("listen", "127.0.0.1:7425");
  const std::string page = "https://relay.example/p/abc";
  c.h.hub->links().set("relay_page", page);
  const std::string local = "Open the hub's page on this computer to approve it.";
  struct Case {
    std::string name;
    bool relay_up = false;
  };
  for (const Case& k : {Case{"loopback only", false}, Case{"the relay connected", true}, Case{"the relay down", false}}) {
    SCOPED_TRACE(k.name);
    // The relay road carries the page only while up; nullopt takes it down again for the last
    // case.
    c.h.hub->links().set_phone_road("relay", k.relay_up ? std::optional<std::string>(page) : std::nullopt);

    // "/mode trusted" from the chat opens the owner's question and says where to answer it.
    const auto before = c.h.hub->approvals().list();
    (void)c.tg.calls();
    telegram_handle_message(c.telegram, json(R"({"message_id":5,"from":{"id":42,"first_name":"Ann"},)"
                                             R"("chat":{"id":42,"type":"private"},"text":"/mode trusted"})"));
    std::string mode_reply;
    for (const auto& call : c.tg.calls())
      if (FakeTelegram::method(call) == "sendMessage") mode_reply = string_at(*call.find("body"), "text");
    const auto after = c.h.hub->approvals().list();
    ASSERT_EQ(after.size(), before.size() + 1);
    // The approval "/mode trusted" opened is the one id missing from the list taken before the
    // message.
    const auto asked = *std::find_if(after.begin(), after.end(), [&](const auto& a) {
      return std::none_of(before.begin(), before.end(), [&](const auto& b) { return b.id == a.id; });
    });
    const std::string where = k.relay_up ? "Approve on your phone: " + page + "/#approve=" + asked.id : local;

    EXPECT_EQ(mode_reply, "Trusted mode goes on once you approve it. " + where);
    const auto [telegram_question, slack_question] = c.post_question(asked);
    // Telegram puts a blank line before the where line, Slack one newline.
    EXPECT_TRUE(telegram_question.ends_with("\n\n" + where)) << telegram_question;
    EXPECT_TRUE(slack_question.ends_with("\n" + where)) << slack_question;
    // Pressing Approve on this question gives the same two messages in both chats, the second
    // being the same where line.
    const std::vector<std::string> pressed{"This one needs your phone: a chat button cannot approve it.", where};
    EXPECT_EQ(c.telegram_press("a:" + asked.id + ":y"), pressed);
    EXPECT_EQ(c.slack_press("a:" + asked.id + ":y"), pressed);
  }
}

TEST(ChatApprovals, BothQuestionsCarryTheSameLines) {
  // The second field marks a question a button may not approve, as the decode test shows for tier
  // 3; the fifth marks untrusted content earlier in the turn.
  const chat_work::Question q{"ap_1", true, "rm -rf <build>", "rm -rf ./build\n", true, {}};
  const ApprovalReach reach{"https://box.tail.example/#approve=ap_1", false};
  // Heading, summary, evidence and the taint line are separated by blank lines; the evidence's own
  // trailing newline makes three newlines there.
  EXPECT_EQ(telegram_question_text(q, reach),
            "Needs your phone\n\nrm -rf <build>\n\nrm -rf ./build\n\n\n"
            "Asked at a higher level: untrusted content came earlier in this turn.\n\n"
            "Approve on your phone: https://box.tail.example/#approve=ap_1");
  // Slack bolds the heading, escapes angle brackets as HTML entities, fences the evidence as code
  // and uses single newlines.
  EXPECT_EQ(slack_question_blocks(q, reach).first,
            "*Needs your phone*\nrm -rf &lt;build&gt;\n```rm -rf ./build\n```\n"
            "Asked at a higher level: untrusted content came earlier in this turn.\n"
            "Approve on your phone: https://box.tail.example/#approve=ap_1");
  // The buttons hold the same values in both: Deny alone here, Approve and Deny for a lower tier.
  const chat_work::Question low{"ap_2", false, "ls", "", false, {}};
  EXPECT_EQ(qm::proto::to_json(telegram_keyboard(question_buttons(low))),
            R"({"inline_keyboard":[[{"text":"Approve","callback_data":"a:ap_2:y"},{"text":"Deny","callback_data":"a:ap_2:n"}]]})");
  // The second block of the Slack question holds the buttons.
  const Value slack_buttons = slack_question_blocks(low, {}).second.as_array()[1];
  std::vector<std::string> values;
  for (const auto& b : slack_buttons.find("elements")->as_array()) values.push_back(string_at(b, "value"));
  EXPECT_EQ(values, (std::vector<std::string>{"a:ap_2:y", "a:ap_2:n"}));
  EXPECT_EQ(read_press_value("a:ap_2:y"), (PressValue{"ap_2", true}));
  // Rejects a missing verdict, words other than y or n, another prefix, a trailing piece and the
  // empty string.
  for (const char* bad : {"a:ap_2", "a:ap_2:yes", "b:ap_2:n", "a:ap_2:y:", ""}) EXPECT_EQ(read_press_value(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace qm::hub
