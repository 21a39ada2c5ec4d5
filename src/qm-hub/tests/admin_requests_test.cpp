// The admin socket's requests against a real hub: peer checks, pairing offers, approvals and the
// requests that pass an operation's answer through.

#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "hub_fixture.hpp"
#include "qm-agents/admin_peer_check.hpp"
#include "qm-hub/ops/admin_requests.hpp"
#include "qm-hub/util/encoding.hpp"
#include "qm-hub/store/store.hpp"
#include "qm-proto/json_writer.hpp"

namespace qm::hub {
namespace {

namespace admin = qm::proto::admin;
using qm::proto::AdminRequest;
using qm::proto::Object;
using qm::proto::Response;
using qm::proto::Value;
using testing::HubFixture;

// Outside the hub's process tree: the process that started the tests.
std::optional<uint32_t> outsider() { return static_cast<uint32_t>(::getppid()); }
// The test process's own pid, which is the process the hub runs in, so a request with it looks
// like it comes from the hub itself.
std::optional<uint32_t> the_hub() { return static_cast<uint32_t>(::getpid()); }

// Each test gets a fresh hub from the fixture, with its own store, clock and audit log.
struct AdminRequests : ::testing::Test {
  HubFixture f;
  std::shared_ptr<Hub> hub = f.make();

