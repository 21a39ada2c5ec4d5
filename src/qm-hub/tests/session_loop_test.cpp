// The client session loop over an in-memory connection: the test plays the client on the loop's
// own thread, and a client that does nothing lets the loop's time-outs run on a fake clock.
#include <deque>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hub_fixture.hpp"
#include "memory_transport.hpp"
#include "session_client.hpp"
#include "qm-hub/core/session_loop.hpp"
#include "qm-hub/ops/ops_listing.hpp"
#include "qm-hub/util/encoding.hpp"

namespace qm::hub {
namespace {

using namespace std::chrono_literals;
using qm::proto::Object;
using qm::proto::Value;
using qm::proto::Via;
using testing::ClientDevice;
using testing::FakeSteadyClock;
using testing::HubFixture;
using testing::MemoryTransport;

// Every scope the hub grants; the loopback device is paired with all of them, and the relay test
// expects only read, chat and approve to survive the narrowing.
const std::vector<std::string> kEveryScope = {"read", "chat", "approve", "approve-destructive", "admin"};

// Parses a frame's JSON; on bad text it records a test failure showing the text and returns an
// empty Value, so the checks that follow keep running instead of aborting the test.
Value parse(const std::string& text) {
  auto v = qm::proto::json_value_from_str(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// A copy: callers pass temporaries.
Value member(const Value& v, std::string_view key) {
  // Anything that is not an object, or has no such key, yields an empty Value, so chained lookups
  // such as member(member(v, "error"), "code") need no checks of their own.
  const Value* found = v.is_object() ? v.as_object().find(key) : nullptr;
  return found ? *found : Value();
}

// "?" stands for a frame whose type is missing or not a string, so a malformed frame still shows
// up as a distinct entry in a brief list.
std::string type_of(const std::string& text) {
  Value t = member(parse(text), "type");
  return t.is_string() ? t.as_string() : "?";
}

// For a bye frame {"type":"bye","reason":"paired"} this gives "bye paired", the form the expected
// lists use.
std::string bye_of(const std::string& text) { return "bye " + member(parse(text), "reason").as_string(); }

// What a frame says in a few words: its type, and the reason or error where it has one.
std::string brief(const std::string& text) {
  // The type is read first so that bye and error frames can get their longer forms; every other
  // frame is summed up by its type alone.
  std::string type = type_of(text);
  Value v = parse(text);
  if (type == "bye") return bye_of(text);
  if (type == "error") {
    // An error frame nests code and message under "error"; for example, code forbidden with
    // message "could not pair" becomes "error forbidden could not pair".
    Value e = member(v, "error");
    return fmt::format("error {} {}", member(e, "code").as_string(), member(e, "message").as_string());
  }
  return type;
}

// One brief per text frame the transport sent, in sending order; binary input never shows up here,
// which is why the binary cases expect nothing after the hello.
std::vector<std::string> briefs(const MemoryTransport& t) {
  std::vector<std::string> out;
  for (const auto& s : t.texts()) out.push_back(brief(s));
  return out;
}

// Pair frame for the connection-level pairing path; the name is fixed, and the caller picks the
// code and key so that good and bad cases can be built.
std::string pair_json(const std::string& code, const std::string& public_key) {
  return fmt::format(R"({{"type":"pair","code":"{}","name":"new phone","publicKey":"{}"}})", code, public_key);
}

// A hub with one paired device, and one client connection run to its end.
struct LoopRun {
  HubFixture f;
  std::shared_ptr<Hub> hub;
  OperationRegistry ops;
  // Shared by the transport and the loop's now option, so every wait the loop makes advances the
  // same fake time that the time-out tests measure.
  std::shared_ptr<FakeSteadyClock> clock = std::make_shared<FakeSteadyClock>();
  MemoryTransport t{clock};
  ClientDevice device;
  // The client's turns, one per wait of the loop; after the last, the client is silent.
  std::deque<std::function<void(MemoryTransport&)>> steps;
  // Taken at construction, before any wait, so that closed_at() - started measures the whole
  // session on the fake clock.
  std::chrono::steady_clock::time_point started = clock->now();

  // The verifier is set before make() so that the hub is built with it. The device is paired at
  // testing::kClock with every scope and the optional account, and each test starts from that
  // paired state.
  explicit LoopRun(qm::config::HubSettings settings = {}, std::shared_ptr<AccountCheck> verifier = nullptr,
                   std::optional<std::string> account = {}) {
    f.verifier = std::move(verifier);
    hub = f.make(std::move(settings));
    add_listing_operations(ops);
    EXPECT_TRUE(device.pair(*hub, kEveryScope, std::move(account), testing::kClock));
  }

  // The nonce comes from the first frame sent, the hello, so this is only valid once the loop has
  // started and written it.
  std::string nonce() const { return member(parse(t.texts().at(0)), "nonce").as_string(); }
  void then(std::function<void(MemoryTransport&)> step) { steps.push_back(std::move(step)); }
  void then_connect(std::optional<uint64_t> last_seq = std::nullopt, std::optional<std::string> account = {}) {
    // The nonce is read when the step runs, not when it is queued: at queue time the hello has not
    // been sent yet, and texts().at(0) would throw.
    then([this, last_seq, account](MemoryTransport& tr) { tr.push_text(device.connect_json(*hub, nonce(), last_seq, account)); });
  }

  // Each time the loop waits for input, on_wait runs the next queued step. Once the queue is empty
  // the client stays silent, and the loop's time-outs then decide when it ends.
  void run(Via via = Via::loopback, std::optional<std::string> login = std::nullopt) {
    t.on_wait = [this](MemoryTransport& tr) {
      if (steps.empty()) return;
      auto step = std::move(steps.front());
      steps.pop_front();
      step(tr);
    };
    SessionLoopOptions options;
    // The loop reads monotonic time from the fake clock; the wall time comes from the fixture's
    // counter, which is why pong ts equals testing::kClock.
    options.now = [c = clock] { return c->now(); };
    options.wall = [n = f.now] { return n->load(); };
    run_client_session(*hub, ops, t, via, std::move(login), options);
  }

  // Kinds of every audit entry the fixture recorded, oldest first.
  std::vector<std::string> audited_kinds() {
    std::vector<std::string> out;
    for (const auto& e : f.audited()) out.push_back(e.kind);
    return out;
  }
  bool audited(std::string_view kind) {
    auto kinds = audited_kinds();
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
  }
  // The session has left the hub's table.
  bool removed() { return hub->sessions().disconnect_all("probe") == 0; }
};

// A full signed-in session: connect, then a call and two pings in one turn, then a hang-up.
TEST(SessionLoop, SignInThenCallsAndPings) {
  LoopRun r;
  r.then_connect();
  r.then([](MemoryTransport& t) {
    t.push_text(R"({"type":"call","id":"c1","op":"conversation.list"})");
    t.push_text(R"({"type":"ping","id":"p1"})");
    t.push_text(R"({"type":"ping"})");
  });
  r.then([](MemoryTransport& t) { t.hang_up(); });
  r.run();

  auto texts = r.t.texts();
  // Frames keep the input order: the call's result comes before both pongs, because all three were
  // pushed in a single step.
  EXPECT_EQ(briefs(r.t), (std::vector<std::string>{"hello", "connected", "result", "pong", "pong"}));
  ASSERT_EQ(texts.size(), 5u);
  Value hello = parse(texts[0]);
  EXPECT_EQ(member(hello, "protocol"), Value(1));
  // 43 unpadded base64url characters carry 32 bytes, and the decode check confirms the nonce is
  // valid base64url.
  EXPECT_EQ(r.nonce().size(), 43u);
  EXPECT_TRUE(base64url_decode(r.nonce()).has_value());
  EXPECT_EQ(member(member(hello, "server"), "boxId"), Value(r.hub->box_id()));

  Value connected = parse(texts[1]);
  EXPECT_EQ(member(connected, "protocol"), Value(1));
  EXPECT_EQ(member(connected, "head"), Value(r.hub->events().head()));
  EXPECT_EQ(member(connected, "resumed"), Value("live"));
  EXPECT_EQ(member(connected, "scope"), Value(Value::Array(kEveryScope.begin(), kEveryScope.end())));
  EXPECT_EQ(member(connected, "via"), Value("loopback"));
  EXPECT_EQ(member(connected, "device"), Value(r.device.id));
  EXPECT_EQ(member(connected, "deviceName"), Value("my phone"));

  EXPECT_EQ(member(parse(texts[2]), "id"), Value("c1"));
  EXPECT_EQ(member(parse(texts[2]), "ok"), Value(true));
  // A ping without an id gets a pong without one. The ts field comes from the wall option.
  EXPECT_EQ(parse(texts[3]), Value(Object{{"type", "pong"}, {"id", "p1"}, {"ts", testing::kClock}}));
  EXPECT_EQ(parse(texts[4]), Value(Object{{"type", "pong"}, {"ts", testing::kClock}}));

  // A client hang-up still closes with the reason "bye", and only a signed-in session leaves a
  // disconnect audit entry.
  EXPECT_EQ(r.t.close_reason(), "bye");
  EXPECT_TRUE(r.removed());
  auto entries = r.f.audited();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().kind, "disconnect");
  EXPECT_EQ(entries.back().actor, "device:" + r.device.id);
  // The channel is "web" because connect_json sends a client kind of web.
  EXPECT_EQ(entries.back().channel, "web");
  EXPECT_EQ(entries.back().conversation, std::nullopt);
  EXPECT_EQ(entries.back().data, Value(Object{}));
}

// Both runs have no steps, so each sends only its hello and then times out; the nonces of the two
// hellos must differ.
TEST(SessionLoop, EachSessionGetsAFreshNonce) {
  LoopRun r;
  r.run();
  std::string first = r.nonce();
  MemoryTransport other(r.clock);
  // Only the monotonic clock is given; the wall option is left empty, since the session never
  // signs in.
  run_client_session(*r.hub, r.ops, other, Via::loopback, std::nullopt,
                     SessionLoopOptions{[c = r.clock] { return c->now(); }, {}});
  EXPECT_NE(member(parse(other.texts().at(0)), "nonce").as_string(), first);
}

// The device holds every scope, but over the relay the connected frame lists only read, chat and
// approve.
TEST(SessionLoop, RemoteRouteNarrowsTheScopeShownToTheClient) {
  LoopRun r;
  r.then_connect();
  r.then([](MemoryTransport& t) { t.hang_up(); });
  r.run(Via::relay);
  ASSERT_EQ(briefs(r.t), (std::vector<std::string>{"hello", "connected"}));
  Value connected = parse(r.t.texts()[1]);
  EXPECT_EQ(member(connected, "via"), Value("relay"));
  EXPECT_EQ(member(connected, "scope"), Value(Value::Array{"read", "chat", "approve"}));
}

TEST(SessionLoop, ResumeReplaysThenForwardsNewEvents) {
  LoopRun r;
  // Three events go in before the client connects. The connect asks to resume after head - 2, so
  // the replay covers the last two of them.
  for (int i = 0; i < 3; ++i) r.hub->emit_event(std::nullopt, "status", Value(i), true);
  const uint64_t head = r.hub->events().head();
  // For example, with head 3 the client sends lastSeq 1. It gets events 2 and 3 as a replay, then
  // 4 live, emitted by the next step.
  r.then_connect(head - 2);
  r.then([&](MemoryTransport&) { r.hub->emit_event("c_1", "status", Value("new"), true); });
  r.then([](MemoryTransport& t) { t.hang_up(); });
  r.run();

  auto texts = r.t.texts();
  ASSERT_EQ(briefs(r.t), (std::vector<std::string>{"hello", "connected", "event", "event", "event"}));
  EXPECT_EQ(member(parse(texts[1]), "resumed"), Value("replay"));
  EXPECT_EQ(member(parse(texts[1]), "head"), Value(head));
  EXPECT_EQ(testing::frame_seq(texts[2]), head - 1);
  EXPECT_EQ(testing::frame_seq(texts[3]), head);
  EXPECT_EQ(testing::frame_seq(texts[4]), head + 1);
  EXPECT_EQ(member(parse(texts[4]), "conversation"), Value("c_1"));
}

TEST(SessionLoop, PairingAlwaysEndsWithByePaired) {
  struct Case {
    std::string name;
    // The pair frame and the answer to it; may set up the hub first.
    std::function<std::pair<std::string, std::string>(LoopRun&)> attempt;
  };
  // A fresh valid public key per case, so that only the code or the lockout decides the outcome.
  auto fresh_key = [] { return base64url_encode(generate_box_key().public_key()); };
  auto valid_code = [](LoopRun& r) {
    // Issues a real device code with only the read scope, which the paired case checks in the
    // answer.
    return r.hub->pairing_codes().issue(PairingCodeKind::device(), {"read"}, testing::kClock).code;
  };
  using Attempt = std::pair<std::string, std::string>;
  const std::vector<Case> cases = {
      {"valid code", [&](LoopRun& r) { return Attempt{pair_json(valid_code(r), fresh_key()), "paired"}; }},
      {"unknown code",
       [&](LoopRun&) { return Attempt{pair_json("NOSUCHCODE", fresh_key()), "error forbidden could not pair"}; }},
      {"bad key",
       [&](LoopRun& r) {
         return Attempt{pair_json(valid_code(r), "AAAA"),
                        "error bad_request publicKey must be the 65-byte uncompressed P-256 point"};
       }},
      {"locked out",
       [&](LoopRun& r) {
         // Tries a wrong code up to 50 times, straight on the hub, until a try comes back locked.
         // Its retry_secs is the wait that the loop's answer must quote.
         qm::proto::PairFields wrong;
         wrong.code = "NOSUCHCODE";
         uint64_t retry = 0;
         for (int i = 0; i < 50 && !retry; ++i) {
           auto out = r.hub->pair_device(wrong, Via::loopback);
           if (!out && out.error().kind == PairError::Kind::locked) retry = out.error().retry_secs;
         }
         EXPECT_GT(retry, 0u);
         // A wrong code waits out the lockout (a right one still pairs).
         return Attempt{pair_json("NOSUCHCODE", fresh_key()),
                        fmt::format("error rate_limited try again in {} s", retry)};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRun r;
    auto [frame, answer] = c.attempt(r);
    // The pair frame is queued before run, so it is the first input after the hello.
    r.t.push_text(frame);
    // A pairing connection cannot go on to sign in.
    r.then_connect();
    r.run();
    EXPECT_EQ(briefs(r.t), (std::vector<std::string>{"hello", answer, "bye paired"}));
    EXPECT_EQ(r.t.close_reason(), "bye");
    EXPECT_TRUE(r.removed());
    // No case ever signs in, so none leaves a disconnect audit entry.
    EXPECT_FALSE(r.audited("disconnect"));
    if (answer == "paired") {
      Value paired = parse(r.t.texts()[1]);
      EXPECT_TRUE(r.hub->store().get_device(member(paired, "device").as_string()).has_value());
      EXPECT_EQ(member(paired, "boxId"), Value(r.hub->box_id()));
      EXPECT_EQ(member(paired, "scope"), Value(Value::Array{"read"}));
    }
  }
}

TEST(SessionLoop, BeforeSignInOnlyConnectOrPairIsTaken) {
  // A ping padded with spaces to exactly kMaxClientFrame bytes: the largest frame that is still
  // read and parsed, used on both sides of the limit.
  std::string exactly(kMaxClientFrame, ' ');
  std::string ping = R"({"type":"ping","id":"p"})";
  exactly.replace(0, ping.size(), ping);
  struct Case {
    std::string name;
    RecvOutcome in;
    std::vector<std::string> after_hello;
  };
  const std::vector<Case> cases = {
      {"call", RecvText{R"({"type":"call","id":"c1","op":"conversation.list"})"}, {"bye expected connect"}},
      {"ping", RecvText{ping}, {"bye expected connect"}},
      {"not a frame", RecvText{"hello?"}, {"bye expected connect"}},
      {"unknown type", RecvText{R"({"type":"subscribe"})"}, {"bye expected connect"}},
      // Exactly 1 MiB is still read as a frame; one byte more is not.
      {"1 MiB", RecvText{exactly}, {"bye expected connect"}},
      {"1 MiB and a byte", RecvText{exactly + " "}, {"bye frame too large"}},
      {"binary", RecvBinary{"\x01\x02"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRun r;
    // The single input is pushed straight in before run; after it the client is silent.
    r.t.push(c.in);
    r.run();
    // Every case starts with the hello; the binary case ends with no further frame, yet still
    // closes with the reason "bye".
    std::vector<std::string> want{"hello"};
    want.insert(want.end(), c.after_hello.begin(), c.after_hello.end());
    EXPECT_EQ(briefs(r.t), want);
    EXPECT_EQ(r.t.close_reason(), "bye");
    EXPECT_TRUE(r.removed());
    EXPECT_FALSE(r.audited("disconnect"));
  }
}

TEST(SessionLoop, AfterSignInStrayInputIsAnsweredAndTheSessionGoesOn) {
  LoopRun r;
  std::string exactly(kMaxClientFrame, ' ');
  std::string ping = R"({"type":"ping","id":"big"})";
  exactly.replace(0, ping.size(), ping);
  r.then_connect();
  // All of this is pushed in one turn after the sign-in. Each stray input gets its own answer, and
  // the session continues until the oversize frame.
  r.then([&](MemoryTransport& t) {
    t.push_text(r.device.connect_json(*r.hub, r.nonce()));
    t.push_text(pair_json("ABCDEFGH", base64url_encode(generate_box_key().public_key())));
    t.push_text("{not json");
    t.push(RecvBinary{"\x01"});
    t.push_text(R"({"type":"call","id":"c2","op":"no.such.op"})");
    t.push_text(exactly);
    t.push_text(exactly + " ");
    t.push_text(R"({"type":"ping","id":"never"})");
  });
  r.run();
  // The second connect and the pair both get "already connected"; bad JSON gets "not a frame"; the
  // binary input gets nothing; the unknown call gets a result carrying an error; the 1 MiB ping is
  // answered; the next frame is one byte too long, so the session says bye and the last ping is
  // never answered.
  EXPECT_EQ(briefs(r.t), (std::vector<std::string>{"hello", "connected", "error bad_request already connected",
                                                  "error bad_request already connected",
                                                  "error bad_request not a frame this hub understands", "result",
                                                  "pong", "bye frame too large"}));
  auto texts = r.t.texts();
  // texts[5] is the result for c2, whose error member names the unknown operation.
  EXPECT_EQ(member(member(parse(texts[5]), "error"), "message"), Value("unknown call no.such.op"));
  EXPECT_EQ(member(parse(texts[6]), "id"), Value("big"));
  EXPECT_TRUE(r.audited("disconnect"));
  EXPECT_TRUE(r.removed());
}

TEST(SessionLoop, RefusedSignInSaysOnlyThatItFailed) {
  LoopRun r;
  // Signed over a nonce the hub never sent, so the signature cannot match the hello.
  r.then([&](MemoryTransport& t) { t.push_text(r.device.connect_json(*r.hub, "another nonce")); });
  r.run();
  // The error gives no detail on why sign-in failed. The refusal is audited as connect.refused,
  // and no disconnect is audited because the client never signed in.
  EXPECT_EQ(briefs(r.t),
            (std::vector<std::string>{"hello", "error unauthorized could not sign in", "bye unauthorized"}));
  EXPECT_EQ(r.t.close_reason(), "bye");
  EXPECT_TRUE(r.audited("connect.refused"));
  EXPECT_FALSE(r.audited("disconnect"));
  EXPECT_TRUE(r.removed());
}

// Tokens read "good:{subject}"; each check first runs the test's hook.
struct HookedAccounts : AccountCheck {
  std::function<void()> during;
  // The hook runs before the token is judged, so a test can change hub state in the middle of a
  // check. A "good:" prefix yields the text after its five characters as the subject; any other
  // token fails.
  qm::base::Result<AccountClaims> verify(std::string_view token, uint64_t) override {
    if (during) during();
    if (token.starts_with("good:")) return AccountClaims{std::string(token.substr(5)), std::nullopt, 0};
    return qm::base::fail("the token has expired");
  }
};

TEST(SessionLoop, CutOrRevocationDuringTheCheckStillKeepsTheClientOut) {
  for (const bool revoke : {true, false}) {
    SCOPED_TRACE(revoke ? "revoked" : "cut");
    auto accounts = std::make_shared<HookedAccounts>();
    qm::config::HubSettings settings;
    // With accounts required, the connect must carry a token, and the device was paired under the
    // same account.
    settings.account_mode = qm::config::AccountMode::required;
    LoopRun r(settings, accounts, "good:owner");
    ASSERT_FALSE(r.device.id.empty());
    // While the token is being checked, the device is revoked or remote access is cut. The
    // expected output has no connected frame, only the bye.
    accounts->during = [&] {
      if (revoke)
        r.hub->store().revoke_device(r.device.id, 1);
      else
        r.hub->cut_remote_access({});
    };
    r.then_connect(std::nullopt, "good:owner");
    r.run();
    EXPECT_EQ(briefs(r.t), (std::vector<std::string>{"hello", "bye unauthorized"}));
    EXPECT_EQ(r.t.close_reason(), "bye");
    EXPECT_TRUE(r.removed());
    EXPECT_FALSE(r.audited("disconnect"));
  }
}

TEST(SessionLoop, HandshakeTimeoutJustAfterTenSecondsAndNoEventsBefore) {
  LoopRun r;
  // Events while the client has not signed in never reach it.
  for (int i = 0; i < 3; ++i)
    r.then([&r, i](MemoryTransport&) { r.hub->emit_event(std::nullopt, "status", Value(i), true); });
  r.run();
  EXPECT_EQ(briefs(r.t), (std::vector<std::string>{"hello", "bye handshake timeout"}));
  auto took = r.t.closed_at() - r.started;
  // The handshake limit is crossed after more than 10 s of fake time and within 11 s, so the
  // loop's waits are short enough to notice it within a second.
  EXPECT_GT(took, 10s);
  EXPECT_LE(took, 11s);
  EXPECT_TRUE(r.removed());
}

TEST(SessionLoop, SilentSignedInClientIsEndedWithoutByeAfterNinetySeconds) {
  LoopRun r;
  r.then_connect();
  r.run();
  // No bye frame is sent to a silent client, but the transport is still closed with the reason
  // "bye" and the disconnect is audited.
  EXPECT_EQ(briefs(r.t), (std::vector<std::string>{"hello", "connected"}));
  auto took = r.t.closed_at() - r.started;
  EXPECT_GT(took, 90s);
  EXPECT_LE(took, 100s);
  // Pinged every 30 s while it lasted.
  EXPECT_GE(r.t.pings(), 2);
  EXPECT_LE(r.t.pings(), 3);
  EXPECT_EQ(r.t.close_reason(), "bye");
  EXPECT_TRUE(r.audited("disconnect"));
  EXPECT_TRUE(r.removed());
}

TEST(SessionLoop, TransportTrafficCountsAsInput) {
  LoopRun r;
  r.then_connect();
  for (int round = 0; round < 3; ++round) {
    // Six empty waits stand for 60 s of quiet, under the 90 s limit. The RecvAlive step that
    // follows resets it, so three rounds run past 180 s without an end.
    for (int i = 0; i < 6; ++i) r.then([](MemoryTransport&) {});  // 60 s of quiet
    r.then([](MemoryTransport& t) { t.push(RecvAlive{}); });
  }
  r.then([](MemoryTransport& t) { t.hang_up(); });
  r.run();
  // An empty queue means the loop stayed alive until the client's own hang-up step ran.
  EXPECT_TRUE(r.steps.empty()) << "ended before the client hung up";
  EXPECT_GE(r.t.closed_at() - r.started, 180s);
  EXPECT_EQ(briefs(r.t), (std::vector<std::string>{"hello", "connected"}));
}

TEST(SessionLoop, ClientThatFallsBehindGetsOneGapWithReasonSlow) {
  LoopRun r;
  r.then_connect();
  // Ten more events than the session queue can hold, all emitted within one client turn.
  const std::size_t burst = kSessionQueueCapacity + 10;
  r.then([&](MemoryTransport&) {
    for (std::size_t i = 0; i < burst; ++i) r.hub->emit_event(std::nullopt, "status", Value(i), false);
  });
  r.then([&](MemoryTransport&) { r.hub->emit_event(std::nullopt, "status", Value("after"), false); });
  r.then([](MemoryTransport& t) { t.hang_up(); });
  const uint64_t before = r.hub->events().head();
  r.run();

  // None of what was still queued goes out: one gap stands for all of it; later events follow.
  auto texts = r.t.texts();
  ASSERT_EQ(briefs(r.t), (std::vector<std::string>{"hello", "connected", "gap", "event"}));
  // The gap's after and head are both before + burst: the client missed everything up to the head.
  // The "after" event then follows at before + burst + 1.
  EXPECT_EQ(parse(texts[2]), Value(Object{{"type", "gap"}, {"reason", "slow"}, {"after", before + burst},
                                          {"head", before + burst}}));
  EXPECT_EQ(testing::frame_seq(texts[3]), before + burst + 1);
}

// A peer that does not read: its transport holds output past the bound. Whatever it sends then,
// before or after signing in, ends the session rather than queueing more answers.
TEST(SessionLoop, PeerThatDoesNotReadIsClosedPastTheBound) {
  struct Case {
    const char* name;
    bool sign_in;
    std::function<void(MemoryTransport&)> sends;
  };
  const std::string call = R"({"type":"call","id":"c","op":"conversation.list"})";
  for (const auto& c : std::vector<Case>{
           {"pings before sign-in", false, [](MemoryTransport& t) { t.push(RecvAlive{}); }},
           {"calls after sign-in", true, [&](MemoryTransport& t) { t.push_text(call); }},
           {"pings after sign-in", true, [](MemoryTransport& t) { t.push_text(R"({"type":"ping","id":"p"})"); }}}) {
    SCOPED_TRACE(c.name);
    LoopRun r;
    if (c.sign_in) r.then_connect();
    // Under the bound the call is still answered...
    if (c.sign_in) r.then([&](MemoryTransport& t) { t.set_unsent(kMostUnsent); t.push_text(call); });
    // ...one byte over it, nothing more is.
    r.then([&](MemoryTransport& t) {
      // One byte over the bound, none of the three sends gets an answer. The session closes once,
      // before the hang-up step runs, which is why steps is left non-empty.
      t.set_unsent(kMostUnsent + 1);
      for (int i = 0; i < 3; ++i) c.sends(t);
    });
    r.then([](MemoryTransport& t) { t.hang_up(); });
    r.run();
    EXPECT_FALSE(r.steps.empty()) << "the session outlived the bound";
    auto want = c.sign_in ? std::vector<std::string>{"hello", "connected", "result"} : std::vector<std::string>{"hello"};
    EXPECT_EQ(briefs(r.t), want);
    EXPECT_EQ(r.t.closes(), 1);
    // A disconnect is audited only for the cases that signed in.
    EXPECT_EQ(r.audited("disconnect"), c.sign_in);
    EXPECT_TRUE(r.removed());
  }
}

// Events go to the transport only while its buffer has room; held back, they overrun the session's
// own queue and are dropped behind one gap, as for any slow client.
TEST(SessionLoop, EventsWaitWhileTheTransportBufferIsFull) {
  LoopRun r;
  r.then_connect();
  const std::size_t burst = kSessionQueueCapacity + 10;
  r.then([&](MemoryTransport& t) {
    // The transport's buffer is reported full, so the burst stays in the session's queue and
    // overruns it.
    t.set_unsent(kTransportBuffer);
    for (std::size_t i = 0; i < burst; ++i) r.hub->emit_event(std::nullopt, "status", Value(i), false);
  });
  // An extra wait while the buffer is still full, so the loop sees the overrun before room
  // returns.
  r.then([](MemoryTransport&) {});
  r.then([&](MemoryTransport& t) {
    // Room again: the loop sends the gap and then the new event, which is numbered just past the
    // burst.
    t.set_unsent(0);
    r.hub->emit_event(std::nullopt, "status", Value("after"), false);
  });
  r.then([](MemoryTransport& t) { t.hang_up(); });
  const uint64_t before = r.hub->events().head();
  r.run();
  auto texts = r.t.texts();
  ASSERT_EQ(briefs(r.t), (std::vector<std::string>{"hello", "connected", "gap", "event"}));
  EXPECT_EQ(member(parse(texts[2]), "reason"), Value("slow"));
  EXPECT_EQ(testing::frame_seq(texts[3]), before + burst + 1);
}

TEST(SessionLoop, HubDisconnectSaysByeWithItsReasonAndIsNotAudited) {
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "queue full" : "queue empty");
    LoopRun r;
    r.then_connect();
    r.then([&](MemoryTransport&) {
      // A close request that does not fit a full queue must still end the session.
      if (full)
        for (std::size_t i = 0; i < kSessionQueueCapacity; ++i) r.hub->emit_event(std::nullopt, "status", Value(i), false);
      // Exactly the one loop session belongs to this device. The bye carries the kick's reason,
      // the close reason is the same, and nothing is audited as a disconnect.
      EXPECT_EQ(r.hub->sessions().kick_device(r.device.id, "revoked"), 1u);
    });
    r.run();
    auto got = briefs(r.t);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "bye revoked");
    // Three frames means hello, connected and the bye: none of the queued events went out before
    // the bye.
    EXPECT_EQ(got.size(), 3u);
    EXPECT_EQ(r.t.close_reason(), "revoked");
    EXPECT_FALSE(r.audited("disconnect"));
    EXPECT_TRUE(r.removed());
  }
}

// One device, whatever its scope, cannot hold every connection: its sign-in ends its own oldest
// sessions past the bound, and no other device's.
TEST(SessionLoop, ASignInEndsTheOldestSessionsOfItsDeviceBeyondTheBound) {
  // Held sessions run no loop, so their waker does nothing; the test reads their queues directly.
  struct NoWake : SessionWaker {
    void wake() noexcept override {}
  };
  LoopRun r;
  struct Held {
    std::shared_ptr<ClientSession> session;
    Receiver<SessionItem> queue;
  };
  std::vector<Held> same, other;
  // Adds a session to the hub's table under the given device with the read scope, and keeps its
  // receiving end to check later for a disconnect item.
  auto hold = [&](std::vector<Held>& into, const std::string& device) {
    auto [session, queue] = r.hub->sessions().add(std::make_shared<NoWake>());
    session->set_caller(Caller{Caller::Device{device, "held", {"read"}}});
    into.push_back({std::move(session), std::move(queue)});
  };
  // The device's sessions, the oldest first, with another device's and one not yet signed in.
  hold(other, "dev-other");
  // kMaxDeviceSessions + 1 held sessions of the same device, oldest first. With the new sign-in
  // the device has kMaxDeviceSessions + 2, so the first two held ones are over the bound.
  for (std::size_t i = 0; i < kMaxDeviceSessions + 1; ++i) hold(same, r.device.id);
  // A session without a caller belongs to no device, so the limit must leave it alone.
  auto [unsigned_session, unsigned_queue] = r.hub->sessions().add(std::make_shared<NoWake>());
  r.then_connect();
  r.then([](MemoryTransport& t) { t.hang_up(); });
  r.run();
  EXPECT_EQ(briefs(r.t), (std::vector<std::string>{"hello", "connected"}));
  // Nine held and the new one: the two oldest are told to go, the newest seven stay.
  for (std::size_t i = 0; i < same.size(); ++i) {
    auto item = same[i].queue.try_receive();
    if (i < 2) {
      ASSERT_TRUE(item) << i;
      EXPECT_EQ(item->kind, SessionItem::Kind::disconnect);
      EXPECT_EQ(item->text(), "too many sessions of this device");
    } else {
      EXPECT_FALSE(item) << i;
    }
  }
  EXPECT_FALSE(other[0].queue.try_receive());
  EXPECT_FALSE(unsigned_queue.try_receive());
}

TEST(SessionLoop, CutClosesASignedInSession) {
  LoopRun r;
  r.then_connect();
  // Cutting remote access ends even this loopback session. The bye carries the cut's reason, and
  // the cut itself is audited instead of a disconnect.
  r.then([&](MemoryTransport&) { r.hub->cut_remote_access({}); });
  r.run();
  EXPECT_EQ(briefs(r.t), (std::vector<std::string>{"hello", "connected", "bye remote access was cut"}));
  EXPECT_EQ(r.t.close_reason(), "remote access was cut");
  EXPECT_FALSE(r.audited("disconnect"));
  EXPECT_TRUE(r.audited("cut"));
  EXPECT_TRUE(r.removed());
}

TEST(SessionLoop, FailedFlushEndsTheSession) {
  LoopRun r;
  r.then_connect();
  // The failing flush ends the session without a bye frame; it closes once and the disconnect is
  // still audited.
  r.then([](MemoryTransport& t) { t.fail_flush(); });
  r.run();
  EXPECT_EQ(briefs(r.t), (std::vector<std::string>{"hello", "connected"}));
  EXPECT_EQ(r.t.closes(), 1);
  EXPECT_TRUE(r.audited("disconnect"));
  EXPECT_TRUE(r.removed());
}

}  // namespace
}  // namespace qm::hub
