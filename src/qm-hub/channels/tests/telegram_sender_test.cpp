/*
 * Tests a Telegram sender, a ChatFrame built by telegram_chat, against the fake Bot API on a hub
 * whose monotonic clock moves only when the test calls advance. Events reach the sender either
 * straight through render or through the hub's emit_event and the sender's run loop, and its timed
 * work runs in passes. Each test then reads what reached the fake with call_lines or calls; a
 * later look returns only calls made after the previous one, so an empty result means nothing new
 * went out. Stalling a call in the fake and releasing it lets tests pin down what happens while a
 * request is in flight.
 */
#include "qm-hub/channels/telegram_sender.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "conversation_fixture.hpp"
#include "fake_telegram.hpp"
#include "qm-base/utf8.hpp"
#include "qm-hub/channels/chat_text.hpp"
#include "timing.hpp"

namespace qm::hub {
namespace {

using qm::proto::Object;
using qm::proto::Value;
using testing::FakeTelegram;
using testing::TelegramSeams;
using namespace std::chrono_literals;

// Checks done before each deadline test and sleeps 10 ms between tries, so a condition already
// true returns at once and false comes back only once kEventually has passed.
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + qm::testing::kEventually;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The terminal application answering each pane read with the text it holds now, or refusing.
class PaneDesk final : public DeskControl {
 public:
  // Only a TabRead of exactly 40 lines is answered; any other command fails without being counted.
  // A counted read still fails while no text is shown, so reads() includes refused reads.
  qm::base::Result<qm::proto::Response> request(const qm::proto::ControlCommand& command) override {
    std::lock_guard lock(mu_);
    const auto* read = std::get_if<qm::proto::control::TabRead>(&command);
    if (!read || read->lines != 40u) return qm::base::fail("not a read of 40 lines");
    ++reads_;
    if (!text_) return qm::base::fail("quellmark is not running");
    qm::proto::Response r;
    r.ok = true;
    r.data = Value(Object{{"text", *text_}});
    return r;
  }
  void show(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
  }
  int reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  mutable std::mutex mu_;
  // Starts as an empty string, so reads succeed with no text until show() changes it;
  // show(std::nullopt) makes every later read fail.
  std::optional<std::string> text_ = "";
  int reads_ = 0;
};

// A hub with a Telegram sender on the fake, a conversation owned by the chat 42 and the clock in
// the test's hand.
struct SenderHub {
  FakeTelegram tg;
  std::shared_ptr<TelegramSeams> seams = std::make_shared<TelegramSeams>();
  std::shared_ptr<PaneDesk> desk = std::make_shared<PaneDesk>();
  // The fixture hook puts this PaneDesk in as the hub's desk, so the sender and the hub's pane
  // reads share one object.
  testing::OpsHub h{{}, [this](testing::HubFixture& f) {
                      f.desk = desk;
                      f.launcher = std::make_shared<testing::ScriptedLauncher>();
                    }};
  std::shared_ptr<TailViews> views = std::make_shared<TailViews>();
  // Built from h, desk and views, so it must stay declared after them: members are initialised in
  // declaration order.
  ChatFrame sender{h.hub, telegram_chat(tg.api(seams), desk, views)};
  // Also needs h already built, and the chat id 42 is what most expected calls are addressed to.
  std::string conversation = chat_conversation("telegram:42");