  // Requests use the outsider pid by default, so they pass the peer check unless a test passes
  // the_hub() or std::nullopt.
  Response ask(AdminRequest request, std::optional<uint32_t> peer = outsider()) {
    return handle_admin_request(*f.conversations, request, peer);
  }
  // Keeps the audit entries of one kind, in their original order.
  std::vector<AuditEntry> audited(const std::string& kind) {
    auto all = f.audited();
    std::erase_if(all, [&](const AuditEntry& e) { return e.kind != kind; });
    return all;
  }
  // Writes an idle conversation straight into the store, so approval requests for this id find an
  // open conversation.
  void add_conversation(const std::string& id, qm::base::AgentMode mode = qm::base::AgentMode::ask) {
    StoredConversation c;
    c.info.id = id;
    c.info.title = "t";
    c.info.origin = "web";
    c.info.mode = mode;
    c.info.state = qm::proto::ConversationState::idle;
    ASSERT_TRUE(hub->store().insert_conversation(c).has_value());
  }
};

// The exact JSON is compared, so both the key order and the values are fixed.
TEST_F(AdminRequests, PingNamesTheHubProcessAndBox) {
  auto r = ask(AdminRequest{admin::Ping{}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(qm::proto::to_json(r.data),
            fmt::format("{{\"pid\":{},\"box\":\"{}\"}}", ::getpid(), hub->box_id()));
}

// Every request that opens a way in is refused from the hub's own pid with the worker text and no
// data. Each refusal is audited once, in order, with the caller's pid as the actor.
TEST_F(AdminRequests, WaysInAreRefusedToTheHubItselfAndAudited) {
  const std::string worker = qm::agents::peer_refusal_text(qm::agents::PeerRefusal::Worker);
  const std::vector<std::pair<std::string, AdminRequest>> cases = {
      {"pair-new", AdminRequest{admin::PairNew{"device", {}, {}}}},
      {"revoke", AdminRequest{admin::Revoke{"dev_1"}}},
      {"answer", AdminRequest{admin::Answer{"ap_1", true}}},
      {"uncut", AdminRequest{admin::Uncut{}}},
      {"shutdown", AdminRequest{admin::Shutdown{}}},
  };
  // Cutting first lets the test show that the refused uncut had no effect (is_cut stays true),
  // just as the refused shutdown leaves is_stopping false.
  hub->cut_remote_access({});
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    auto r = ask(request, the_hub());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, worker);
    EXPECT_TRUE(r.data.is_null());
  }
  EXPECT_FALSE(hub->is_stopping());
  EXPECT_TRUE(hub->is_cut());
  auto refused = audited("admin.refused");
  ASSERT_EQ(refused.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(refused[i].actor, fmt::format("pid:{}", ::getpid()));
    EXPECT_EQ(refused[i].channel, "admin");
    EXPECT_EQ(refused[i].conversation, std::nullopt);
    EXPECT_EQ(qm::proto::to_json(refused[i].data),
              qm::proto::to_json(Value(Object{{"request", cases[i].first}, {"why", worker}})));
  }

  // No process id at all: "pid:0".
  auto r = ask(AdminRequest{admin::Shutdown{}}, std::nullopt);
  // A missing pid gives a different refusal text, and the audit actor becomes pid:0.
  EXPECT_EQ(r.error, qm::agents::peer_refusal_text(qm::agents::PeerRefusal::NoPid));
  EXPECT_EQ(audited("admin.refused").back().actor, "pid:0");

  // cut needs no check; uncut and shutdown from outside the hub go through.
  EXPECT_EQ(qm::proto::to_json(ask(AdminRequest{admin::Cut{}}, the_hub()).data), "{\"cut\":true}");
  // From the outsider pid, uncut passes the check and lifts the cut that the hub-pid cut request
  // set just before.
  EXPECT_EQ(qm::proto::to_json(ask(AdminRequest{admin::Uncut{}}).data), "{\"cut\":false}");
  EXPECT_FALSE(hub->is_cut());
  auto stop = ask(AdminRequest{admin::Shutdown{}});
  EXPECT_TRUE(stop.ok);
  EXPECT_TRUE(stop.data.is_null());
  EXPECT_TRUE(hub->is_stopping());
}

// The scope "bogus" is dropped, and the others come back in canonical order (read before admin),
// whatever order they were asked in. The response keys are checked in exact order.
TEST_F(AdminRequests, DeviceOfferCarriesTheLinkAndTheAppPayload) {
  auto r = ask(AdminRequest{admin::PairNew{"device", {}, std::vector<std::string>{"admin", "bogus", "read"}}});
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  const auto& o = r.data.as_object();
  std::vector<std::string> keys;
  for (const auto& [k, v] : o) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "code", "expires", "offer", "link", "appCode", "appPayload"}));

  const Value& offer = *o.find("offer");
  EXPECT_EQ(offer.find("boxId")->as_string(), hub->box_id());
  EXPECT_EQ(base64url_decode(offer.find("boxKey")->as_string()), hub->box_public_key());
  EXPECT_EQ(offer.find("code")->as_string(), o.find("code")->as_string());
  EXPECT_EQ(offer.find("exp")->as_u64(), o.find("expires")->as_u64());
  EXPECT_TRUE(offer.find("urls")->as_array().empty());

  // With no address known the link has no base; it and the payload decode to the offers.
  const std::string& link = o.find("link")->as_string();
  // "/#pair=" is 7 characters, so substr(7) is the base64url offer.
  ASSERT_TRUE(link.starts_with("/#pair="));
  EXPECT_EQ(base64url_decode(link.substr(7)), qm::proto::to_json(offer));
  const std::string& payload = o.find("appPayload")->as_string();
  // "qmpair:" is also 7 characters long.
  ASSERT_TRUE(payload.starts_with("qmpair:"));
  Value app_offer = offer;
  // The app payload is the same offer with the app code put in place of the device code.
  app_offer.as_object().insert_or_assign("code", o.find("appCode")->as_string());
  EXPECT_EQ(base64url_decode(payload.substr(7)), qm::proto::to_json(app_offer));

  // Both codes carry the listed scopes, in the order of every scope.
  const int64_t now = hub->clock_ms();
  // Claiming both codes at the current clock shows that they were stored with the same scope list.
  auto device = hub->pairing_codes().claim(PairingCodeKind::device(), o.find("code")->as_string(), now);
  auto app = hub->pairing_codes().claim(PairingCodeKind::app(), o.find("appCode")->as_string(), now);
  ASSERT_TRUE(device && app);
  EXPECT_EQ(device->scopes, (std::vector<std::string>{"read", "admin"}));
  EXPECT_EQ(app->scopes, device->scopes);

  auto offered = audited("pair.offer");
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].actor, "desk");
  EXPECT_EQ(qm::proto::to_json(offered[0].data),
            fmt::format("{{\"kind\":\"device\",\"expires\":{}}}", o.find("expires")->as_u64()));
}

