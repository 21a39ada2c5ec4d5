// approval.answer from devices, chats and the desk; a late answer; and the conversation's state
// after an approval ends by any path.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "conversation_fixture.hpp"
#include "qm-hub/ops/approval_answers.hpp"
#include "qm-hub/ops/approval_requests.hpp"
#include "qm-hub/conversations/conversations.hpp"
#include "session_client.hpp"

namespace qm::hub {
namespace {

using namespace std::chrono_literals;
using qm::proto::ApprovalInfo;
using qm::proto::ApprovalState;
using qm::proto::ConversationState;
using qm::proto::Object;
using qm::proto::Value;
using testing::ClientDevice;
using testing::ConversationHub;
using testing::device_caller;
using testing::kDesk;
using testing::kOwner;
using testing::RecordingWorker;

// Every scope the tests hand a paired phone, so that a refusal comes from the signature, hash or
// tier and never from a missing scope.
const std::vector<std::string> kAllApprove = {"read", "chat", "approve", "approve-destructive"};

// Each launch starts a fresh recording worker, so a message hands a turn over.
class RecordingLauncher final : public Launcher {
 public:
  // The sink and stored conversation are ignored; each call returns a new RecordingWorker, so a
  // send after a turn ended, the worker ended or a stop still finds a worker to record it.
  qm::base::Result<std::shared_ptr<Worker>> launch(std::shared_ptr<ConversationSink> , const StoredConversation&) override {
    return std::shared_ptr<Worker>(std::make_shared<RecordingWorker>());
  }
};

struct AnswerHub : ConversationHub {
  // Built with no extra settings and the recording launcher, so message.send hands turns to
  // recording workers.
  AnswerHub() : ConversationHub({}, std::make_shared<RecordingLauncher>()) {}

  // An approval of the conversation, opened and announced as an asker does.
  ApprovalInfo ask(const std::optional<std::string>& conversation, Tier tier, std::string summary = "rm -rf build") {
    ApprovalRequest request;
    request.summary = std::move(summary);
    request.requester = "claude";
    request.conversation = conversation;
    // n counts up per ask, so no two approvals opened by one hub carry the same action object.
    request.action = Object{{"tool", "Bash"}, {"n", static_cast<uint64_t>(++asked_)}};
    request.tier = tier;
    request.source = qm::proto::ApprovalSource::claude;
    // open returns both the record and the receiver the asker would wait on; the receiver is kept
    // so a test can read the outcome after answering.
    auto opened = hub->approvals().open(request, hub->clock_ms());
    answers_.push_back(std::move(opened.answer));
    conversations->announce(opened.info);
    return opened.info;
  }
  // Only the most recent approval's outcome is reachable, so tests call this right after answering
  // the approval they just asked.
  OutcomeReceiver& answer_of_last() { return answers_.back(); }

  Object answer_args(const ApprovalInfo& a, bool allow, std::optional<std::string> signature = std::nullopt) {
    // Leaving signature out, rather than sending an empty one, is what the "none" case and the
    // unsigned refusals rely on.
    Object args{{"id", a.id}, {"hash", a.hash}, {"allow", allow}};
    if (signature) args.insert_or_assign("signature", *signature);
    return args;
  }
  // The approve text of the hub's record, signed by `key`, URL-safe base64.
  std::string sign(const BoxKey& key, const ApprovalInfo& a, bool allow) {
    // The signed text is built from this hub's box id, the hub's own record and the allow flag, so
    // a signature over a deny, another record or another box id gives different text.
    return base64url_encode(key.sign(qm::proto::approval_signing_text(hub->box_id(), a, allow)->text()));
  }
  std::vector<std::string> kinds_of(const std::string& kind) {
    std::vector<std::string> out;
    // Each audited entry of the kind becomes "actor channel json", the whole string the refusal
    // expectations compare against.
    for (auto& e : f.audited())
      if (e.kind == kind) out.push_back(e.actor + " " + e.channel + " " + qm::proto::to_json(e.data));
    return out;
  }