  // Creates a conversation through conversation.new as the owner, then records its inbound chat;
  // the check expects a result that is present and true.
  std::string chat_conversation(const std::string& chat) {
    auto v = h.ok(testing::kOwner, "conversation.new", Object{});
    const std::string id = v.find("id")->as_string();
    auto row = h.hub->store().update_conversation_on_inbound(id, chat);
    EXPECT_TRUE(row && *row);
    return id;
  }
  SteadyTime now() const { return h.hub->monotonic_now(); }
  // Passes take now() from this counter, so every wait a test checks depends only on these calls,
  // never on wall time.
  void advance(std::chrono::milliseconds by) { h.f.mono_ns->fetch_add(std::chrono::nanoseconds(by).count()); }
  void render(std::string_view kind, Value data, std::optional<std::string> on = std::nullopt) {
    // Without on, the event belongs to this hub's own Telegram conversation.
    sender.render(kind, on ? on : std::optional<std::string>(conversation), data);
  }
  void delta(const std::string& id, const std::string& text) { render("message.delta", Object{{"id", id}, {"text", text}}); }
  void out(const std::string& id, const std::string& text, const std::string& role = "claude") {
    render("message.out", Object{{"id", id}, {"role", role}, {"text", text}});
  }
  void passes() { sender.run_passes(now()); }
};

// Builds the line call_lines is compared against: the method, a space, then the JSON body. With
// html the text goes through render_telegram_html and parse_mode is set to HTML; otherwise the
// text is sent unchanged.
std::string body_of(std::string_view method, int64_t chat, std::optional<int64_t> message, const std::string& text,
                    bool html) {
  Object body{{"chat_id", chat}};
  if (message) body.insert_or_assign("message_id", *message);
  body.insert_or_assign("text", html ? render_telegram_html(text) : text);
  body.insert_or_assign("disable_web_page_preview", true);
  if (html) body.insert_or_assign("parse_mode", "HTML");
  return std::string(method) + " " + qm::proto::to_json(Value(std::move(body)));
}
std::string send(int64_t chat, const std::string& text, bool html = false) {
  return body_of("sendMessage", chat, std::nullopt, text, html);
}
std::string edit(int64_t chat, int64_t message, const std::string& text, bool html = false) {
  return body_of("editMessageText", chat, message, text, html);
}

// Texts of the sendMessage and editMessageText calls.
std::vector<std::string> texts(const std::vector<Value>& calls) {
  // Calls whose body has no string text, such as sendChatAction, are skipped.
  std::vector<std::string> out;
  for (const auto& c : calls) {
    const auto* text = c.find("body")->find("text");
    if (text && text->is_string()) out.push_back(text->as_string());
  }
  return out;
}

TEST(TelegramSender, ThreePiecesMakeOneMessageOneEditAndTheFinalForm) {
  SenderHub s;
  s.delta("m1", "Hello");
  s.passes();
  EXPECT_EQ(s.tg.call_lines(), std::vector<std::string>{send(42, "Hello")});
  s.advance(200ms);
  s.delta("m1", ", **own");
  s.passes();
  s.advance(200ms);
  s.delta("m1", "er**");
  s.passes();
  // Now 999 ms after the send with two new pieces held: still no edit.
  s.advance(599ms);
  s.passes();
  EXPECT_TRUE(s.tg.call_lines().empty()) << "edited within a second of the send";
  s.advance(1ms);
  // At 1000 ms the edit goes out, carrying all the text joined so far.
  s.passes();
  // A second pass with no new text adds no call.
  s.passes();
  EXPECT_EQ(s.tg.call_lines(), std::vector<std::string>{edit(42, 1, "Hello, **owner**")});
  // The final form goes out at once, without a pass, as an HTML edit of message 1, and removes the
  // stream.
  s.out("m1", "Hello, **owner**");
  EXPECT_EQ(s.tg.call_lines(), std::vector<std::string>{edit(42, 1, "Hello, **owner**", true)});
  EXPECT_TRUE(s.sender.streams().empty());
  s.advance(5s);
  // With no stream left, five seconds later nothing is edited.
  s.passes();
  EXPECT_TRUE(s.tg.call_lines().empty());
}

TEST(TelegramSender, LongStreamsAreCutAndLongAnswersSplitOrFiled) {
  SenderHub s;
  const std::string long_text = [] {
    std::string t;
    while (t.size() < 5000) t += "word ";
    return t.substr(0, 5000);
  }();
  s.delta("m1", long_text);
  s.passes();
  auto calls = s.tg.calls();
  ASSERT_EQ(texts(calls).size(), 1u);
  // A stream longer than kStreamShownChars shows only its first kStreamShownChars characters
  // followed by an ellipsis.
  EXPECT_EQ(texts(calls)[0], long_text.substr(0, kStreamShownChars) + "\u2026");

  // The whole answer of up to 12,000 characters: parts of at most 4096, the first replacing the stream.
  std::string answer;
  for (int line = 0; answer.size() < 12000; ++line) answer += "line " + std::to_string(line) + " of the answer\n";
  answer.resize(12000);
  // The first part edits message 1, the streamed one; every later part is a new sendMessage, each
  // at most kChatPartChars characters long.
  s.out("m1", answer);
  calls = s.tg.calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(FakeTelegram::method(calls[0]), "editMessageText");
  EXPECT_EQ(calls[0].find("body")->find("message_id")->as_u64(), 1u);
  std::string joined;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (i > 0) {
      EXPECT_EQ(FakeTelegram::method(calls[i]), "sendMessage");
    }
    const auto& body = *calls[i].find("body");
    EXPECT_EQ(body.find("parse_mode")->as_string(), "HTML");
    EXPECT_LE(qm::base::char_count(body.find("text")->as_string()), kChatPartChars);
    joined += body.find("text")->as_string();
  }
  // Spaces and newlines are dropped before comparing, since text at the cuts between parts may
  // differ in whitespace.
  const auto squeezed = [](std::string t) {
    std::erase_if(t, [](char c) { return c == ' ' || c == '\n'; });
    return t;
  };
  EXPECT_EQ(squeezed(joined), squeezed(answer));