TEST_F(AdminRequests, OfferListsTheKnownAddressesInOrder) {
  hub->links().set("listen", "127.0.0.1:7425");
  hub->links().set("relay_page", "https://relay.example/p/abc");
  hub->links().set("tailnet_url", "https://box.tail.example");
  auto r = ask(AdminRequest{admin::PairNew{"device", {}, {}}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(qm::proto::to_json(*r.data.find("offer")->find("urls")),
            R"(["https://box.tail.example","https://relay.example/p/abc","http://127.0.0.1:7425"])");
  EXPECT_TRUE(r.data.find("link")->as_string().starts_with("https://box.tail.example/#pair="));
  auto code = hub->pairing_codes().claim(PairingCodeKind::device(), r.data.find("code")->as_string(), hub->clock_ms());
  ASSERT_TRUE(code);
  // With no scopes asked for, a device code gets all five scopes.
  EXPECT_EQ(code->scopes, (std::vector<std::string>{"read", "chat", "approve", "approve-destructive", "admin"}));
}

// A chat offer defaults to read, chat and approve. Asking only for admin leaves an empty list, so
// admin is never given to chat. Channels are matched case-sensitively, and only the two offers
// that succeed are audited.
TEST_F(AdminRequests, ChatOffersAndTheirRefusals) {
  auto slack = ask(AdminRequest{admin::PairNew{"chat", "slack", {}}});
  ASSERT_TRUE(slack.ok) << slack.error.value_or("");
  const std::string code = slack.data.find("code")->as_string();
  EXPECT_EQ(qm::proto::to_json(slack.data),
            fmt::format(R"({{"kind":"chat","channel":"slack","code":"{}","expires":{},"send":"/pair {}"}})", code,
                        slack.data.find("expires")->as_u64(), code));
  auto claimed = hub->pairing_codes().claim(PairingCodeKind::chat("slack"), code, hub->clock_ms());
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->scopes, (std::vector<std::string>{"read", "chat", "approve"}));

  auto admin_only = ask(AdminRequest{admin::PairNew{"chat", "telegram", std::vector<std::string>{"admin"}}});
  ASSERT_TRUE(admin_only.ok);
  auto none = hub->pairing_codes().claim(PairingCodeKind::chat("telegram"), admin_only.data.find("code")->as_string(),
                                         hub->clock_ms());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->scopes.empty());

  EXPECT_EQ(ask(AdminRequest{admin::PairNew{"chat", "Telegram", {}}}).error, "name the channel: telegram or slack");
  EXPECT_EQ(ask(AdminRequest{admin::PairNew{"chat", {}, {}}}).error, "name the channel: telegram or slack");
  EXPECT_EQ(ask(AdminRequest{admin::PairNew{"phone", {}, {}}}).error, "unknown kind phone: device or chat");
  EXPECT_EQ(audited("pair.offer").size(), 2u);
}

// Five wrong guesses are refused and the sixth is locked. Before each offer the guesses lock
// pairing again, and each new offer shows lockoutSecs as null. The owner then pairs with the new
// code.
TEST_F(AdminRequests, AFreshCodeLetsTheOwnerPairAfterGuessing) {
  BoxKey key = generate_box_key();
  qm::proto::PairFields guess;
  guess.code = "000000";
  guess.public_key = base64url_encode(key.public_key());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(hub->pair_device(guess, qm::proto::Via::loopback).error().kind, PairError::Kind::refused);
  EXPECT_EQ(hub->pair_device(guess, qm::proto::Via::loopback).error().kind, PairError::Kind::locked);

  for (const char* kind : {"device", "chat"}) {
    for (int i = 0; i < 6; ++i) (void)hub->pair_device(guess, qm::proto::Via::loopback);
    auto offer = ask(AdminRequest{admin::PairNew{kind, kind == std::string("chat") ? "slack" : "", {}}});
    ASSERT_TRUE(offer.ok) << kind;
    EXPECT_TRUE(qm::proto::to_json(ask(AdminRequest{admin::Devices{}}).data).find("\"lockoutSecs\":null") !=
                std::string::npos)
        << kind;
  }
  auto offer = ask(AdminRequest{admin::PairNew{"device", {}, {}}});
  guess.code = offer.data.find("code")->as_string();
  auto paired = hub->pair_device(guess, qm::proto::Via::loopback);
  EXPECT_TRUE(paired.has_value());
}

// Ten requests fill the limit whatever their outcome: the odd ones ask for a device and pass, the
// even ones ask for an unknown kind and are refused.
TEST_F(AdminRequests, PairingIsLimitedAndRefusedWhileCut) {
  // Ten requests of any kind within a minute, the refused ones included.
  for (int i = 0; i < 10; ++i) {
    auto r = ask(AdminRequest{admin::PairNew{i % 2 ? "device" : "other", {}, {}}});
    EXPECT_EQ(r.ok, i % 2 == 1);
  }
  // 20 s into the minute, the eleventh request is told to wait the remaining 40 s.
  f.now->fetch_add(20000);
  auto limited = ask(AdminRequest{admin::PairNew{"device", {}, {}}});
  EXPECT_EQ(limited.error, "slow down: try again in 40 s");

  hub->cut_remote_access({});
  EXPECT_EQ(ask(AdminRequest{admin::PairNew{"device", {}, {}}}).error,
            "remote access is cut; lift it first (quellmark --hub uncut)");
}

// Key names in the object's own order, so tests can check where added fields were placed.
std::vector<std::string> keys_of(const Value& v) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.as_object()) keys.push_back(k);
  return keys;
}