 private:
  uint64_t asked_ = 0;
  std::vector<OutcomeReceiver> answers_;
};

// The same r and s as a DER SEQUENCE of two INTEGERs, as many crypto libraries write them.
std::string to_der(const std::string& raw) {
  // Encodes one DER INTEGER: leading zero bytes are stripped down to one byte, and a zero is put
  // back in front when the top bit is set so the value stays positive. Example: 32 bytes 00 9f ...
  // strip to 31 bytes 9f ...; the top bit is set, so the body is 00 9f ... again, giving 02 20 00
  // 9f ....
  auto integer = [](std::string_view v) {
    while (v.size() > 1 && v[0] == 0) v.remove_prefix(1);
    std::string out = "\x02";
    std::string body(v);
    if (static_cast<unsigned char>(body[0]) & 0x80) body.insert(body.begin(), '\0');
    // One length byte is enough: a body holds at most 33 bytes.
    out += static_cast<char>(body.size());
    return out + body;
  };
  // The raw signature's first 32 bytes are r and the next 32 are s.
  std::string seq = integer(std::string_view(raw).substr(0, 32)) + integer(std::string_view(raw).substr(32, 32));
  // Two integers of at most 35 bytes each keep the sequence under 128 bytes, so its length also
  // fits one byte.
  return std::string("\x30") + static_cast<char>(seq.size()) + seq;
}

TEST(ApprovalAnswer, ADeviceAnswerCountsAsSignedOnlyOverTheHubsOwnRecord) {
  AnswerHub h;
  ClientDevice phone;
  ASSERT_TRUE(phone.pair(*h.hub, kAllApprove, std::nullopt, h.hub->clock_ms()));
  const Caller device = device_caller(phone.id, kAllApprove);
  const std::string id = h.create();
  const BoxKey other = generate_box_key();

  struct Case {
    std::string name;
    std::function<std::optional<std::string>(const ApprovalInfo&)> signature;
    bool accepted;
  };
  // Only the raw signature over this hub's record with the allow it is sent with counts; trailing
  // padding is tolerated, while the same r and s in DER form are refused.
  const Case cases[] = {
      {"signed for allow", [&](const ApprovalInfo& a) { return h.sign(phone.key, a, true); }, true},
      {"padded", [&](const ApprovalInfo& a) { return h.sign(phone.key, a, true) + "=="; }, true},
      {"signed for deny, sent as allow", [&](const ApprovalInfo& a) { return h.sign(phone.key, a, false); }, false},
      {"DER form",
       [&](const ApprovalInfo& a) {
         auto raw = phone.key.sign(qm::proto::approval_signing_text(h.hub->box_id(), a, true)->text());
         return base64url_encode(to_der(raw));
       },
       false},
      {"another key", [&](const ApprovalInfo& a) { return h.sign(other, a, true); }, false},
      {"over the box id of another hub",
       [&](const ApprovalInfo& a) {
         return base64url_encode(phone.key.sign(qm::proto::approval_signing_text("b_other", a, true)->text()));
       },
       false},
      {"not base64", [](const ApprovalInfo&) { return std::string("!!not base64!!"); }, false},
      {"none", [](const ApprovalInfo&) { return std::nullopt; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh approval per case, so an accepted answer never leaves a later case facing an already
    // answered one.
    ApprovalInfo a = h.ask(id, 3);
    auto r = h.call(device, "approval.answer", h.answer_args(a, true, c.signature(a)));
    if (c.accepted) {
      ASSERT_TRUE(r.ok) << r.error->message;
      EXPECT_EQ(*r.result, Value(Object{{"id", a.id}, {"state", "allowed"}}));
      // The outcome names the answering device as "device:" plus its id.
      EXPECT_EQ(h.answer_of_last().try_receive(), ApprovalOutcome{ApprovalOutcome::Allowed{"device:" + phone.id}});
    } else {
      ASSERT_FALSE(r.ok);
      EXPECT_EQ(r.error->code, qm::proto::ErrorCode::forbidden);
      // Every rejected signature gives the same forbidden text, leaves the approval pending and is
      // audited on the web channel with allow true.
      EXPECT_EQ(r.error->message, "this needs a signature from a paired device, not a chat button");
      EXPECT_EQ(h.hub->approvals().get(a.id)->state, ApprovalState::pending);
      EXPECT_EQ(h.kinds_of("approval.refused").back(),
                "device:" + phone.id + R"( web {"approval":")" + a.id +
                    R"(","allow":true,"why":"this needs a signature from a paired device, not a chat button"})");
    }
  }

  // A device the store does not know is never signed, whatever it sends.
  ClientDevice gone;
  // gone.key is a new key the hub never paired, so whatever its signature, the store holds no key
  // for this id to check it against.
  gone.id = "d_gone";
  ApprovalInfo a = h.ask(id, 3);
  EXPECT_EQ(h.refused(device_caller("d_gone", kAllApprove), "approval.answer",
                      h.answer_args(a, true, h.sign(gone.key, a, true))),
            "forbidden: this needs a signature from a paired device, not a chat button");
  // A deny needs no signature, whatever the tier.
  EXPECT_EQ(h.ok(device, "approval.answer", h.answer_args(a, false)), Value(Object{{"id", a.id}, {"state", "denied"}}));
}

TEST(ApprovalAnswer, AWrongHashIsRefusedEvenWithASignatureOverTheStoredOne) {
  AnswerHub h;
  ClientDevice phone;
  ASSERT_TRUE(phone.pair(*h.hub, kAllApprove, std::nullopt, h.hub->clock_ms()));
  ApprovalInfo a = h.ask(h.create(), 3);
  std::string hash = a.hash;
  // Changes the character at index 10 to another digit, so the hash differs while the signature
  // still covers the stored record; the refusal then names the mismatched action and the approval
  // stays pending.
  hash[10] = hash[10] == '0' ? '1' : '0';
  Object args{{"id", a.id}, {"hash", hash}, {"allow", true}, {"signature", h.sign(phone.key, a, true)}};
  EXPECT_EQ(h.refused(device_caller(phone.id, kAllApprove), "approval.answer", args),
            "bad_request: the answer is for a different action than the one asked about");
  EXPECT_EQ(h.hub->approvals().get(a.id)->state, ApprovalState::pending);
}

TEST(ApprovalAnswer, EachRefusalHasItsCodeAndIsAudited) {
  AnswerHub h;
  const std::string id = h.create();
  const Caller reader = device_caller("d_reader", {"read"});

  ApprovalInfo allowed = h.ask(id, 2);
  // Answered up front so the table can hit the conflict cases for both an allowed and a denied
  // approval.
  ASSERT_TRUE(h.call(kOwner, "approval.answer", h.answer_args(allowed, true)).ok);
  ApprovalInfo denied = h.ask(id, 2);
  ASSERT_TRUE(h.call(kOwner, "approval.answer", h.answer_args(denied, false)).ok);
  ApprovalInfo blocked = h.ask(id, 4);
  ApprovalInfo tier2 = h.ask(id, 2);
  ApprovalInfo tier3 = h.ask(id, 3);
  ApprovalInfo wrong = tier2;
  // One character shorter than the stored hash, for the "shorter hash" case.
  wrong.hash = tier2.hash.substr(1);

  struct Case {
    std::string name;
    Caller caller;
    Object args;
    std::string refused;
  };
  // Cases run in order against the same hub, so the audit indexes below follow this table's order.
  const Case cases[] = {
      {"missing", kOwner, Object{{"id", "a_none"}, {"hash", "x"}, {"allow", true}}, "not_found: no such approval"},
      {"allowed", kOwner, h.answer_args(allowed, false), "conflict: already Allowed: an approval is answered once"},
      {"denied", kOwner, h.answer_args(denied, true), "conflict: already Denied: an approval is answered once"},
      {"shorter hash", kOwner, h.answer_args(wrong, true),
       "bad_request: the answer is for a different action than the one asked about"},
      {"tier 4, a deny from the desk", kDesk, h.answer_args(blocked, false),
       "forbidden: this is on the blocklist and cannot be approved"},
      // No registry scope: the handler's own check answers a reader.
      {"a reader", reader, h.answer_args(tier2, true), "forbidden: this sender may not answer approvals of this kind"},
      {"tier 3 unsigned", kOwner, h.answer_args(tier3, true),
       "forbidden: this needs a signature from a paired device, not a chat button"},
      {"no id", kOwner, Object{{"hash", "x"}, {"allow", true}}, "bad_request: id is required"},
      {"no hash", kOwner, Object{{"id", tier2.id}, {"allow", true}}, "bad_request: hash is required"},
      {"allow as a word", kOwner, Object{{"id", tier2.id}, {"hash", tier2.hash}, {"allow", "true"}},
       "bad_request: allow is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h.refused(c.caller, "approval.answer", Value(c.args)), c.refused);
  }
  EXPECT_EQ(h.hub->approvals().get(tier2.id)->state, ApprovalState::pending);

  // Every refusal the table made is audited on the caller's channel; bad arguments are not.
  auto refused = h.kinds_of("approval.refused");
  // Seven: the cases from "missing" to "tier 3 unsigned"; the last three are argument errors and
  // leave no audit entry.
  ASSERT_EQ(refused.size(), 7u);
  // Entry 0 is the "missing" case: the owner is audited as its device actor on the web channel,
  // with the id it sent.
  EXPECT_EQ(refused[0], R"(device:dev_o web {"approval":"a_none","allow":true,"why":"no such approval"})");
  // Entry 4 is the desk's deny of the blocked approval, audited on the desk channel with allow
  // false.
  EXPECT_EQ(refused[4], R"(desk desk {"approval":")" + blocked.id +
                            R"(","allow":false,"why":"this is on the blocklist and cannot be approved"})");

