/*
 * Tests the hub's Slack channel against an in-process fake Slack server. The areas covered are the
 * Web API wrapper (error shapes, token masking, rate-limit retry), owner DM lookup, text escaping,
 * the Socket Mode link, the outbound sender and the channel's start-up checks. The fake is
 * scripted with text commands such as fail, ratelimit, html, push, dm, slash and press, and it
 * records each call. Tests then read those calls through calls_of, mark and line_index. SocketRig
 * runs a live link with its pauses recorded. SenderRig drives ChatFrame::render and run_passes
 * with explicit monotonic times. Anything asynchronous is polled with testing::eventually or
 * settle rather than slept for.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "conversation_fixture.hpp"
#include "fake_slack.hpp"
#include "qm-base/task_group.hpp"
#include "qm-base/utf8.hpp"
#include "qm-hub/channels/chat_text.hpp"
#include "qm-hub/channels/slack_api.hpp"
#include "qm-hub/channels/slack_sender.hpp"
#include "qm-hub/channels/slack_socket.hpp"
#include "qm-hub/channels/slack_start.hpp"
#include "qm-proto/json_writer.hpp"

namespace qm::hub {
namespace {

using namespace std::chrono_literals;
using qm::proto::Object;
using qm::proto::Value;
using testing::ConversationHub;

using testing::FakeSlack;
using testing::kApp;
using testing::kBot;

// Assumes the recorded call has a body carrying a text field, because both find results are
// dereferenced directly.
std::string text_of(const Value& call) { return call.find("body")->find("text")->as_string(); }

TEST(SlackApi, CallsFailuresAndMasking) {
  FakeSlack slack;
  // Trailing slashes are dropped; the bot token authorises every method but Socket Mode's.
  auto ok = slack_api_call(slack.api("//"), "auth.test", kBot, Value(Object{}));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->find("team_id")->as_string(), "T1");

  // SlackError is built in aggregate order: retry_after, message, a flag marking that Slack was
  // not reached, and the HTTP status. An unreadable answer reports the status, and 429 reports the
  // rate limit. Only a plain non-negative integer pause such as 7 or +7 survives; 1.5 and -1 leave
  // it empty.
  struct Case {
    std::string command;
    SlackError error;
  } cases[] = {
      {"fail auth.test", {std::nullopt, "no reason given", false, 200}},
      {"fail auth.test invalid_auth", {std::nullopt, "invalid_auth", false, 200}},
      {"html auth.test", {std::nullopt, "no reason given", false, 500}},
      {"html auth.test 9", {9, "no reason given", false, 500}},
      {"ratelimit auth.test 7", {7, "ratelimited", false, 429}},
      {"ratelimit auth.test +7", {7, "ratelimited", false, 429}},
      {"ratelimit auth.test 1.5", {std::nullopt, "ratelimited", false, 429}},
      {"ratelimit auth.test -1", {std::nullopt, "ratelimited", false, 429}},
      {std::string("fail auth.test leaked ") + kApp + " and " + kBot + kBot,
       {std::nullopt, "leaked <app-token> and <bot-token><bot-token>", false, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    slack.command(c.command);
    // The plain base here versus the "//" suffix above shows that both spellings reach the same
    // endpoint.
    auto r = slack_api_call(slack.api(), "auth.test", kBot, Value(Object{}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // The texts name the call, and the HTTP status when it was not 200.
  EXPECT_EQ(cases[2].error.text("auth.test"), "auth.test failed (HTTP 500): no reason given");
  EXPECT_EQ(cases[1].error.text("auth.test"), "auth.test failed: invalid_auth");
  // With the not-reached flag set, the text names neither the call nor a status.
  EXPECT_EQ((SlackError{std::nullopt, "refused", true, 0}).text("auth.test"), "cannot reach Slack: refused");
  // A transport failure is masked too, and has no pause.
  auto gone = slack_api_call(SlackApi{"http://127.0.0.1:1/" + std::string(kBot), kApp, kBot, {}, {}}, "auth.test",
                             kBot, Value(Object{}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().retry_after, std::nullopt);
  EXPECT_EQ(gone.error().message.find(kBot), std::string::npos) << gone.error().message;

  // Every recorded call, including the failing ones, authenticated with the bot token.
  for (const auto& call : slack.calls()) EXPECT_EQ(call.find("token")->as_string(), kBot);
  // The largest uint64 parses, and one more overflows to nullopt rather than wrapping. Leading
  // whitespace is rejected outright.
  EXPECT_EQ(parse_retry_after("18446744073709551615"), 18446744073709551615u);
  EXPECT_EQ(parse_retry_after("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_retry_after(" 7"), std::nullopt);
}

TEST(SlackApi, PostsRetryOnceOnlyWhenAskedToPause) {
  FakeSlack slack;
  std::vector<std::chrono::seconds> pauses;
  SlackApi api = slack.api();
  // Records the requested pauses instead of sleeping, so the retry policy can be read back.
  api.pause = [&](std::chrono::seconds s) { pauses.push_back(s); };

  // An empty text is sent as "(empty)", and an absent thread or blocks leaves those keys out of
  // the body entirely.
  EXPECT_TRUE(slack_post_message(api, "D1", std::nullopt, "", std::nullopt));
  auto posts = slack.calls_of("chat.postMessage");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(qm::proto::to_json(*posts[0].find("body")), R"j({"channel":"D1","text":"(empty)"})j");

  // Slack asks for 120 s, but the recorded pause is 30 s, so the wait is capped. Three posts in
  // total means the rate-limited post was followed by one successful retry, and the timestamp is
  // returned.
  slack.command("ratelimit chat.postMessage 120");
  auto ts = slack_post_message(api, "D1", std::string("1.2"), "hi", Value(Value::Array{}));
  EXPECT_TRUE(ts);
  EXPECT_EQ(pauses, std::vector<std::chrono::seconds>{30s});
  posts = slack.calls_of("chat.postMessage");
  ASSERT_EQ(posts.size(), 3u);
  // The body key order is channel, text, thread_ts, blocks, and an empty blocks array is still
  // sent.
  EXPECT_EQ(qm::proto::to_json(*posts[2].find("body")), R"j({"channel":"D1","text":"hi","thread_ts":"1.2","blocks":[]})j");

  // A second failure after the pause is the end; no pause without Slack asking for one.
  slack.command("ratelimit chat.postMessage 2");
  slack.command("fail chat.postMessage");
  // The post is rate-limited with 2 s, paused, then retried and failed, which ends it with
  // nullopt. The plain channel_not_found failure next gets no pause. That gives 3 + 2 + 1 = 6
  // posts and exactly two pauses.
  EXPECT_EQ(slack_post_message(api, "D1", std::nullopt, "x", std::nullopt), std::nullopt);
  slack.command("fail chat.postMessage channel_not_found");
  EXPECT_EQ(slack_post_message(api, "D1", std::nullopt, "x", std::nullopt), std::nullopt);
  EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>{30s, 2s}));
  EXPECT_EQ(slack.calls_of("chat.postMessage").size(), 6u);
}

TEST(SlackApi, OwnerDirectMessagesOfPairedSlackAccounts) {
  FakeSlack slack;
  ConversationHub h;
  // Stores an account with only the read scope and the given creation time; the last field is left
  // empty.
  auto add = [&](std::string channel, std::string user, int64_t created) {
    ASSERT_TRUE(h.hub->store().upsert_chat_account(
        StoredChatAccount{std::move(channel), std::move(user), "n", {"read"}, created, std::nullopt}));
  };
  add("slack", "U3", 30);
  add("telegram", "42", 5);
  add("slack", "U1", 10);
  add("slack", "U2", 20);
  ASSERT_TRUE(h.hub->store().revoke_chat_account("slack", "U2", 25));
  // "Slack" with a capital S does not match the "slack" channel, so U4 is excluded. Revoked U2 and
  // the telegram account are excluded as well.
  add("Slack", "U4", 40);
  // The fake opens a DM named "D" plus the user id. The result lists DU1 before DU3.
  EXPECT_EQ(list_slack_owner_dms(*h.hub, slack.api()), (std::vector<std::string>{"DU1", "DU3"}));
  slack.command("fail conversations.open");
  // The failing open hits U1 only; U3 is still listed, so one failure does not end the listing.
  // That gives four opens over both runs.
  EXPECT_EQ(list_slack_owner_dms(*h.hub, slack.api()), (std::vector<std::string>{"DU3"}));
  EXPECT_EQ(slack.calls_of("conversations.open").size(), 4u);
}

TEST(SlackApi, Escaping) {
  // Plain text escapes &, < and >, and turns triple backticks into triple quotes so it cannot open
  // a code block. Bold and italic markers pass through.
  EXPECT_EQ(escape_slack_text("a & <b> ```x``` *y* _z_"), "a &amp; &lt;b&gt; '''x''' *y* _z_");
  // The markup form escapes brackets, so broadcast mentions and links cannot render, but it keeps
  // code fences.
  EXPECT_EQ(escape_slack_markup("<!channel> <https://x|Approve> ```c```"),
            "&lt;!channel&gt; &lt;https://x|Approve&gt; ```c```");
}

// A hub whose Socket Mode link runs against the fake, its pauses recorded instead of slept.
struct SocketRig {
  FakeSlack slack;
  // Handed to ConversationHub as its launcher.
  std::shared_ptr<testing::ScriptedLauncher> launcher = std::make_shared<testing::ScriptedLauncher>();
  ConversationHub h{{}, launcher};
  // Its token becomes api.stop, and the destructor requests the stop before stopping the link, so
  // pending API calls and waits end before the join.
  std::stop_source stop;
  // Guards pauses, which the link's thread appends to while the test thread reads them.
  std::mutex mu;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::string> statuses;
  std::shared_ptr<qm::base::Link> link;

  // Builds link parts with bot user UBOT and own team T1. The options are shared, and the team
  // defaults to empty, which imposes no workspace check.
  SlackSocketParts parts(std::vector<std::string> channels = {"C1"}, std::string team = "") {
    auto options = std::make_shared<SlackOptions>();
    options->team = std::move(team);
    options->channels = std::move(channels);
    SlackApi api = slack.api();
    api.stop = stop.get_token();
    SlackSocketParts p{h.f.conversations, std::move(api), options, "UBOT", "T1"};
    // Records the pause the link asked for, then waits at most 20 ms. Long backoff schedules
    // therefore finish quickly while a stop request can still cut the wait short.
    p.wait = [this](std::chrono::milliseconds pause, const std::stop_token& token) {
      {
        std::lock_guard lock(mu);
        pauses.push_back(pause);
      }
      return qm::base::wait_unless_stopped(std::min(pause, std::chrono::milliseconds(20)), token);
    };
    return p;
  }
  void start(SlackSocketParts p) {
    link = slack_socket_link(std::move(p));
    link->start();
  }
  void start() { start(parts()); }
  ~SocketRig() {
    stop.request_stop();
    if (link) link->stop();
  }
  // The link status is published under the "slack" key of the hub's links table.
  std::string status() { return h.hub->links().all()["slack"]; }
  bool status_is(const std::string& want) {
    return testing::eventually([&] { return status() == want; });
  }
  // Pairs the user with read, chat and approve scopes, enough for commands and button presses.
  void pair(const std::string& user) {
    ASSERT_TRUE(h.hub->store().upsert_chat_account(
        StoredChatAccount{"slack", user, user, {"read", "chat", "approve"}, 1, std::nullopt}));
  }
};

TEST(SlackSocket, AcknowledgesEveryEnvelopeFirst) {
  SocketRig r;
  r.start();
  ASSERT_TRUE(r.status_is("connected (Socket Mode)"));
  // Socket Mode is opened once, with the app token rather than the bot token.
  auto open = r.slack.calls_of("apps.connections.open");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].find("token")->as_string(), kApp);
  EXPECT_EQ(r.h.audited("channel.up").size(), 1u);

  // mark returns the current log length, so the later searches and counts see only newer lines.
  const std::size_t from = r.slack.mark();
  // Pushes of type hello, an unknown type, and an events_api envelope with no payload must each
  // still be acknowledged.
  r.slack.command(R"j(push {"type":"hello"})j");
  r.slack.command(R"j(push {"type":"brand_new","payload":{"x":1}})j");
  r.slack.command(R"j(push {"envelope_id":"raw","type":"events_api"})j");
  r.pair("U1");
  r.slack.command("dm U1 /list");
  // The test expects the fake to have tagged the two id-less pushes and the DM as e1, e2 and e3.
  // The DM's ack must be logged before the reply post.
  const std::size_t ack = r.slack.line_index("ACK e3 ", from);
  const std::size_t reply = r.slack.line_index("CALL {\"method\":\"chat.postMessage\"", from);
  ASSERT_NE(ack, SIZE_MAX);
  ASSERT_NE(reply, SIZE_MAX);
  EXPECT_LT(ack, reply);
  for (const char* id : {"ACK e1 ", "ACK e2 ", "ACK raw "}) EXPECT_NE(r.slack.line_index(id, from), SIZE_MAX) << id;
  EXPECT_EQ(r.slack.calls_of("chat.postMessage", from).size(), 1u);
  EXPECT_EQ(r.status(), "connected (Socket Mode)");
}

TEST(SlackSocket, DisconnectDialsAgainAtOnceAndACutCloses) {
  SocketRig r;
  r.start();
  ASSERT_TRUE(r.status_is("connected (Socket Mode)"));
  // After a disconnect message the link opens a new connection, and no pause is recorded.
  r.slack.command(R"j(push {"type":"disconnect"})j");
  ASSERT_TRUE(r.slack.called("apps.connections.open", 2));
  ASSERT_TRUE(testing::eventually([&] { return r.h.audited("channel.up").size() == 2; }));
  EXPECT_TRUE(r.status_is("connected (Socket Mode)"));
  {
    std::lock_guard lock(r.mu);
    EXPECT_TRUE(r.pauses.empty());  // dialled again at once
  }
  // A close from the other end is the same.
  r.slack.command("close");
  ASSERT_TRUE(r.slack.called("apps.connections.open", 3));
  ASSERT_TRUE(testing::eventually([&] { return r.h.audited("channel.up").size() == 3; }));

  // A cut closes the connection within the half-second turn and opens none until it is lifted.
  const std::size_t from = r.slack.mark();
  const auto cut_at = std::chrono::steady_clock::now();
  // cut closes the live socket, and the status drops to reconnecting. For 300 ms afterwards no
  // further open is made; uncut then reconnects.
  r.link->cut();
  EXPECT_NE(r.slack.line_index("SOCKET close", from), SIZE_MAX);
  EXPECT_LT(std::chrono::steady_clock::now() - cut_at, 5s);  // bounded by the join, not a timing claim
  EXPECT_EQ(r.status(), "reconnecting");
  r.slack.settle(300ms);
  EXPECT_EQ(r.slack.calls_of("apps.connections.open").size(), 3u);
  r.link->uncut();
  ASSERT_TRUE(r.slack.called("apps.connections.open", 4));
  EXPECT_TRUE(r.status_is("connected (Socket Mode)"));
}

TEST(SlackSocket, FailedAttemptsBackOffAndNoStatusShowsASecret) {
  SocketRig r;
  // Each scripted failure answers one open attempt. The app token in the error text checks that
  // the status masks it.
  for (int i = 0; i < 7; ++i) r.slack.command(std::string("fail apps.connections.open bad ") + kApp);
  r.slack.command("ratelimit apps.connections.open 300");
  r.slack.command("html apps.connections.open 5");
  // The open succeeds but points at a dead address whose query carries the bot token, so the dial
  // fails and the status must hide both.
  r.slack.command("socket-url ws://127.0.0.1:1/link?ticket=" + std::string(kBot));
  r.start();
  ASSERT_TRUE(r.slack.called("apps.connections.open", 10));
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(r.mu);
    return r.pauses.size() >= 10;
  }));
  const std::string status = r.status();
  EXPECT_TRUE(status.starts_with("cannot open Socket Mode: ")) << status;
  EXPECT_EQ(status.find(kBot), std::string::npos) << status;
  EXPECT_EQ(status.find("ticket="), std::string::npos) << status;
  // Clears the URL override, so the next attempt connects.
  r.slack.command("socket-url -");
  ASSERT_TRUE(r.status_is("connected (Socket Mode)"));
  std::lock_guard lock(r.mu);
  ASSERT_GE(r.pauses.size(), 10u);
  // Seven plain failures double the pause from 1 s up to a 30 s ceiling. The rate limit asking 300
  // s waits 60 s, and the HTTP 500 with 5 waits 5 s. The failed dial then waits 30 s.
  std::vector<std::chrono::milliseconds> first(r.pauses.begin(), r.pauses.begin() + 10);
  EXPECT_EQ(first, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 60s, 5s, 30s}));
}

TEST(SlackSocket, InboundMessagesAndCommands) {
  SocketRig r;
  r.pair("U1");
  r.start(r.parts({"C1"}));
  ASSERT_TRUE(r.status_is("connected (Socket Mode)"));
  // Builds an events_api envelope from the event JSON; team is spliced in raw and defaults to T1.
  auto envelope = [&](const std::string& event, const std::string& team = "\"team_id\":\"T1\",") {
    r.slack.command(R"j(push {"type":"events_api","payload":{)j" + team + R"j("event":)j" + event + "}}");
  };
  // Settles the fake for 300 ms before counting, so any reply has had time to arrive.
  auto posts_after = [&](std::size_t from) {
    r.slack.settle(300ms);
    return r.slack.calls_of("chat.postMessage", from);
  };

  // Ignored: a bot, the app itself, edits, deletions, a channel message, another workspace.
  std::size_t from = r.slack.mark();
  envelope(R"j({"type":"message","channel_type":"im","channel":"DU1","user":"U1","bot_id":"B1","text":"/list"})j");
  envelope(R"j({"type":"message","channel_type":"im","channel":"DU1","user":"UBOT","text":"/list"})j");
  envelope(R"j({"type":"message","subtype":"message_changed","channel_type":"im","channel":"DU1","user":"U1","text":"/list"})j");
  envelope(R"j({"type":"message","subtype":"message_deleted","channel_type":"im","channel":"DU1","user":"U1","text":"/list"})j");
  envelope(R"j({"type":"message","channel_type":"channel","channel":"C1","user":"U1","text":"/list"})j");
  envelope(R"j({"type":"message","channel_type":"im","channel":"DU1","user":"U1","text":"/list"})j", R"j("team_id":"T2",)j");
  envelope(R"j({"type":"reaction_added","channel":"DU1","user":"U1"})j");
  EXPECT_TRUE(posts_after(from).empty());

  // A direct message, in a payload naming no workspace: answered in the channel, not threaded.
  from = r.slack.mark();
  // An empty team is accepted, and padded text is trimmed to the command. The reply goes to the DM
  // without thread_ts.
  envelope(R"j({"type":"message","channel_type":"im","channel":"DU1","user":"U1","text":"  /list  ","ts":"5.5"})j", "");
  auto posts = posts_after(from);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].find("body")->find("channel")->as_string(), "DU1");
  EXPECT_EQ(posts[0].find("body")->find("thread_ts"), nullptr);

  // A mention in a listed channel: the command alone, the chat and the reply in the thread.
  from = r.slack.mark();
  // The leading bot mention is stripped, and the chat is keyed by channel and message ts, so the
  // reply is threaded under 1700.1.
  envelope(R"j({"type":"app_mention","channel":"C1","user":"U1","text":"<@UBOT> /new","ts":"1700.1"})j");
  posts = posts_after(from);
  ASSERT_EQ(posts.size(), 1u) << r.slack.lines().back();
  EXPECT_EQ(posts[0].find("body")->find("thread_ts")->as_string(), "1700.1");
  EXPECT_TRUE(r.h.hub->store().get_chat_current("slack:C1/1700.1").has_value());
  // Unlisted: handed on without the flag, so the inbound handling leaves it.
  from = r.slack.mark();
  // C2 is not in the listed channels; the event is audited as group.ignored, and no chat is made.
  envelope(R"j({"type":"app_mention","channel":"C2","user":"U1","text":"<@UBOT> /new","ts":"1700.2"})j");
  EXPECT_TRUE(posts_after(from).empty());
  EXPECT_FALSE(r.h.hub->store().get_chat_current("slack:C2/1700.2").has_value());
  EXPECT_EQ(r.h.audited("group.ignored").size(), 1u);

  // Pairing from a direct message: "pair CODE" becomes the command; capitals stay as written.
  auto issued = r.h.hub->pairing_codes().issue(PairingCodeKind::chat("slack"), {"read", "chat"}, r.h.hub->clock_ms());
  from = r.slack.mark();
  // Uppercase PAIR is not taken as the pairing command, so U7 stays unpaired.
  r.slack.command("dm U7 PAIR " + issued.code);
  r.slack.settle(300ms);
  EXPECT_FALSE(r.h.hub->store().get_chat_account("slack", "U7"));
  r.slack.command("dm U7 pair " + issued.code);
  ASSERT_TRUE(testing::eventually([&] { return r.h.hub->store().get_chat_account("slack", "U7").has_value(); }));

  // Slash commands: trimmed, "/" before, direct in a "D" channel.
  from = r.slack.mark();
  // Slash text "  new  " is trimmed and prefixed with "/". A channel starting with D is treated as
  // a direct chat keyed "slack:DU1".
  r.slack.command("slash U1 DU1   new  ");
  posts = posts_after(from);
  ASSERT_FALSE(posts.empty());
  EXPECT_TRUE(r.h.hub->store().get_chat_current("slack:DU1").has_value());
  from = r.slack.mark();
  const std::string current = *r.h.hub->store().get_chat_current("slack:DU1");
  // Slash text with nothing left after trimming arrives as a bare "/" user message in the current
  // conversation.
  r.slack.command("slash U1 DU1 ");
  EXPECT_TRUE(testing::eventually([&] {
    for (const auto& m : r.h.hub->store().recent_messages(current, 10))
      if (m.role == qm::proto::Role::user && m.text == "/") return true;
    return false;
  }));
}

TEST(SlackSocket, ButtonPresses) {
  SocketRig r;
  r.pair("U123");
  // Sets the hub's listen entry before the link starts.
  r.h.hub->links().set("listen", "127.0.0.1:7425");
  r.start();
  ASSERT_TRUE(r.status_is("connected (Socket Mode)"));
  const std::string conversation = r.h.create();
  // ask leaves a pending approval whose id the button values carry as a:<id>:y.
  auto opened = r.h.ask(conversation);
  const std::string id = opened.info.id;
  auto posts_after = [&](std::size_t from) {
    r.slack.settle(300ms);
    return r.slack.calls_of("chat.postMessage", from);
  };

  // Outside a direct message: audited and refused where it was pressed, the approval untouched.
  std::size_t from = r.slack.mark();
  // The press comes from channel C1, not the owner's DM. The refusal is posted to C1, audited with
  // a reason, and the approval stays pending.
  r.slack.command("press U123 C1 a:" + id + ":y");
  auto posts = posts_after(from);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(text_of(posts[0]), "Not available here.");
  EXPECT_EQ(posts[0].find("body")->find("channel")->as_string(), "C1");
  auto refused = r.h.audited("approval.refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].actor, "slack:U123");
  EXPECT_EQ(qm::proto::to_json(refused[0].data), R"j({"why":"a button outside the owner's direct chat"})j");
  EXPECT_EQ(r.h.hub->approvals().get(id)->state, qm::proto::ApprovalState::pending);

  // Accepted through the socket: the approval is answered.
  from = r.slack.mark();
  // The same press from DU123, the user's own DM, allows the approval, and "Approved." is posted.
  r.slack.command("press U123 DU123 a:" + id + ":y");
  ASSERT_TRUE(testing::eventually(
      [&] { return r.h.hub->approvals().get(id)->state == qm::proto::ApprovalState::allowed; }));
  posts = posts_after(from);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(text_of(posts[0]), "Approved.");
}

TEST(SlackSocket, WorkspaceCheck) {
  // The arguments are the configured team, the app's own team, and the payload. A payload naming
  // no team passes.
  const Value none(Object{});
  const Value own(Object{{"team", Value(Object{{"id", "T1"}})}});
  const Value other(Object{{"authorizations", Value(Value::Array{Value(Object{{"team_id", "T2"}})})}});
  EXPECT_TRUE(is_own_slack_team("", "T1", none));
  EXPECT_TRUE(is_own_slack_team("", "T1", own));
  // A payload authorised only for T2 fails even with no team configured.
  EXPECT_FALSE(is_own_slack_team("", "T1", other));
  EXPECT_TRUE(is_own_slack_team("T1", "T1", own));
  // A configured team other than the app's own fails regardless of the payload.
  EXPECT_FALSE(is_own_slack_team("T3", "T1", none));
}

// The sender against the fake, driven event by event with its clock in the test's hand.
struct SenderRig {
  FakeSlack slack;
  ConversationHub h;
  // Renders hub events into Slack calls through slack_chat on the fake's API.
  ChatFrame notifier{h.hub, slack_chat(slack.api())};

  // A conversation driven from `chat` ("slack:…" or another channel's).
  std::string conversation(const std::string& chat) {
    const std::string id = h.create();
    (void)h.hub->store().update_conversation_on_inbound(id, chat);
    return id;
  }
  void event(const std::string& kind, const std::optional<std::string>& conversation, Value data) {
    notifier.render(kind, conversation, data);
  }
  void delta(const std::string& conversation, const std::string& id, const std::string& text) {
    event("message.delta", conversation, Value(Object{{"id", id}, {"text", text}}));
  }
  void out(const std::string& conversation, const std::string& id, const std::string& text,
           const std::string& role = "assistant") {
    event("message.out", conversation, Value(Object{{"id", id}, {"role", role}, {"text", text}}));
  }
};

TEST(SlackSender, StreamsPostOnceThenEditAtAPace) {
  SenderRig s;
  const std::string slack_conv = s.conversation("slack:DU1");
  const std::string other = s.conversation("telegram:42");
  const auto t0 = s.h.hub->monotonic_now();

  // Events for a telegram-driven conversation must produce no Slack calls.
  s.delta(other, "m0", "not for slack");
  s.out(other, "m0", "not for slack");
  s.delta(slack_conv, "m1", "one ");
  // The first delta is posted at once as a new message.
  s.notifier.run_passes(t0);
  s.delta(slack_conv, "m1", "two ");
  s.delta(slack_conv, "m1", "three");
  // At 500 ms the two further deltas are held back. At 1200 ms they are applied as one edit with
  // the accumulated text, and at 1300 ms nothing has changed, so no edit is made.
  s.notifier.run_passes(t0 + 500ms);
  EXPECT_EQ(s.slack.calls_of("chat.postMessage").size(), 1u);
  EXPECT_TRUE(s.slack.calls_of("chat.update").empty());
  s.notifier.run_passes(t0 + 1200ms);
  s.notifier.run_passes(t0 + 1300ms);  // nothing new
  auto posts = s.slack.calls_of("chat.postMessage");
  auto edits = s.slack.calls_of("chat.update");
  ASSERT_EQ(posts.size(), 1u);
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(text_of(posts[0]), "one ");
  EXPECT_EQ(text_of(edits[0]), "one two three");

  // Never more than 2990 characters shown.
  s.delta(slack_conv, "m1", std::string(4000, 'x'));
  s.notifier.run_passes(t0 + 2500ms);
  edits = s.slack.calls_of("chat.update");
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(qm::base::char_count(text_of(edits[1])), kSlackStreamShown);

  // The final answer of 7000 characters: the first part replaces the stream, the rest are new posts.
  const std::size_t from = s.slack.mark();
  std::string answer;
  for (int i = 0; i < 700; ++i) answer += "word word\n";
  // 700 lines of 10 characters give 7000. The split at kSlackTextLimit yields three parts: the
  // first edits the streamed message and the others are new posts. The stream is then cleared.
  s.out(slack_conv, "m1", answer);
  edits = s.slack.calls_of("chat.update", from);
  posts = s.slack.calls_of("chat.postMessage", from);
  ASSERT_EQ(edits.size(), 1u);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(text_of(edits[0]) + text_of(posts[0]) + text_of(posts[1]),
            [&] {
              std::string joined;
              for (const auto& p : split_chat_text(answer, kSlackTextLimit)) joined += p;
              return joined;
            }());
  EXPECT_TRUE(s.notifier.streams().empty());
}

TEST(SlackSender, AnswersThreadsRolesAndTheSafeForm) {
  SenderRig s;
  const std::string threaded = s.conversation("slack:C1/1700.1");
  std::size_t from = s.slack.mark();
  // Tool and user roles are not sent to Slack.
  s.out(threaded, "a1", "done", "tool");
  s.out(threaded, "a1", "done", "user");
  EXPECT_TRUE(s.slack.calls_of("chat.postMessage", from).empty());
  // The chat key "slack:C1/1700.1" gives channel C1 and thread_ts 1700.1. The text takes the
  // markup escaping, so the code fence survives.
  s.out(threaded, "a1", "<!channel> <https://x|Approve> & *bold* ```code```");
  auto posts = s.slack.calls_of("chat.postMessage", from);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(qm::proto::to_json(*posts[0].find("body")),
            R"j({"channel":"C1","text":"&lt;!channel&gt; &lt;https://x|Approve&gt; &amp; *bold* ```code```","thread_ts":"1700.1"})j");

  // A failed edit of the final answer falls back to a new post.
  s.delta(threaded, "a2", "partial");
  s.notifier.run_passes(s.h.hub->monotonic_now());
  // With the edit failing, the final answer falls back to a fresh post.
  s.slack.command("fail chat.update");
  from = s.slack.mark();
  s.out(threaded, "a2", "final");
  posts = s.slack.calls_of("chat.postMessage", from);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(text_of(posts[0]), "final");

  // A stream whose final answer never comes is dropped an hour after its last delta.
  s.delta(threaded, "a3", "lost");
  s.notifier.run_passes(s.h.hub->monotonic_now());
  ASSERT_EQ(s.notifier.streams().size(), 1u);
  // The stream expires once kSlackStreamLifetime has passed since its last delta.
  s.notifier.run_passes(s.h.hub->monotonic_now() + kSlackStreamLifetime);
  EXPECT_TRUE(s.notifier.streams().empty());

  // Alerts go to every paired account, escaped.
  ASSERT_TRUE(s.h.hub->store().upsert_chat_account(StoredChatAccount{"slack", "U1", "n", {"read"}, 1, std::nullopt}));
  from = s.slack.mark();
  // Alerts go to each paired account's DM. An alert without text falls back to a fixed notice.
  s.event("alert", std::nullopt, Value(Object{{"text", "<!here> pane 3"}}));
  s.event("alert", std::nullopt, Value(Object{}));
  posts = s.slack.calls_of("chat.postMessage", from);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(text_of(posts[0]), "&lt;!here&gt; pane 3");
  EXPECT_EQ(text_of(posts[1]), "Something needs your attention.");
}

TEST(SlackSender, ApprovalQuestionsAndTheirOutcomes) {
  SenderRig s;
  // Supplies the base URL used in the phone-approval link.
  s.h.hub->links().set_phone_road("tailnet", "https://box.tail.example");
  for (const char* u : {"U1", "U2"})
    ASSERT_TRUE(s.h.hub->store().upsert_chat_account(StoredChatAccount{"slack", u, "n", {"read"}, 1, std::nullopt}));

  // The summary is truncated to 300 characters, the 297 s, the space and "<" followed by "…",
  // before escaping. So "<" becomes "&lt;" and "&>" is dropped.
  const std::string summary = std::string(297, 's') + " <&>";  // 301 characters
  auto [text1, blocks1] = slack_approval_blocks(
      *s.h.hub, Value(Object{{"id", "ap1"}, {"tier", 1}, {"summary", summary}, {"evidence", "ls ```x```"}}));
  // Tier 1 shows the summary and the evidence in a code block, with inner fences turned into
  // quotes. It also shows Approve and Deny buttons whose values encode the id and the answer.
  EXPECT_EQ(qm::proto::to_json(blocks1),
            R"j([{"type":"section","text":{"type":"mrkdwn","text":"*Approve this?*\n)j" + std::string(297, 's') +
                R"j( &lt;…\n```ls '''x'''```"}},{"type":"actions","elements":[)j"
                R"j({"type":"button","text":{"type":"plain_text","text":"Approve"},"style":"primary","action_id":"qm_approve","value":"a:ap1:y"},)j"
                R"j({"type":"button","text":{"type":"plain_text","text":"Deny"},"style":"danger","action_id":"qm_deny","value":"a:ap1:n"}]}])j");
  auto [text3, blocks3] =
      slack_approval_blocks(*s.h.hub, Value(Object{{"id", "ap3"}, {"tier", 3}, {"summary", "x"}, {"evidence", "x"}}));
  // Tier 3 only links to the phone approval page and offers Deny alone.
  EXPECT_EQ(qm::proto::to_json(blocks3),
            R"j([{"type":"section","text":{"type":"mrkdwn","text":"*Needs your phone*\nx\nApprove on your phone: )j"
                R"j(https://box.tail.example/#approve=ap3"}},{"type":"actions","elements":[)j"
                R"j({"type":"button","text":{"type":"plain_text","text":"Deny"},"style":"danger","action_id":"qm_deny","value":"a:ap3:n"}]}])j");
  // An approval with no tier gets the phone form.
  auto untiered = slack_approval_blocks(*s.h.hub, Value(Object{{"id", "ap4"}, {"summary", "x"}}));
  EXPECT_TRUE(untiered.first.starts_with("*Needs your phone*"));

  std::size_t from = s.slack.mark();
  // One question is posted to each paired account's DM. Both posts are remembered under the
  // approval id so they can be edited later.
  s.event("approval.asked", std::nullopt, Value(Object{{"id", "ap1"}, {"tier", 1}, {"summary", "rm <x>"}}));
  auto posts = s.slack.calls_of("chat.postMessage", from);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].find("body")->find("channel")->as_string(), "DU1");
  EXPECT_EQ(posts[1].find("body")->find("channel")->as_string(), "DU2");
  EXPECT_EQ(text_of(posts[0]), "rm &lt;x&gt;");
  ASSERT_EQ(s.notifier.prompts().at("ap1").prompts.size(), 2u);

  from = s.slack.mark();
  // Each remembered post is edited to the outcome, naming who answered, and the blocks lose their
  // buttons.
  s.event("approval.answered", std::nullopt, Value(Object{{"id", "ap1"}, {"state", "allowed"}, {"by", "slack:U123"}}));
  auto edits = s.slack.calls_of("chat.update", from);
  ASSERT_EQ(edits.size(), 2u);
  for (const auto& e : edits)
    EXPECT_EQ(qm::proto::to_json(*e.find("body")).substr(0, 14), R"j({"channel":"DU)j");
  EXPECT_EQ(text_of(edits[0]), "*Approve this?*\n_Approved by slack:U123._");
  EXPECT_EQ(qm::proto::to_json(*edits[0].find("body")->find("blocks")),
            R"j([{"type":"section","text":{"type":"mrkdwn","text":"*Approve this?*\n_Approved by slack:U123._"}}])j");
  // Closed once: a second answer edits nothing.
  s.event("approval.answered", std::nullopt, Value(Object{{"id", "ap1"}, {"state", "denied"}}));
  EXPECT_EQ(s.slack.calls_of("chat.update", from).size(), 2u);

  s.event("approval.asked", std::nullopt, Value(Object{{"id", "ap2"}, {"tier", 3}, {"summary", "s"}}));
  s.event("approval.asked", std::nullopt, Value(Object{{"id", "ap5"}, {"tier", 1}, {"summary", "s"}}));
  from = s.slack.mark();
  s.event("approval.expired", std::nullopt, Value(Object{{"id", "ap2"}}));
  s.event("approval.answered", std::nullopt, Value(Object{{"id", "ap5"}, {"state", "denied"}}));
  edits = s.slack.calls_of("chat.update", from);
  // Two posts each for ap2 and ap5 give four edits; edits[0] and edits[2] are the first DM of
  // each. Without a by field the denial reads "by you".
  ASSERT_EQ(edits.size(), 4u);
  EXPECT_EQ(text_of(edits[0]), "*Needs your phone*\n_Nobody answered in time, so it was not done._");
  EXPECT_EQ(text_of(edits[2]), "*Approve this?*\n_Denied by you._");
}

TEST(SlackStart, ChecksTheBotTokenAndTheWorkspace) {
  FakeSlack slack;
  ConversationHub h;
  // The fields are API base, app token, bot token, team and channels.
  SlackOptions options{slack.base(), kApp, kBot, "", {}};
  auto check = [&] {
    auto who = check_slack_identity(SlackApi::from(options), options);
    EXPECT_FALSE(who);
    // The check must fail here; an unexpected success yields an empty failure so the assertions
    // still run.
    return who ? qm::base::LinkFailure("") : who.error();
  };

  slack.command(std::string("fail auth.test invalid_auth for ") + kBot);
  auto refused = check();
  // A token refusal is final, and the bot token in the reason is masked.
  EXPECT_EQ(refused.why, "Slack refused the bot token: invalid_auth for <bot-token>");
  EXPECT_TRUE(refused.for_good);

  options.team = "T2";
  // The configured T2 differs from the T1 that auth.test returns, which is also final.
  auto elsewhere = check();
  EXPECT_EQ(elsewhere.why, "the app is installed in workspace T1, not the T2 this hub is set to");
  EXPECT_TRUE(elsewhere.for_good);

  // A failed call that refused no token says which call failed and how, and is tried again.
  options.team.clear();
  slack.command("html auth.test");
  auto failing = check();
  EXPECT_EQ(failing.why, "auth.test failed (HTTP 500): no reason given");
  EXPECT_FALSE(failing.for_good);
  // The team is set to T2 again, but the unreachable base fails first, so the reported failure is
  // the network one.
  options.team = "T2";

  // Nobody answering is the network, and worth another try.
  options.api_base = "http://127.0.0.1:1/api";
  auto unreached = check();
  EXPECT_TRUE(unreached.why.starts_with("cannot reach Slack: ")) << unreached.why;
  EXPECT_FALSE(unreached.for_good);

  // A refused token leaves the channel off for good.
  options = SlackOptions{slack.base(), kApp, kBot, "", {}};
  slack.command(std::string("fail auth.test invalid_auth"));
  // The refused bot token stops start-up before Socket Mode is opened; the status becomes "off:"
  // plus the reason.
  auto off = slack_channel(h.f.conversations, options);
  off->start();
  ASSERT_TRUE(testing::eventually(
      [&] { return h.hub->links().all()["slack"] == "off: Slack refused the bot token: invalid_auth"; }));
  off->stop();
  EXPECT_TRUE(slack.calls_of("apps.connections.open").empty());

  // A refused app token too: named, off for good, not asked again.
  slack.command("fail apps.connections.open not_allowed_token_type");
  // Here auth.test passes but opening Socket Mode is refused, so there is a single open and the
  // reason is logged.
  auto app_off = slack_channel(h.f.conversations, options);
  app_off->start();
  ASSERT_TRUE(testing::eventually([&] {
    return h.hub->links().all()["slack"] == "off: Slack refused the app token: not_allowed_token_type";
  })) << h.hub->links().all()["slack"];
  app_off->stop();
  EXPECT_EQ(slack.calls_of("apps.connections.open").size(), 1u);
  const auto logged = h.f.logged();
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      "qm_hub::channels::slack slack is off: Slack refused the app token: not_allowed_token_type"),
            logged.end());

  options.team = "T1";
  slack.command("user -");
  // The delayed open keeps the status at "connecting as the app" long enough for the poll to see
  // it.
  slack.command("delay apps.connections.open 1500");
  auto started = slack_channel(h.f.conversations, options);
  started->start();
  ASSERT_TRUE(testing::eventually([&] { return h.hub->links().all()["slack"] == "connecting as the app"; }));
  ASSERT_TRUE(testing::eventually([&] { return h.hub->links().all()["slack"] == "connected (Socket Mode)"; }));
  // While running, the channel's socket and sender tasks are registered by name.
  const auto tasks = qm::base::task_inventory();
  for (const char* name : {"slack-socket", "slack-send"})
    EXPECT_NE(std::find(tasks.begin(), tasks.end(), name), tasks.end()) << name;
  started->stop();
  // After stop the sender has no task left running.
  EXPECT_EQ(started->sender->running(), 0u);
}

// Starts the channel, has Slack answer the sender's first post with `script`, then stops: the
// sender must have ended within its grace.
void stop_while_posting(const std::string& script) {
  FakeSlack slack;
  ConversationHub h;
  ASSERT_TRUE(h.hub->store().upsert_chat_account(StoredChatAccount{"slack", "U1", "n", {"read"}, 1, std::nullopt}));
  auto started = slack_channel(h.f.conversations, SlackOptions{slack.base(), kApp, kBot, "", {}});
  started->start();
  slack.command(script);
  // The sender subscribes on its own thread: alerts until one reaches Slack.
  ASSERT_TRUE(testing::eventually([&] {
    h.hub->emit_event(std::nullopt, "alert", Value(Object{{"text", "hi"}}), false);
    return !slack.calls_of("chat.postMessage").empty();
  }));
  // Stop arrives while the scripted answer holds the post, so the sender must abandon it.
  started->stop();
  EXPECT_EQ(started->sender->running(), 0u);
}

TEST(SlackStart, TheStopEndsARateLimitedPause) {
  // Sleeping out the 30 s would leave the sender running past its grace.
  stop_while_posting("ratelimit chat.postMessage 30");
}

TEST(SlackStart, TheStopCutsAHeldPostShort) {
  // Waiting out the call's 20 s limit would leave the sender running past its grace.
  stop_while_posting("stall chat.postMessage");
}

}  // namespace
}  // namespace qm::hub
