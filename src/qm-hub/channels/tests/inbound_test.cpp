/*
 * Drives handle_inbound with chat messages built in process on a ConversationHub whose launcher is
 * scripted, and checks each outcome (quiet, replies or delivered) together with what the hub
 * audited, stored and emitted. ChatHub wraps that hub. issue gets a pairing code the way the owner
 * would, account stores a paired account directly, say and in feed messages, and data_of and
 * messages read audit entries and user messages back as strings that whole vectors can be compared
 * against. The tests cover pairing and its lockouts, floods of strangers, a cut hub, parity
 * between web and chat commands, and paired traffic with its limits, attachments and scopes.
 */
#include "qm-hub/channels/inbound.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "conversation_fixture.hpp"
#include "qm-hub/ops/admin_requests.hpp"
#include "qm-hub/ops/chat_commands.hpp"
#include "qm-proto/json_writer.hpp"

namespace qm::hub {
namespace {

using qm::proto::Object;
using testing::ConversationHub;
using testing::ScriptedLauncher;
namespace admin = qm::proto::admin;

// These build whole expected outcomes, so that EXPECT_EQ compares the variant together with its
// contents.
InboundOutcome quiet() { return {InboundOutcome::Quiet{}}; }
InboundOutcome replies(std::string text) { return {InboundOutcome::Replies{{std::move(text)}}}; }
InboundOutcome delivered(std::string id) { return {InboundOutcome::Delivered{std::move(id)}}; }

// The exact reply to a successful pairing. Tests compare against it to tell a pairing apart from a
// message that was delivered as text.
std::string paired_reply() {
  return "Paired. You can talk to this machine from here now. " + std::string(kChatHelpLine);
}

struct ChatHub {
  // Declared before `h` because members are initialized in declaration order and h's constructor
  // takes this launcher.
  std::shared_ptr<ScriptedLauncher> launcher = std::make_shared<ScriptedLauncher>();
  ConversationHub h;
  explicit ChatHub(qm::config::HubSettings settings = {}) : h(std::move(settings), launcher) {}