  // One more character: a preview and the file.
  const std::string whole = answer + "!";
  // At 12,001 characters nothing is split: a plain preview of the first 3000 characters and the
  // whole text as a file are sent.
  s.out("m2", whole);
  calls = s.tg.calls();
  ASSERT_EQ(calls.size(), 2u);
  // calls() already took these two, so call_lines finds nothing left.
  EXPECT_EQ(s.tg.call_lines().size(), 0u);
  const auto& preview = *calls[0].find("body");
  EXPECT_EQ(FakeTelegram::method(calls[0]), "sendMessage");
  EXPECT_EQ(preview.find("text")->as_string(), whole.substr(0, 3000) + "\n\n[the full answer is in the file]");
  EXPECT_EQ(preview.find("parse_mode"), nullptr);
  ASSERT_EQ(FakeTelegram::method(calls[1]), "sendDocument");
  const auto& form = *calls[1].find("body");
  EXPECT_TRUE(form.find("wellFormed")->as_bool()) << qm::proto::to_json(form);
  const std::string boundary = form.find("boundary")->as_string();
  // The multipart boundary is the prefix qmhub plus twelve more characters, 17 in all.
  EXPECT_EQ(boundary.size(), 17u);
  EXPECT_TRUE(boundary.starts_with("qmhub"));
  const std::string raw = calls[1].find("raw")->as_string();
  // The form holds exactly two fields, chat_id and document, with answer.txt as the file name and
  // the answer unchanged inside.
  EXPECT_EQ(raw, "--" + boundary + "\r\nContent-Disposition: form-data; name=\"chat_id\"\r\n\r\n42\r\n--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"document\"; filename=\"answer.txt\"\r\n"
                     "Content-Type: text/plain\r\n\r\n" +
                     whole + "\r\n--" + boundary + "--\r\n");
}

TEST(TelegramSender, OnlyAnswersOfTelegramConversationsAreSent) {
  SenderHub s;
  const std::string web = s.h.ok(testing::kOwner, "conversation.new", Object{}).find("id")->as_string();
  const std::string slack = s.chat_conversation("slack:C123");
  // A chat id that is not a whole number makes the conversation no Telegram conversation, just as
  // web and Slack conversations are not.
  const std::string odd = s.chat_conversation("telegram:42x");
  // Only the claude role is sent: tool output and the owner's own words are not.
  s.out("a", "tool output", "tool");
  s.out("b", "the owner's words", "user");
  for (const auto& other : {web, slack, odd}) {
    s.render("message.out", Object{{"id", "c"}, {"role", "claude"}, {"text", "hi"}}, other);
    s.render("message.delta", Object{{"id", "d"}, {"text", "hi"}}, other);
    s.render("conversation.updated", Object{{"state", "working"}}, other);
  }
  // Dropped without a call: an event with no conversation, a delta whose id is not a string, and
  // an inbound message.
  s.sender.render("message.out", std::nullopt, Object{{"id", "e"}, {"text", "no conversation"}});
  s.render("message.delta", Object{{"id", 7}, {"text", "id not a string"}});
  s.render("message.in", Object{{"id", "f"}, {"text", "in"}});
  s.advance(10s);
  // Ten seconds of passes still send nothing, so none of these left a stream or typing entry
  // behind.
  s.passes();
  EXPECT_EQ(s.tg.call_lines(), std::vector<std::string>{});
  EXPECT_TRUE(s.sender.streams().empty());
  EXPECT_TRUE(s.sender.typing().empty());
  EXPECT_EQ(telegram_conversation_chat(*s.h.hub, s.conversation), 42);
  EXPECT_EQ(telegram_conversation_chat(*s.h.hub, "conv_missing"), std::nullopt);
}

TEST(TelegramSender, TypingAtOnceThenEveryFourSecondsUntilAnotherState) {
  SenderHub s;
  const std::string typing = R"(sendChatAction {"chat_id":42,"action":"typing"})";
  s.render("conversation.updated", Object{{"state", "working"}});
  // Typing is sent in the first pass after the working state arrives.
  s.passes();
  EXPECT_EQ(s.tg.call_lines(), std::vector<std::string>{typing});
  s.advance(2s);
  s.render("conversation.updated", Object{{"state", "working"}});  // already typing: unchanged
  s.passes();
  s.advance(1999ms);
  // At 3999 ms after the first typing, nothing yet: the repeat is timed from the last
  // sendChatAction, and the second working event at 2 s did not move that time.
  s.passes();
  EXPECT_TRUE(s.tg.call_lines().empty());
  s.advance(1ms);
  // At exactly 4 s the typing action is sent again.
  s.passes();
  EXPECT_EQ(s.tg.call_lines(), std::vector<std::string>{typing});
  // Any other state ends typing: ten more seconds bring no call.
  s.render("conversation.updated", Object{{"state", "idle"}});
  s.advance(10s);
  s.passes();
  EXPECT_TRUE(s.tg.call_lines().empty());
}

TEST(TelegramSender, LiveViewsRefreshOnChangeKeepTheirTextOnFailureAndEnd) {
  SenderHub s;
  const auto shown = telegram_send_message(s.tg.api(s.seams), 42, "```\nold\n```", true, std::nullopt);
  ASSERT_TRUE(shown);
  (void)s.tg.calls();
  const SteadyTime start = s.now();
  // The view's last refresh is set to start, so its first read falls due 5 s later.
  s.views->add(TailView{"```\nold\n```", start + kTailViewLife, start, 42, *shown, 3});
  const auto view_text = [&] { return s.views->list().at(0).text; };

  s.desk->show("one\ntwo  \n\n");
  s.advance(4999ms);
  // At 4999 ms the desk has not been read yet.
  s.passes();
  EXPECT_EQ(s.desk->reads(), 0);
  s.advance(1ms);
  s.passes();
  EXPECT_EQ(s.desk->reads(), 1);
  // Trailing spaces and blank lines are trimmed before the pane text is fenced as code and edited
  // in as HTML.
  EXPECT_EQ(s.tg.call_lines(), std::vector<std::string>{edit(42, *shown, "```\none\ntwo\n```", true)});
  EXPECT_EQ(view_text(), "```\none\ntwo\n```");

  s.advance(5s);  // the same text: read, not edited
  s.passes();
  EXPECT_EQ(s.desk->reads(), 2);
  EXPECT_TRUE(s.tg.call_lines().empty());

  s.desk->show(std::nullopt);  // unreadable: left as it was
  s.advance(5s);
  s.passes();
  EXPECT_EQ(s.desk->reads(), 3);
  EXPECT_TRUE(s.tg.call_lines().empty());
  EXPECT_EQ(view_text(), "```\none\ntwo\n```");

  s.desk->show(std::string(5000, 'x'));
  s.advance(5s);
  s.passes();
  // 5000 characters are cut to kPaneViewChars - 1 of them plus an ellipsis; the edit of that text
  // is the pass's one call.
  EXPECT_EQ(view_text(), "```\n" + std::string(kPaneViewChars - 1, 'x') + "\u2026\n```");
  EXPECT_EQ(s.tg.calls().size(), 1u);

  // 20 s have passed since start (5 s + 5 s + 5 s + 5 s), so this pass runs 1 ms before the view
  // expires and reads once more, its fifth read.
  s.advance(kTailViewLife - 20s - 1ms);  // 1 ms before the end: still there
  s.passes();
  EXPECT_EQ(s.views->list().size(), 1u);
  s.advance(1ms);
  // At expiry the view is removed without another read, so the count stays at 5.
  s.passes();
  EXPECT_TRUE(s.views->list().empty());
  EXPECT_EQ(s.desk->reads(), 5);
}

TEST(TelegramSender, ARegistrationDoesNotWaitForAStalledEdit) {
  SenderHub s;
  const SteadyTime start = s.now();
  // Its last refresh is one kTailViewEvery before start, so the pass at start reads the desk and
  // edits at once.
  s.views->add(TailView{"", start + kTailViewLife, start - kTailViewEvery, 42, 1, 3});
  s.desk->show("busy");
  s.tg.command("fail editMessageText stall");
  std::atomic<bool> pass_done{false};
  std::thread pass([&] {
    // channel_pass runs on its own thread because the stalled edit blocks it until release.
    s.sender.channel_pass(start);
    pass_done = true;
  });
  // The edit has reached Telegram and hangs there.
  const auto give_up = std::chrono::steady_clock::now() + qm::testing::kEventually;
  std::vector<std::string> seen;
  while (seen.empty() && std::chrono::steady_clock::now() < give_up) {
    seen = s.tg.call_lines();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(seen.size(), 1u);
  // Adding a view has to return while the edit still hangs; both views are then listed.
  s.views->add(TailView{"", start + kTailViewLife, start, 42, 2, 4});
  EXPECT_FALSE(pass_done.load()) << "the registration waited for the edit";
  EXPECT_EQ(s.views->list().size(), 2u);
  s.tg.command("release");
  pass.join();
  // The text is written back whatever the edit's outcome.
  EXPECT_EQ(s.views->list().at(0).text, "```\nbusy\n```");
}

TEST(TelegramSender, TheLoopDropsEventsWhileCutButKeepsItsPassesGoing) {
  SenderHub s;
  const std::string typing = R"(sendChatAction {"chat_id":42,"action":"typing"})";
  s.delta("m1", "before the cut");
  s.render("conversation.updated", Object{{"state", "working"}});
  // While remote access is cut, new events are dropped, but the stream and typing already recorded
  // before the cut stay in the sender.
  s.h.hub->cut_remote_access([] {});
  std::jthread loop([&](const std::stop_token& stop) { s.sender.run(stop); });
  std::vector<std::string> seen;
  // Collects call lines until the wanted one shows up, then removes it and everything before it,
  // so each wait matches only calls that came later.
  const auto wait_for = [&](const std::string& line) {
    const auto give_up = std::chrono::steady_clock::now() + qm::testing::kEventually;
    while (std::chrono::steady_clock::now() < give_up) {
      for (auto& l : s.tg.call_lines()) seen.push_back(std::move(l));
      if (auto it = std::find(seen.begin(), seen.end(), line); it != seen.end()) {
        seen.erase(seen.begin(), it + 1);
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  // The passes run while cut: the stream still in the map is flushed, typing goes on.
  EXPECT_TRUE(wait_for(send(42, "before the cut")));
  EXPECT_TRUE(wait_for(typing));
  s.h.hub->emit_event(s.conversation, "message.out", Object{{"id", "x"}, {"role", "claude"}, {"text", "dropped"}}, false);
  // Two typing passes later the loop has taken the event: a cycle takes what is queued before its passes.
  for (int i = 0; i < 2; ++i) {
    s.advance(4s);
    EXPECT_TRUE(wait_for(typing));
  }
  // Once access is restored, events are rendered again: "shown" arrives as an HTML sendMessage,
  // with no stream before it.
  s.h.hub->restore_remote_access();
  s.h.hub->emit_event(s.conversation, "message.out", Object{{"id", "y"}, {"role", "claude"}, {"text", "shown"}}, false);
  EXPECT_TRUE(wait_for(send(42, "shown", true)));
  loop.request_stop();
  loop.join();
  for (auto& l : s.tg.call_lines()) seen.push_back(std::move(l));
  // None of the calls, from any point, carried the event emitted during the cut.
  for (const auto& l : seen) EXPECT_EQ(l.find("dropped"), std::string::npos) << l;
}

TEST(TelegramSender, EventsQueuedDuringACallAreAllRenderedBeforeTheNextPasses) {
  SenderHub s;
  // The first sendMessage hangs in the fake until release.
  s.tg.command("fail sendMessage stall");
  std::jthread loop([&](const std::stop_token& stop) { s.sender.run(stop); });
  const auto sends = [&](const std::vector<Value>& calls) {
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (FakeTelegram::method(c) == "sendMessage") out.push_back(c.find("body")->find("text")->as_string());
    return out;
  };
  // Once subscribed, the loop sends the first stream and hangs in the call.
  std::vector<std::string> first;
  // The delta is emitted again until a send is seen, because events emitted before the loop has
  // subscribed never reach it.
  ASSERT_TRUE(eventually([&] {
    s.h.hub->emit_event(s.conversation, "message.delta", Object{{"id", "a"}, {"text", "a"}}, false);
    std::this_thread::sleep_for(50ms);
    first = sends(s.tg.calls());
    return !first.empty();
  }));
  // Emitted while the loop is stuck in the stalled call, so all three are waiting for it when the
  // call returns.
  for (const std::string piece : {"b1", "b2", "b3"})
    s.h.hub->emit_event(s.conversation, "message.delta", Object{{"id", "b"}, {"text", piece}}, false);
  s.tg.command("release");
  std::vector<std::string> later;
  ASSERT_TRUE(eventually([&] {
    for (auto& t : sends(s.tg.calls())) later.push_back(std::move(t));
    return std::any_of(later.begin(), later.end(), [](const std::string& t) { return t.starts_with("b"); });
  }));
  loop.request_stop();
  loop.join();
  // The first send of stream "b" holds all three pieces, so every queued event was rendered before
  // the next pass sent anything.
  EXPECT_EQ(*std::find_if(later.begin(), later.end(), [](const std::string& t) { return t.starts_with("b"); }),
            "b1b2b3");
}

TEST(TelegramSender, WhatArrivesDuringAStalledEditGoesBeforeThePassesNextEdit) {
  struct Case {
    std::string name;
    std::string kind;
    bool of_conversation;
    Value data;
    std::string first_after;  // the call that must follow the stalled edit
    bool b_edited_later;      // whether the stream "b" still gets its plain edit
  };
  const std::vector<Case> cases = {
      {"the final form of the stream the pass edits next", "message.out", true,
       Object{{"id", "b"}, {"role", "claude"}, {"text", "**done**"}}, edit(42, 2, "**done**", true), false},
      {"a question", "approval.asked", false, Object{{"id", "ap_1"}, {"tier", 1}, {"summary", "ls"}},
       "sendMessage " + qm::proto::to_json(Value(Object{{"chat_id", 42},
                                                         {"text", "Approve this?\n\nls"},
                                                         {"disable_web_page_preview", true},
                                                         {"reply_markup", approval_keyboard("ap_1")}})),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SenderHub s;
    ASSERT_TRUE(s.h.hub->store().upsert_chat_account(
        StoredChatAccount{"telegram", "42", "Owner", {"chat", "approve"}, 1, std::nullopt}));
    // Two streamed messages shown a second ago (1 and 2), both with new pieces: the loop's first
    // pass edits "a", then "b".
    s.delta("a", "A");
    s.delta("b", "B");
    s.passes();
    ASSERT_EQ(s.tg.call_lines().size(), 2u);
    // A second after both sends, each stream has a new piece and is due for an edit.
    s.advance(1s);
    s.delta("a", "+");
    s.delta("b", "+");
    s.tg.command("fail editMessageText stall");
    std::jthread loop([&](const std::stop_token& stop) { s.sender.run(stop); });
    std::vector<std::string> seen;
    ASSERT_TRUE(eventually([&] {
      for (auto& l : s.tg.call_lines()) seen.push_back(std::move(l));
      return !seen.empty();
    }));
    // The stalled call is the edit of "a"; the pass cannot reach "b" until it returns.
    ASSERT_EQ(seen, std::vector<std::string>{edit(42, 1, "A+")});
    // The loop subscribed before its pass began, so the event waits in its subscription.
    s.h.hub->emit_event(c.of_conversation ? std::optional<std::string>(s.conversation) : std::nullopt, c.kind, c.data,
                        false);
    s.tg.command("release");
    const std::string b_edit = edit(42, 2, "B+");
    // The final form ends stream "b", so two lines are enough in that case; a question needs
    // three, because "b" is still edited after it.
    ASSERT_TRUE(eventually([&] {
      for (auto& l : s.tg.call_lines()) seen.push_back(std::move(l));
      return seen.size() >= 3 || (seen.size() >= 2 && !c.b_edited_later);
    }));
    // The loop ends after the pass it is in: a plain edit of "b" in that pass shows here.
    loop.request_stop();
    loop.join();
    for (auto& l : s.tg.call_lines()) seen.push_back(std::move(l));
    // Whatever arrived during the stall is sent right after the stalled edit, before the pass goes
    // on to "b".
    EXPECT_EQ(seen.at(1), c.first_after);
    // Once its final form is out, stream "b" gets no plain edit; after a question it gets exactly
    // one.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), b_edit), c.b_edited_later ? 1 : 0);
  }
}

}  // namespace
}  // namespace qm::hub