// Status passes through with version first and the hub's own channels and pid appended last; the
// device listing gets openCodes and lockoutSecs appended the same way.
TEST_F(AdminRequests, OperationAnswersPassThroughWithTheirAdditions) {
  hub->links().set("listen", "127.0.0.1:1");
  auto status = ask(AdminRequest{admin::Status{}});
  ASSERT_TRUE(status.ok);
  auto keys = keys_of(status.data);
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(keys.front(), "version");
  EXPECT_EQ(std::vector<std::string>(keys.end() - 2, keys.end()), (std::vector<std::string>{"channels", "pid"}));
  EXPECT_EQ(qm::proto::to_json(*status.data.find("channels")), R"({"listen":"127.0.0.1:1"})");
  EXPECT_EQ(status.data.find("pid")->as_u64(), static_cast<uint64_t>(::getpid()));

  (void)ask(AdminRequest{admin::PairNew{"device", {}, {}}});
  auto devices = ask(AdminRequest{admin::Devices{}});
  ASSERT_TRUE(devices.ok);
  keys = keys_of(devices.data);
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(keys.front(), "devices");
  EXPECT_EQ(std::vector<std::string>(keys.end() - 2, keys.end()), (std::vector<std::string>{"openCodes", "lockoutSecs"}));
  // One device offer opens two codes, a device code and an app code.
  EXPECT_EQ(qm::proto::to_json(*devices.data.find("openCodes")), "2");
  EXPECT_EQ(qm::proto::to_json(*devices.data.find("lockoutSecs")), "null");
  // Uses up the pairing limit at the fixture clock's second; 600 s later the lockout still reports
  // 3000 s, and both codes have expired by then.
  for (uint32_t i = 0; i < hub->pair_limit(); ++i)
    (void)pair_attempt_limit(hub->pair_limiter(), hub->pair_limit(), "device", testing::kClock / 1000);
  f.now->store(testing::kClock + 600000);
  EXPECT_EQ(qm::proto::to_json(*ask(AdminRequest{admin::Devices{}}).data.find("lockoutSecs")), "3000");
  // Codes past their expiry are no longer open.
  EXPECT_EQ(qm::proto::to_json(*ask(AdminRequest{admin::Devices{}}).data.find("openCodes")), "0");

  // The device is written straight into the store so that revocation through the admin request can
  // be checked against its revoked_at.
  StoredDevice device{"dev_1", "phone", hub->box_public_key(), std::nullopt, {"read"}, "web", 1, 1, std::nullopt};
  ASSERT_TRUE(hub->store().insert_device(device).has_value());
  auto revoked = ask(AdminRequest{admin::Revoke{"dev_1"}});
  ASSERT_TRUE(revoked.ok) << revoked.error.value_or("");
  EXPECT_TRUE(hub->store().get_device("dev_1")->revoked_at.has_value());
  auto unknown = ask(AdminRequest{admin::Revoke{"dev_2"}});
  EXPECT_FALSE(unknown.ok);
  // An unknown id is an error, with no data.
  EXPECT_EQ(unknown.error, "no live device or chat account dev_2");
  EXPECT_TRUE(unknown.data.is_null());
}