  // An expired approval answers expired.
  h.f.now->store(tier2.expires);
  EXPECT_EQ(h.refused(kOwner, "approval.answer", Value(h.answer_args(tier2, true))),
            "expired: already Expired: an approval is answered once");
}

TEST(ApprovalAnswer, AChatAnswersTierTwoButNeverAllowsTierThree) {
  AnswerHub h;
  const std::string id = h.create();
  auto store_account = [&](std::string user, std::vector<std::string> scopes) {
    ASSERT_TRUE(h.hub->store().upsert_chat_account({"telegram", std::move(user), "Ann", std::move(scopes), 1, {}}));
  };
  store_account("42", {"read", "chat", "approve"});
  store_account("7", {"read", "chat"});
  store_account("9", {"read", "chat", "approve"});
  // Account 9 once had approve but is revoked, so it must be treated as having no account.
  ASSERT_TRUE(h.hub->store().revoke_chat_account("telegram", "9", 2));

  // Returns the new state's name when the answer lands, else the refusal's text.
  auto press = [&](const std::string& user, const ApprovalInfo& a, bool allow) -> std::string {
    auto r = answer_approval_from_chat(*h.conversations, "telegram", user, a.id, a.hash, allow);
    if (auto* info = std::get_if<ApprovalInfo>(&r)) return qm::proto::approval_state_to_value(info->state).as_string();
    return std::get<AnswerRefusal>(r).text();
  };
  const std::string may_not = "this sender may not answer approvals of this kind";

  ApprovalInfo two = h.ask(id, 2);
  EXPECT_EQ(press("42", two, true), "allowed");
  EXPECT_EQ(h.answer_of_last().try_receive(), ApprovalOutcome{ApprovalOutcome::Allowed{"telegram:42"}});
  EXPECT_EQ(h.hub->approvals().get(two.id)->answered_by, "telegram:42");
  // An account with approve may allow up to this tier from chat, but only deny the next one up.
  EXPECT_EQ(press("42", h.ask(id, 3), true), "this needs a signature from a paired device, not a chat button");
  EXPECT_EQ(press("42", h.ask(id, 3), false), "denied");

  // "chat" alone may deny, never allow.
  ApprovalInfo one = h.ask(id, 1);
  EXPECT_EQ(press("7", one, true), may_not);
  EXPECT_EQ(press("7", one, false), "denied");

  // No account, a revoked one, or any while the remote access is cut: the table is not asked.
  ApprovalInfo kept = h.ask(id, 2);
  // Neither an unknown user nor a revoked account may even deny, and the approval stays pending.
  EXPECT_EQ(press("1000", kept, false), may_not);
  EXPECT_EQ(press("9", kept, false), may_not);
  EXPECT_EQ(h.hub->approvals().get(kept.id)->state, ApprovalState::pending);
  h.conversations->cut_remote_access();
  ApprovalInfo during_cut = h.ask(id, 2);
  EXPECT_EQ(press("42", during_cut, true), may_not);
  EXPECT_EQ(h.hub->approvals().get(during_cut.id)->state, ApprovalState::pending);
  auto refused = h.kinds_of("approval.refused");
  // The reply says the sender may not answer, while the audit records that the account counted as
  // unpaired during the cut.
  EXPECT_EQ(refused.back(), R"(telegram:42 telegram {"approval":")" + during_cut.id + R"(","why":"not a paired account"})");

  // The same checks reach a chat caller through the operation.
  h.hub->restore_remote_access();
  const Caller chat = testing::chat_caller({"read", "chat", "approve"});
  ApprovalInfo by_op = h.ask(id, 2);
  EXPECT_EQ(h.ok(chat, "approval.answer", h.answer_args(by_op, true)), Value(Object{{"id", by_op.id}, {"state", "allowed"}}));
  EXPECT_EQ(h.refused(chat, "approval.answer", h.answer_args(h.ask(id, 3), true)),
            "forbidden: this needs a signature from a paired device, not a chat button");
}

TEST(ApprovalAnswer, ALateAnswerExpiresTheApprovalAndSaysSoOnce) {
  AnswerHub h;
  const std::string id = h.create();
  ApprovalInfo a = h.ask(id, 2);
  // Read once so that the list taken at the end holds only what the expiry produced.
  h.emitted();

  h.f.now->store(a.expires);
  EXPECT_EQ(h.refused(kOwner, "approval.answer", Value(h.answer_args(a, true))),
            "expired: already Expired: an approval is answered once");
  // The asker hears Expired from the first late answer.
  EXPECT_EQ(h.answer_of_last().try_receive(), ApprovalOutcome{ApprovalOutcome::Expired{}});
  // A second late answer and the clock's tick find it expired already and say nothing more.
  EXPECT_EQ(h.refused(kOwner, "approval.answer", Value(h.answer_args(a, false))),
            "expired: already Expired: an approval is answered once");
  h.conversations->expire_due();

  auto seen = h.emitted();
  std::vector<std::string> kinds;
  for (const auto& e : seen) kinds.push_back(e.kind);
  // Exactly one expired event and one conversation update, despite two late answers and a tick.
  EXPECT_EQ(kinds, (std::vector<std::string>{"approval.expired", "conversation.updated"}));
  EXPECT_EQ(seen[0].data, Value(Object{{"id", a.id}}));
  EXPECT_EQ(h.kinds_of("approval.expired"),
            (std::vector<std::string>{R"(hub hub {"approval":")" + a.id + R"(","summary":"rm -rf build"})"}));
  // Both late answers are still audited as refusals.
  EXPECT_EQ(h.kinds_of("approval.refused").size(), 2u);
}

TEST(ApprovalAnswer, NobodyAnswersAndTheAskerHearsExpiredWhileOthersAreAnswered) {
  AnswerHub h;
  const std::string id = h.create();
  // A write in ask mode is put to the owner; the request blocks until the clock expires it.
  std::promise<ApprovalOutcome> done;
  auto outcome = done.get_future();
  std::thread asker([&] {
    // Blocks in this thread until the approval it opens ends, so the test must expire it before
    // join.
    done.set_value(handle_approval_request(*h.conversations, id, "Write", Object{{"file_path", "/tmp/x"}, {"content", "x"}}));
  });
  std::optional<ApprovalInfo> waiting;
  // Polls up to 1000 times, 5 ms apart, until the approval this request opened shows up.
  for (int i = 0; i < 1000 && !waiting; ++i) {
    for (const auto& a : h.hub->approvals().list())
      if (a.requester == "claude") waiting = a;
    if (!waiting) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(waiting);

  // Meanwhile others come and go.
  ApprovalInfo answered = h.ask(id, 2, "other");
  ASSERT_TRUE(h.call(kOwner, "approval.answer", h.answer_args(answered, true)).ok);
  ApprovalInfo gone = h.ask(id, 2, "short-lived");
  // One millisecond short of its expiry, so it is still pending and the conversation still waits.
  h.f.now->store(gone.expires - 1);
  EXPECT_EQ(outcome.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(h.row(id).info.state, ConversationState::waiting);

  // One tick at the waiting request's expiry ends it and the short-lived one.
  h.f.now->store(waiting->expires);
  // Both approvals have expiry times at or before the clock now, so this single tick ends both.
  h.conversations->expire_due();
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  asker.join();
  EXPECT_EQ(outcome.get(), ApprovalOutcome{ApprovalOutcome::Expired{}});
  EXPECT_EQ(h.hub->approvals().get(gone.id)->state, ApprovalState::expired);
  // With nothing pending left, the conversation goes back to idle.
  EXPECT_EQ(h.row(id).info.state, ConversationState::idle);
  auto refused = h.audited("action.refused");
  ASSERT_EQ(refused.size(), 1u);
  // The blocked write is audited once as refused, with the outcome Expired.
  EXPECT_EQ(refused[0].data.find("outcome")->as_string(), "Expired");
}

TEST(ApprovalAnswer, ADeniedTrustedModeRequestLeavesAnIdleConversationIdle) {
  AnswerHub h;
  const std::string id = h.create();
  const Caller chat = testing::chat_caller({"read", "chat", "approve"});
  // Switching to trusted mode opens an approval, the only one this hub has, so index 0 is it.
  ASSERT_TRUE(h.conversations->set_mode(chat, id, "trusted", 10));
  auto a = h.hub->approvals().list().at(0);
  EXPECT_EQ(h.row(id).info.state, ConversationState::waiting);
  // Denying it returns the conversation to idle instead of leaving it waiting.
  ASSERT_TRUE(answer_approval_as_desk(*h.conversations, a.id, a.hash, false));
  EXPECT_EQ(h.row(id).info.state, ConversationState::idle);
}

TEST(ApprovalAnswer, TheTurnFlagFollowsTheTurn) {
  AnswerHub h;
  const std::string id = h.create();
  // ASSERT inside the lambda returns only from the lambda, not from the test.
  auto send = [&] { ASSERT_TRUE(h.call(kOwner, "message.send", Object{{"conversation", id}, {"text", "go"}}).ok); };
  EXPECT_FALSE(h.conversations->running_turns().is_set(id));
  send();
  EXPECT_TRUE(h.conversations->running_turns().is_set(id));
  // The flag is cleared by the turn ending, by the worker ending, and by stop, each tried in turn
  // below.
  h.conversations->turn_ended(id);
  EXPECT_FALSE(h.conversations->running_turns().is_set(id));
  send();
  h.conversations->ended(id, h.conversations->workers().find(id), "claude code exited");
  EXPECT_FALSE(h.conversations->running_turns().is_set(id));
  send();
  ASSERT_TRUE(h.call(kOwner, "stop", Object{{"conversation", id}}).ok);
  EXPECT_FALSE(h.conversations->running_turns().is_set(id));

  // A send the worker refuses ends the turn at once.
  auto refusing = std::make_shared<RecordingWorker>();
  refusing->send_error = "the pipe is closed";
  // Replaces the conversation's worker with one whose send fails, so the next message sees the
  // error.
  h.conversations->workers().insert(id, refusing);
  EXPECT_FALSE(h.call(kOwner, "message.send", Object{{"conversation", id}, {"text", "go"}}).ok);
  EXPECT_FALSE(h.conversations->running_turns().is_set(id));
}

// Where the owner is sent for an answer a button may not give: a phone link only through a road
// that is up now, the tailnet before the relay; else this computer's page, when it is up.
TEST(ApprovalReach, APhoneLinkOnlyThroughARoadThatIsUp) {
  ConversationHub h;
  // No listener and no road: neither a link nor this computer's page.
  EXPECT_EQ(approval_reach(*h.hub, "a_1"), (ApprovalReach{std::nullopt, false}));
  EXPECT_EQ(approval_reach_line(approval_reach(*h.hub, "a_1")), std::nullopt);
  // A listen address alone makes this computer's page the fallback.
  h.hub->links().set("listen", "127.0.0.1:7425");
  // The relay's page as a status, with the relay not connected, is no road.
  h.hub->links().set("relay_page", "https://relay.example/p/abc");
  // Like the relay page, a tailnet address given as a status is no road until it is marked as one.
  h.hub->links().set("tailnet_url", "https://box.tail.example");
  EXPECT_EQ(approval_reach(*h.hub, "a_1"), (ApprovalReach{std::nullopt, true}));
  EXPECT_EQ(approval_reach_line(approval_reach(*h.hub, "a_1")), "Open the hub's page on this computer to approve it.");
  // A road that is up gives its base with "/#approve=" and the id, and no fallback to this
  // computer.
  h.hub->links().set_phone_road("relay", "https://relay.example/p/abc");
  EXPECT_EQ(approval_reach(*h.hub, "a_1"), (ApprovalReach{"https://relay.example/p/abc/#approve=a_1", false}));
  // With both roads up, the tailnet link is chosen.
  h.hub->links().set_phone_road("tailnet", "https://box.tail.example");
  EXPECT_EQ(approval_reach_line(approval_reach(*h.hub, "a_2")),
            "Approve on your phone: https://box.tail.example/#approve=a_2");
  h.hub->links().set_phone_road("tailnet", std::nullopt);
  // With both roads down again, only this computer's page is left.
  h.hub->links().set_phone_road("relay", std::nullopt);
  EXPECT_EQ(approval_reach(*h.hub, "a_1"), (ApprovalReach{std::nullopt, true}));
}

}  // namespace
}  // namespace qm::hub