  // A chat code for telegram through the admin request, as the owner asks for one.
  std::string issue(std::optional<std::vector<std::string>> scope = std::nullopt) {
    auto r = handle_admin_request(*h.conversations, qm::proto::AdminRequest{admin::PairNew{"chat", "telegram", scope}},
                                  static_cast<uint32_t>(::getppid()));
    // On failure the test is marked failed but goes on, with an empty code.
    EXPECT_TRUE(r.ok) << r.error.value_or("");
    const auto* code = r.data.find("code");
    return code ? code->as_string() : "";
  }
  // `chat` equals `sender`, so by default the message comes from a direct chat with that person.
  // Passing direct=false makes it a group message.
  static InboundMessage message(std::string text, std::string sender = "42", bool direct = true) {
    InboundMessage m;
    m.channel = "telegram";
    m.sender = sender;
    m.sender_name = "Ann";
    m.chat = sender;
    m.text = std::move(text);
    m.direct = direct;
    return m;
  }
  InboundOutcome in(const InboundMessage& m) { return handle_inbound(*h.conversations, m); }
  InboundOutcome say(std::string text, std::string sender = "42") { return in(message(std::move(text), sender)); }
  // A paired account, stored as pairing stores it.
  void account(std::string sender, std::vector<std::string> scope = {"read", "chat", "approve"}) {
    StoredChatAccount a{"telegram", std::move(sender), "Ann", std::move(scope), 1, std::nullopt};
    ASSERT_TRUE(h.hub->store().upsert_chat_account(a));
  }
  // Each audit entry of `kind` becomes "actor channel data-JSON", for example "telegram:42
  // telegram {\"kind\":\"chat\"}".
  std::vector<std::string> data_of(std::string_view kind) {
    std::vector<std::string> out;
    for (const auto& e : h.audited(kind)) out.push_back(e.actor + " " + e.channel + " " + qm::proto::to_json(e.data));
    return out;
  }
  // Only user-role messages, each prefixed with its trust word, such as "owner-typed hello" or
  // "attachment [a.txt]\nx"; it reads back at most the 100 most recent.
  std::vector<std::string> messages(const std::string& conversation) {
    std::vector<std::string> out;
    for (const auto& m : h.hub->store().recent_messages(conversation, 100))
      if (m.role == qm::proto::Role::user)
        out.push_back(std::string(qm::base::word_of(m.trust)) + " " + m.text);
    return out;
  }
  std::size_t conversation_count() { return h.hub->store().list_conversations(true).size(); }
};

TEST(Inbound, PairingInADirectChat) {
  ChatHub c;
  const std::string code = c.issue();
  // The command is matched case-insensitively, after leading blanks and with an @bot suffix on it.
  auto m = ChatHub::message("  /PAIR@quellmark_bot " + code);
  // The stored name is trimmed and shortened. The 70 n's become 59 n's plus an ellipsis, 60
  // characters in all.
  m.sender_name = "  " + std::string(70, 'n') + "\t";
  EXPECT_EQ(c.in(m), replies(paired_reply()));

  const std::string name = std::string(59, 'n') + "\u2026";
  auto stored = c.h.hub->store().get_chat_account("telegram", "42");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, name);
  EXPECT_EQ(stored->scope, (std::vector<std::string>{"read", "chat", "approve"}));
  EXPECT_FALSE(stored->revoked_at);
  // Pairing is audited once, under the chat's "channel:sender" actor, with the stored name and
  // scope.
  EXPECT_EQ(c.data_of("pair.chat"),
            std::vector<std::string>{"telegram:42 telegram {\"name\":\"" + name +
                                     "\",\"scope\":[\"read\",\"chat\",\"approve\"]}"});
  std::vector<std::string> status;
  // Only status events are collected; an event that has no conversation shows as "-".
  for (const auto& e : c.h.emitted())
    if (e.kind == "status") status.push_back(e.conversation.value_or("-") + " " + qm::proto::to_json(e.data));
  EXPECT_EQ(status, std::vector<std::string>{"- {\"what\":\"chat.paired\",\"channel\":\"telegram\",\"name\":\"" + name +
                                             "\"}"});
  // The code is spent, and a paired account's "/pair" is ordinary text.
  EXPECT_TRUE(std::holds_alternative<InboundOutcome::Delivered>(c.say("/pair " + code).v));
}

TEST(Inbound, StrangersAndFailedPairing) {
  ChatHub c;
  const std::string code = c.issue(std::vector<std::string>{"read"});
  // In a group the pairing text is a stranger's message like any other.
  EXPECT_EQ(c.in(ChatHub::message("/pair " + code, "7", false)), quiet());
  // "chars" counts the whole text. "/pair " is 6 characters, and the code's length is added to
  // that.
  EXPECT_EQ(c.data_of("stranger"), std::vector<std::string>{"telegram:7 telegram {\"is_dm\":false,\"chars\":" +
                                                            std::to_string(6 + code.size()) + "}"});
  EXPECT_FALSE(c.h.hub->store().get_chat_account("telegram", "7"));

  // "/pair" with no code counts as a failed pairing attempt.
  EXPECT_EQ(c.say("/pair", "8"), quiet());
  EXPECT_EQ(c.data_of("pair.failed"), std::vector<std::string>{"telegram:8 telegram {\"kind\":\"chat\"}"});
  // The code still works, with the scopes it carries.
  EXPECT_EQ(c.say("/pair " + code, "8"), replies(paired_reply()));
  // The account gets the scope carried by the code, not the default one.
  EXPECT_EQ(c.h.hub->store().get_chat_account("telegram", "8")->scope, std::vector<std::string>{"read"});
}

TEST(Inbound, ASenderOverItsLimitIsRefusedWhateverItSendsUntilTheOwnerMakesANewCode) {
  ChatHub c;
  const std::string code = c.issue();
  // Five wrong codes are each audited as pair.failed. The sixth below goes over the limit and is
  // audited as pair.lockout with a retry of 3600 s instead.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(c.say("/pair WRONG-CODE"), quiet());
  EXPECT_EQ(c.say("/pair WRONG-AGAIN"), quiet());
  EXPECT_EQ(c.data_of("pair.failed").size(), 5u);
  EXPECT_EQ(c.data_of("pair.lockout"),
            std::vector<std::string>{"telegram:42 telegram {\"kind\":\"chat\",\"retry_secs\":3600}"});
  // Over the limit, a flood and then the right code are refused before any code is looked at.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(c.say("/pair WRONG-" + std::to_string(i)), quiet());
  // Even the right code is refused while the sender is locked out, and the failed count stays at
  // 5, which shows that the code is not checked.
  EXPECT_EQ(c.say("/pair " + code), quiet());
  EXPECT_FALSE(c.h.hub->store().get_chat_account("telegram", "42"));
  EXPECT_EQ(c.data_of("pair.failed").size(), 5u);
  EXPECT_FALSE(c.data_of("pair.lockout").empty());
  // The code was never looked at: the owner, another sender, still pairs with it.
  EXPECT_EQ(c.say("/pair " + code, "43"), replies(paired_reply()));

  // A fresh code clears the counts.
  const std::string fresh = c.issue();
  // The count restarts: this is the sixth pair.failed entry, yet it does not lock, and the right
  // code that follows still pairs.
  EXPECT_EQ(c.say("/pair WRONG-CODE"), quiet());
  EXPECT_EQ(c.data_of("pair.failed").size(), 6u);
  EXPECT_EQ(c.say("/pair " + fresh), replies(paired_reply()));
  // A revoked account is a stranger again, and pairs again with a new code.
  ASSERT_TRUE(c.h.hub->store().revoke_chat_account("telegram", "42", 5));
  EXPECT_EQ(c.say("hello"), quiet());
  EXPECT_EQ(c.data_of("stranger").size(), 1u);
  EXPECT_EQ(c.say("/pair " + c.issue()), replies(paired_reply()));
  EXPECT_FALSE(c.h.hub->store().get_chat_account("telegram", "42")->revoked_at);
}

TEST(Inbound, AnOlderCodeIsRefusedOnceANewerOneWasUsed) {
  ChatHub c;
  const std::string older = c.issue();
  const std::string newer = c.issue();
  const std::string newest = c.issue();
  EXPECT_EQ(c.say("/pair " + newer, "42"), replies(paired_reply()));
  // Once a newer code has paired, an older one is a failed attempt, even from another sender.
  EXPECT_EQ(c.say("/pair " + older, "43"), quiet());
  EXPECT_FALSE(c.h.hub->store().get_chat_account("telegram", "43"));
  EXPECT_EQ(c.data_of("pair.failed"), std::vector<std::string>{"telegram:43 telegram {\"kind\":\"chat\"}"});
  // One made after it is still open.
  EXPECT_EQ(c.say("/pair " + newest, "43"), replies(paired_reply()));
}

TEST(Inbound, StrangersGuessingCodesLockOnlyThemselvesOut) {
  ChatHub c;
  const std::string code = c.issue();
  const std::string second = c.issue();
  // One stranger past the limit, and more strangers guessing on both channels.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(c.say("/pair WRONG-CODE", "7"), quiet());
  for (const char* sender : {"8", "9", "10", "11", "12"}) EXPECT_EQ(c.say("/pair ABC-DEF", sender), quiet());
  auto slack = ChatHub::message("/pair ABC-DEF", "U1");
  slack.channel = "slack";
  for (int i = 0; i < 6; ++i) EXPECT_EQ(c.in(slack), quiet());
  EXPECT_EQ(c.data_of("pair.lockout"),
            (std::vector<std::string>{"telegram:7 telegram {\"kind\":\"chat\",\"retry_secs\":3600}",
                                      "slack:U1 slack {\"kind\":\"chat\",\"retry_secs\":3600}"}));
  // The owner's right code pairs at once.
  EXPECT_EQ(c.say("/pair " + code, "42"), replies(paired_reply()));
  // The stranger's further guesses stay refused, and counted for nobody else.
  EXPECT_EQ(c.say("/pair WRONG-AGAIN", "7"), quiet());
  // A locked sender's further guess records one more lockout, which takes the count from two to
  // three, and it touches no one else.
  EXPECT_FALSE(c.h.hub->store().get_chat_account("telegram", "7"));
  EXPECT_EQ(c.data_of("pair.lockout").size(), 3u);
  // `second` was issued after `code`, so pairing with `code` did not close it.
  EXPECT_EQ(c.say("/pair " + second, "43"), replies(paired_reply()));
}

TEST(Inbound, TheOwnerGetsPastStrangersWhoFillTheCount) {
  qm::config::HubSettings settings;
  // With one attempt an hour, each stranger's single wrong guess is already at the limit.
  settings.limits.pair_attempts_per_hour = 1;
  ChatHub c(settings);
  const std::string code = c.issue();
  // More strangers than the hub counts at once: the owner, new to it, is still heard.
  for (std::size_t i = 0; i < kMostPairingSenders + 10; ++i)
    ASSERT_EQ(c.say("/pair WRONG", "s" + std::to_string(i)), quiet());
  // The limiter keeps at most kMostPairingSenders keys however many strangers arrive, yet 42 is
  // still heard and pairs.
  EXPECT_LE(c.h.hub->pair_limiter().key_count(), kMostPairingSenders);
  EXPECT_EQ(c.say("/pair " + code, "42"), replies(paired_reply()));
}

TEST(Inbound, AFloodOfStrangersIsRecordedOnce) {
  ChatHub c;
  // Thirty strangers within a minute are each audited. The five after them add no entries, only a
  // single stranger.flood record.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(c.say("stranger", "s" + std::to_string(i)), quiet());
  for (int i = 30; i < 35; ++i) EXPECT_EQ(c.say("stranger", "s" + std::to_string(i)), quiet());
  EXPECT_EQ(c.data_of("stranger").size(), 30u);
  EXPECT_EQ(c.data_of("stranger.flood"),
            std::vector<std::string>{"telegram telegram {\"note\":\"more than 30 messages a minute from people who "
                                     "are not paired; not each recorded\"}"});
}

TEST(Inbound, ACutHubRecordsNothing) {
  ChatHub c;
  const std::string code = c.issue();
  c.account("9");
  // While remote access is cut, no message is audited, paired or turned into a conversation,
  // whoever sends it.
  c.h.conversations->cut_remote_access();
  const auto before = c.h.f.audited().size();
  EXPECT_EQ(c.say("/pair " + code), quiet());
  EXPECT_EQ(c.say("hello", "9"), quiet());
  EXPECT_EQ(c.say("stranger", "10"), quiet());
  EXPECT_EQ(c.h.f.audited().size(), before);
  EXPECT_FALSE(c.h.hub->store().get_chat_account("telegram", "42"));
  EXPECT_EQ(c.conversation_count(), 0u);
}

// The web's "/new", "/order" and "/to" and a chat's are one operation: the same checks, the same
// refusals in the same words, the same conversation made; only a chat is bound and told so.
TEST(Inbound, TheWebAndAChatMakeAndPickConversationsAlike) {
  qm::config::HubSettings settings;
  // Leaves room for the six conversations the test makes, so a refusal comes from the command
  // itself and not from the conversation limit.
  settings.limits.concurrent_conversations = 8;
  ChatHub c(settings);
  c.account("42");
  const std::string host = c.h.create(Object{{"title", "host"}});
  (void)c.h.create(Object{{"title", "twin"}});
  // The reply, or the refusal's words, of a command sent from the web into `host`.
  auto web = [&](const std::string& text) -> std::string {
    // A web command is sent as a message.send into `host`. The result is the refusal's message
    // when the call fails, or otherwise the string in "reply".
    auto r = c.h.call(testing::kOwner, "message.send", Object{{"conversation", host}, {"text", text}});
    if (!r.ok) return r.error ? r.error->message : "(no error)";
    const auto* reply = r.result ? r.result->find("reply") : nullptr;
    return reply && reply->is_string() ? reply->as_string() : "(no reply)";
  };
  auto chat = [&](const std::string& text) -> std::string {
    auto out = c.say(text);
    const auto* r = std::get_if<InboundOutcome::Replies>(&out.v);
    // A chat's answer counts only when there is exactly one reply text.
    return r && r->texts.size() == 1 ? r->texts[0] : "(no reply)";
  };
  const std::size_t before = c.conversation_count();
  for (const char* text : {"/order", "/order   ", "/new nope", "/to c_nothing", "/to c_"}) {
    SCOPED_TRACE(text);
    const std::string from_web = web(text);
    EXPECT_EQ(from_web, chat(text));
    EXPECT_NE(from_web.find(' '), std::string::npos) << from_web;  // a refusal in words, not a reply
  }
  // The refusals made nothing, and the chat was not bound to any conversation.
  EXPECT_EQ(web("/order"), "/order needs the task: /order check the shop and fix it");
  EXPECT_EQ(c.conversation_count(), before);
  EXPECT_FALSE(c.h.hub->store().get_chat_current("telegram:42"));

  // Made alike; the chat's is its current conversation and posts there, the web's posts nowhere.
  auto made_by = [&](const std::string& reply) {
    // Takes the id from "c_" up to the next space or period, so "Started c_x (ops)." gives "c_x".
    // It gives an empty string when there is no id.
    auto at = reply.find("c_");
    return at == std::string::npos ? std::string() : reply.substr(at, reply.find_first_of(" .", at) - at);
  };
  for (const char* text : {"/new ops", "/order  check the shop "}) {
    SCOPED_TRACE(text);
    const std::string w = made_by(web(text));
    const std::string t = made_by(chat(text));
    ASSERT_FALSE(w.empty());
    ASSERT_FALSE(t.empty());
    // The two conversations agree in kind, title, profile and stored messages. Only the chat's is
    // bound to "telegram:42" and becomes its current conversation.
    const auto wr = c.h.row(w), tr = c.h.row(t);
    EXPECT_EQ(wr.info.target.kind, tr.info.target.kind);
    EXPECT_EQ(wr.info.title, tr.info.title);
    EXPECT_EQ(wr.profile, tr.profile);
    EXPECT_EQ(c.messages(w), c.messages(t));
    EXPECT_FALSE(wr.chat);
    EXPECT_EQ(tr.chat, "telegram:42");
    EXPECT_EQ(c.h.hub->store().get_chat_current("telegram:42"), t);
  }
  // "/to" names the same conversation on both roads; only the chat is switched to it.
  EXPECT_EQ(web("/to " + host), host + " (host)");
  // The same target, but the web gets "id (title)" while the chat gets a sentence and its binding
  // is moved.
  EXPECT_EQ(chat("/to " + host), "Talking to " + host + " (host).");
  EXPECT_EQ(c.h.hub->store().get_chat_current("telegram:42"), host);
  EXPECT_EQ(c.h.row(host).chat, "telegram:42");
}

// One case: a label and a body run against a fresh ChatHub.
struct TrafficCase {
  const char* what;
  std::function<void(ChatHub&)> run;
};

TEST(Inbound, PairedTraffic) {
  const TrafficCase cases[] = {
      {"a group message without an allowed mention",
       [](ChatHub& c) {
         c.account("42");
         // A paired sender in a group who does not mention the bot is ignored, audited as
         // group.ignored with empty data, and makes no conversation.
         EXPECT_EQ(c.in(ChatHub::message("hello", "42", false)), quiet());
         EXPECT_EQ(c.data_of("group.ignored"), std::vector<std::string>{"telegram:42 telegram {}"});
         EXPECT_EQ(c.conversation_count(), 0u);
         auto mentioned = ChatHub::message("hello", "42", false);
         mentioned.allowed_mention = true;
         EXPECT_TRUE(std::holds_alternative<InboundOutcome::Delivered>(c.in(mentioned).v));
       }},
      {"the sender's limit answers once, then stays silent",
       [](ChatHub& c) {
         c.account("42");
         // Twenty messages get through. The 21st gets a single slow-down reply, the 22nd gets
         // silence, and both are audited as rate.limited.
         for (int i = 0; i < 20; ++i) ASSERT_TRUE(std::holds_alternative<InboundOutcome::Delivered>(c.say("hi").v));
         EXPECT_EQ(c.say("hi"), replies("Slow down, try again in 60 s."));
         EXPECT_EQ(c.say("hi"), quiet());
         EXPECT_EQ(c.data_of("rate.limited"),
                   std::vector<std::string>(2, "telegram:42 telegram {\"retry_secs\":60}"));
       }},
      {"the channel's limit is six times the sender's, unaudited",
       [](ChatHub& c) {
         // Seven people in one chat with the bot.
         auto from = [](int s) {
           auto m = ChatHub::message("hi", "p" + std::to_string(s));
           m.chat = "shared";
           return m;
         };
         for (int s = 0; s < 7; ++s) c.account("p" + std::to_string(s));
         // Six senders at 20 each make 120 messages to the shared chat. The seventh sender's first
         // message is then dropped without a reply or an audit entry.
         for (int s = 0; s < 6; ++s)
           for (int i = 0; i < 20; ++i) ASSERT_TRUE(std::holds_alternative<InboundOutcome::Delivered>(c.in(from(s)).v));
         EXPECT_EQ(c.in(from(6)), quiet());
         EXPECT_TRUE(c.data_of("rate.limited").empty());
       }},
      {"a first message makes a Claude Code conversation for the chat",
       [](ChatHub& c) {
         c.account("42");
         auto out = c.say("hello");
         auto* d = std::get_if<InboundOutcome::Delivered>(&out.v);
         ASSERT_TRUE(d);
         auto row = c.h.row(d->conversation);
         EXPECT_EQ(row.info.target.kind, qm::proto::TargetKind::claude);
         EXPECT_EQ(row.chat, "telegram:42");
         EXPECT_EQ(c.h.hub->store().get_chat_current("telegram:42"), d->conversation);
         // The typed text is stored with owner-typed trust.
         EXPECT_EQ(c.messages(d->conversation), std::vector<std::string>{"owner-typed hello"});
         // The next message goes to the same conversation; once closed, a new one starts.
         EXPECT_EQ(c.say("again"), delivered(d->conversation));
         // After the conversation is closed the chat's current conversation is no longer used, and
         // a new one is made.
         ASSERT_TRUE(c.h.conversations->close(testing::kOwner, d->conversation));
         auto next = c.say("after");
         ASSERT_TRUE(std::holds_alternative<InboundOutcome::Delivered>(next.v));
         EXPECT_NE(std::get<InboundOutcome::Delivered>(next.v).conversation, d->conversation);
       }},
      {"the quoted text, then the files, then the text; a failure stops the rest",
       [](ChatHub& c) {
         c.account("42");
         auto m = ChatHub::message("and this");
         m.reply_to = "the earlier answer";
         m.files = {{"notes.txt", "line one"}, {"voice.ogg", "spoken words"}};
         auto out = c.in(m);
         ASSERT_TRUE(std::holds_alternative<InboundOutcome::Delivered>(out.v));
         const std::string id = std::get<InboundOutcome::Delivered>(out.v).conversation;
         // The order is the quoted reply as forwarded, then each file as an attachment under its
         // name, then the typed text.
         EXPECT_EQ(c.messages(id), (std::vector<std::string>{"forwarded the earlier answer",
                                                             "attachment [notes.txt]\nline one",
                                                             "attachment [voice.ogg]\nspoken words",
                                                             "owner-typed and this"}));
         m.files = {{"big.txt", std::string(70000, 'b')}, {"small.txt", "never"}};
         // The 70000-byte file is over the limit. The quoted text had already been stored, so
         // there are 5 messages, and neither small.txt nor the typed text is stored.
         EXPECT_EQ(c.in(m), replies("the message is too long (64 KiB at most)"));
         EXPECT_EQ(c.messages(id).size(), 5u);
         // Only a file: its text and nothing else.
         auto only_file = ChatHub::message("  ");
         only_file.files = {{"a.txt", "x"}};
         // Text that is only blanks adds nothing, so the file alone is stored as the sixth
         // message.
         EXPECT_EQ(c.in(only_file), delivered(id));
         EXPECT_EQ(c.messages(id).back(), "attachment [a.txt]\nx");
         EXPECT_EQ(c.messages(id).size(), 6u);
       }},
      {"/order, /new and /to",
       [](ChatHub& c) {
         c.account("42");
         // A blank task is refused with the usage line.
         EXPECT_EQ(c.say("/order   "), replies("/order needs the task: /order check the shop and fix it"));
         auto started = c.say("/new ops");
         auto* r = std::get_if<InboundOutcome::Replies>(&started.v);
         ASSERT_TRUE(r);
         ASSERT_EQ(r->texts.size(), 1u);
         auto current = c.h.hub->store().get_chat_current("telegram:42");
         ASSERT_TRUE(current);
         EXPECT_EQ(r->texts[0], "Started " + *current + " (ops). Send your first message.");
         EXPECT_EQ(c.h.row(*current).chat, "telegram:42");
         // A "default" start has no parenthesized title in its reply.
         started = c.say("/new default");
         current = c.h.hub->store().get_chat_current("telegram:42");
         EXPECT_EQ(started, replies("Started " + *current + ". Send your first message."));

         auto order = c.say("/order  check the shop ");
         current = c.h.hub->store().get_chat_current("telegram:42");
         EXPECT_EQ(order, replies("Work order " + *current + " started. Its progress comes here."));
         auto row = c.h.row(*current);
         // A work order is a ploverd conversation titled with the trimmed task, and the task is
         // its first message.
         EXPECT_EQ(row.info.target.kind, qm::proto::TargetKind::ploverd);
         EXPECT_EQ(row.info.title, "check the shop");
         EXPECT_EQ(c.messages(*current), std::vector<std::string>{"owner-typed check the shop"});

         const std::string other = c.h.create(Object{{"title", "shop"}});
         EXPECT_EQ(c.say("/to " + other), replies("Talking to " + other + " (shop)."));
         EXPECT_EQ(c.h.hub->store().get_chat_current("telegram:42"), other);
         EXPECT_EQ(c.h.row(other).chat, "telegram:42");
         // An unknown id is refused with a pointer to /list.
         EXPECT_EQ(c.say("/to c_nothing"), replies("no open conversation c_nothing; /list shows them"));
       }},
      {"a forwarded /stop is text",
       [](ChatHub& c) {
         c.account("42");
         auto m = ChatHub::message("/stop");
         // A forwarded "/stop" is not taken as a command; it is stored as text with forwarded
         // trust.
         m.forwarded = true;
         auto out = c.in(m);
         ASSERT_TRUE(std::holds_alternative<InboundOutcome::Delivered>(out.v));
         EXPECT_EQ(c.messages(std::get<InboundOutcome::Delivered>(out.v).conversation),
                   std::vector<std::string>{"forwarded /stop"});
       }},
      {"an account without the chat scope creates and binds nothing",
       [](ChatHub& c) {
         c.account("42", {"read"});
         const std::string other = c.h.create(Object{{"title", "shop"}});
         // Every text and every command is refused with the same words, and the file-only message
         // below is refused as well.
         for (const char* text : {"hello", "/new", "/new ops", "/order fix it", "/to c_"})
           EXPECT_EQ(c.say(text), replies("this connection has no chat scope")) << text;
         auto with_file = ChatHub::message("");
         with_file.files = {{"a.txt", "x"}};
         EXPECT_EQ(c.in(with_file), replies("this connection has no chat scope"));
         // The only conversation is `other`. Nothing is bound, and /status still answers.
         EXPECT_EQ(c.conversation_count(), 1u);
         EXPECT_FALSE(c.h.hub->store().get_chat_current("telegram:42"));
         EXPECT_FALSE(c.h.row(other).chat);
         EXPECT_EQ(c.say("/status"), replies("Not in a conversation yet. 1 open, 0 waiting for you."));
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // A fresh hub for each case, so that limits, accounts and conversations do not carry over from
    // one case to the next.
    ChatHub c;
    tc.run(c);
  }
}

}  // namespace
}  // namespace qm::hub