// Of 520 entries: the default limit gives the last 50, a limit of 0 gives none, 10000 is capped at
// 500, and each list ends at the newest entry with the oldest first.
TEST_F(AdminRequests, AuditGivesTheNewestEntriesOldestFirst) {
  for (int i = 0; i < 520; ++i) ASSERT_TRUE(hub->audit("test", "desk", "desk", std::nullopt, Value(i)));
  auto ids = [&](std::optional<uint32_t> limit) {
    auto r = ask(AdminRequest{admin::Audit{limit}});
    EXPECT_TRUE(r.ok);
    std::vector<int64_t> out;
    for (const auto& e : r.data.as_array()) out.push_back(static_cast<int64_t>(e.find("id")->as_u64()));
    return out;
  };
  const int64_t newest = static_cast<int64_t>(f.audited().back().id);
  auto fifty = ids(std::nullopt);
  ASSERT_EQ(fifty.size(), 50u);
  EXPECT_EQ(fifty.front(), newest - 49);
  EXPECT_EQ(fifty.back(), newest);
  EXPECT_TRUE(ids(0).empty());
  auto most = ids(10000);
  ASSERT_EQ(most.size(), 500u);
  EXPECT_EQ(most.front(), newest - 499);
  EXPECT_EQ(ids(3), (std::vector<int64_t>{newest - 2, newest - 1, newest}));
}

TEST_F(AdminRequests, WorkerRequestsAreDecidedByTheOwnersAnswer) {
  // No such conversation: refused without a question.
  auto closed = ask(AdminRequest{admin::ApprovalRequest{"c_none", "Write", Value(Object{{"file_path", "/tmp/x"}})}});
  // An unknown conversation gets a refusal without any question being opened.
  EXPECT_EQ(qm::proto::to_json(closed.data), R"({"allow":false,"message":"the conversation is not open"})");

  add_conversation("c_1");
  for (bool allow : {true, false}) {
    SCOPED_TRACE(allow);
    // The request blocks until answered, so it runs on another thread while this one answers it.
    auto asked = std::async(std::launch::async, [&] {
      return ask(AdminRequest{admin::ApprovalRequest{"c_1", "Write", Value(Object{{"file_path", "/tmp/x"}, {"content", "hi"}})}});
    });
    std::vector<qm::proto::ApprovalInfo> waiting;
    // Polls every 10 ms for up to 500 tries (about 5 s) for the question to appear.
    for (int i = 0; i < 500 && waiting.empty(); ++i) {
      waiting = hub->approvals().list();
      if (waiting.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(waiting.size(), 1u);
    auto listed = ask(AdminRequest{admin::Approvals{}});
    ASSERT_EQ(listed.data.as_array().size(), 1u);
    EXPECT_EQ(listed.data.as_array()[0].find("id")->as_string(), waiting[0].id);

    auto answered = ask(AdminRequest{admin::Answer{waiting[0].id, allow}});
    ASSERT_TRUE(answered.ok) << answered.error.value_or("");
    EXPECT_EQ(qm::proto::to_json(answered.data),
              fmt::format(R"({{"id":"{}","state":"{}"}})", waiting[0].id, allow ? "allowed" : "denied"));
    auto reply = asked.get();
    EXPECT_EQ(qm::proto::to_json(reply.data), allow ? R"({"allow":true,"message":""})"
                                                    : R"({"allow":false,"message":"the owner said no"})");
    // A question that has been answered cannot be answered again.
    EXPECT_EQ(ask(AdminRequest{admin::Answer{waiting[0].id, allow}}).error, "that question is no longer waiting");
  }
  // Each answer is audited; the allowed write is recorded as an action and the denied one as a
  // refused action.
  EXPECT_EQ(audited("approval.answered").size(), 2u);
  EXPECT_EQ(audited("action").size(), 1u);
  EXPECT_EQ(audited("action.refused").size(), 1u);
}

// Sixteen questions opened directly fill the queue, so the seventeenth request is refused at once
// and none is added.
TEST_F(AdminRequests, TooManyWaitingQuestionsAreRefusedAtOnce) {
  add_conversation("c_1");
  for (int i = 0; i < 16; ++i) {
    ApprovalRequest r;
    r.summary = fmt::format("q{}", i);
    r.requester = "claude";
    r.action = Value(i);
    (void)hub->approvals().open(r, hub->clock_ms());
  }
  auto r = ask(AdminRequest{admin::ApprovalRequest{"c_1", "Write", Value()}});
  EXPECT_EQ(qm::proto::to_json(r.data), R"({"allow":false,"message":"too many questions are already waiting"})");
  EXPECT_EQ(hub->approvals().list().size(), 16u);
}

// A worker socket bound to c_1 refuses every other request, including an approval for c_2. Each
// refusal is audited under the worker channel with conversation c_1, and none of them changes hub
// state.
TEST_F(AdminRequests, AWorkersSocketAnswersOnlyItsOwnConversationsPrompts) {
  add_conversation("c_1");
  add_conversation("c_2");
  struct Case {
    AdminRequest request;
    std::string name;
  };
  const std::vector<Case> refused = {
      {AdminRequest{admin::ApprovalRequest{"c_2", "Write", Value()}}, "approval-request"},
      {AdminRequest{admin::Status{}}, "status"},
      {AdminRequest{admin::PairNew{"device", std::nullopt, std::nullopt}}, "pair-new"},
      {AdminRequest{admin::Cut{}}, "cut"},
      {AdminRequest{admin::Audit{}}, "audit"},
      {AdminRequest{admin::PaneEvent{"s", "stop", std::nullopt}}, "pane-event"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = handle_worker_request(*f.conversations, "c_1", c.request, outsider());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, std::string(kWorkerSocketRefusal));
  }
  EXPECT_FALSE(hub->is_cut());
  EXPECT_TRUE(hub->approvals().list().empty());
  auto entries = audited("admin.refused");
  ASSERT_EQ(entries.size(), refused.size());
  for (std::size_t i = 0; i < refused.size(); ++i) {
    EXPECT_EQ(entries[i].channel, "worker");
    EXPECT_EQ(entries[i].conversation, std::optional<std::string>("c_1"));
    EXPECT_EQ(qm::proto::to_json(entries[i].data),
              fmt::format(R"({{"request":"{}","why":"{}"}})", refused[i].name, kWorkerSocketRefusal));
  }

  // Its own conversation's prompt is asked as the admin socket would ask it (here refused at once
  // for the questions already waiting, which shows it got that far).
  for (int i = 0; i < 16; ++i) {
    ApprovalRequest waiting;
    waiting.summary = fmt::format("q{}", i);
    waiting.requester = "claude";
    waiting.action = Value(i);
    (void)hub->approvals().open(waiting, hub->clock_ms());
  }
  // Reaching the "too many questions" refusal shows that its own prompt took the same path as the
  // admin socket's.
  auto own = handle_worker_request(*f.conversations, "c_1", AdminRequest{admin::ApprovalRequest{"c_1", "Write", Value()}}, outsider());
  EXPECT_EQ(qm::proto::to_json(own.data), R"({"allow":false,"message":"too many questions are already waiting"})");
}

// Only the exact lowercase names are accepted: no case folding and no trimming, and an absent
// value stays absent.
TEST_F(AdminRequests, ChatChannelsAreExactWords) {
  EXPECT_EQ(parse_chat_channel("telegram"), "telegram");
  EXPECT_EQ(parse_chat_channel("slack"), "slack");
  EXPECT_EQ(parse_chat_channel("Slack"), std::nullopt);
  EXPECT_EQ(parse_chat_channel(" slack"), std::nullopt);
  EXPECT_EQ(parse_chat_channel(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace qm::hub
