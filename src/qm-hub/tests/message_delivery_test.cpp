// The delivery through message.send: its refusals, the worker map, the composed text and
// the turn taint.
#include <thread>

#include <gtest/gtest.h>

#include "conversation_fixture.hpp"
#include "faulty_vfs.hpp"
#include "qm-hub/conversations/conversations.hpp"

namespace qm::hub {
namespace {

using qm::proto::ConversationState;
using qm::proto::Object;
using qm::proto::Value;
using testing::ConversationHub;
using testing::kOwner;
using testing::RecordingWorker;
using testing::ScriptedLauncher;

// Keeps a handle on the ScriptedLauncher it hands to ConversationHub, so tests can queue, gate and
// inspect worker launches.
struct DeliveryHub : ConversationHub {
  std::shared_ptr<ScriptedLauncher> launcher;
  explicit DeliveryHub(std::shared_ptr<ScriptedLauncher> l = std::make_shared<ScriptedLauncher>())
      : ConversationHub({}, l), launcher(l) {}
  // Sends as the owner and expects success; conversation and text overwrite any keys of the same
  // name in more.
  Value send(const std::string& conversation, const std::string& text, Object more = {}) {
    more.insert_or_assign("conversation", conversation);
    more.insert_or_assign("text", text);
    return ok(kOwner, "message.send", Value(std::move(more)));
  }
  // Returns the refusal as a kind, a colon and a message, for a call expected to fail.
  std::string refuse(const std::string& conversation, const std::string& text, const Caller& caller = kOwner) {
    return refused(caller, "message.send", Object{{"conversation", conversation}, {"text", text}});
  }
  // Reads at most 100 recent messages straight from the store.
  std::vector<qm::proto::MessageInfo> messages(const std::string& id) { return hub->store().recent_messages(id, 100); }
};

// Each refusal must leave no audit entry, no stored message and no launch.
TEST(DeliverMessageIn, RefusalsInOrder) {
  DeliveryHub h;
  const std::string open = h.create();
  const std::string closed = h.create();
  ASSERT_TRUE(h.hub->store().update_conversation_closed(closed));
  struct Case {
    std::string conversation;
    std::string text;
    Caller caller;
    std::string refused;
  };
  // Each case trips one check; 65537 bytes is one byte over the 64 KiB limit.
  const Case cases[] = {
      {"c_nothere", "hi", kOwner, "not_found: no conversation c_nothere"},
      // The state is read before the length.
      {closed, std::string(70000, 'x'), kOwner, "conflict: the conversation is closed"},
      {open, std::string(65537, 'x'), kOwner, "bad_request: the message is too long (64 KiB at most)"},
      {open, "hi", testing::device_caller("dev_r", {"read"}), "forbidden: this connection has no chat scope"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.refuse(c.conversation, c.text, c.caller), c.refused);
  EXPECT_TRUE(h.audited("message.in").empty());
  EXPECT_TRUE(h.messages(open).empty());
  EXPECT_TRUE(h.launcher->launched().empty());

  // Exactly 64 KiB passes.
  auto v = h.send(open, std::string(65536, 'y'));
  EXPECT_TRUE(v.find("message") && v.find("seq"));
  EXPECT_EQ(h.audited("message.in").size(), 1u);
}

// With writes to audit.db failing, nothing is stored, emitted or launched, and the conversation
// stays idle.
TEST(DeliverMessageIn, AnUnwritableAuditLogStopsTheMessageBeforeAnythingElse) {
  auto& disk = testing::FaultyDisk::install();
  DeliveryHub h;
  const std::string id = h.create();
  h.emitted();
  disk.fail(testing::DiskOp::write, h.f.dir / "audit.db", testing::DiskFault::io, testing::FaultyDisk::kUntilHealed);
  const std::string refused = h.refuse(id, "hi");
  disk.heal();
  // rfind at position 0 checks the prefix only; the parenthesis opens a detail that varies.
  EXPECT_EQ(refused.rfind("internal: the audit log is not writable, so the message was not acted on (", 0), 0u)
      << refused;
  EXPECT_TRUE(h.messages(id).empty());
  EXPECT_TRUE(h.emitted().empty());
  EXPECT_TRUE(h.launcher->launched().empty());
  EXPECT_EQ(h.row(id).info.state, ConversationState::idle);
}

// A worker whose send fails is taken out of the map and closed, the refusal carries its error as
// unavailable, and a hub message stores why it stopped.
TEST(DeliverMessageIn, ASendErrorRemovesAndClosesTheWorker) {
  DeliveryHub h;
  const std::string id = h.create();
  auto worker = std::make_shared<RecordingWorker>();
  worker->send_error = "claude code exited";
  h.launcher->then(std::shared_ptr<Worker>(worker));
  EXPECT_EQ(h.refuse(id, "hi"), "unavailable: claude code exited");
  EXPECT_EQ(h.conversations->workers().find(id), nullptr);
  EXPECT_EQ(worker->calls(), (std::vector<std::string>{"send hi", "close"}));
  EXPECT_EQ(h.row(id).info.state, ConversationState::idle);
  auto stored = h.messages(id);
  // The owner's text and the hub's notice of the stop.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].text, "The worker stopped: claude code exited");
  EXPECT_EQ(stored[1].channel, "hub");
}

// stop leaves the worker mapped; only its end report through ended removes it.
TEST(DeliverMessageIn, StopLeavesTheRemovalToTheWorkersEnd) {
  DeliveryHub h;
  const std::string id = h.create();
  h.send(id, "hi");
  auto worker = h.conversations->workers().find(id);
  ASSERT_NE(worker, nullptr);
  h.ok(kOwner, "stop", Object{{"conversation", id}});
  EXPECT_EQ(h.conversations->workers().find(id), worker);
  h.conversations->ended(id, worker, "stopped");
  EXPECT_EQ(h.conversations->workers().find(id), nullptr);
}

// A gated launch holds one sender thread while a send to another conversation launches and gets
// its worker.
TEST(DeliverMessageIn, ALauncherBlockedOnOneConversationNeverBlocksAnother) {
  DeliveryHub h;
  const std::string slow = h.create();
  const std::string quick = h.create();
  h.launcher->gate(slow);
  std::thread blocked([&] { h.send(slow, "slow"); });
  // Waits until the gated launch has begun, so the quick send truly overlaps it.
  ASSERT_TRUE(h.launcher->wait_arrived(1));
  h.send(quick, "quick");
  EXPECT_NE(h.conversations->workers().find(quick), nullptr);
  EXPECT_EQ(h.conversations->workers().find(slow), nullptr);
  h.launcher->open();
  blocked.join();
  EXPECT_NE(h.conversations->workers().find(slow), nullptr);
}

// Worker A is stopping (its end report still to come) when a message launches B; two launches
// race for one conversation.
TEST(DeliverMessageIn, ALateEndReportKeepsTheSuccessorAndARacingLaunchIsClosed) {
  DeliveryHub h;
  const std::string id = h.create();
  auto a = std::make_shared<RecordingWorker>();
  h.launcher->then(std::shared_ptr<Worker>(a));
  h.send(id, "one");
  // A left the map (a failed send elsewhere, say), and B arrives before A reports its end.
  ASSERT_TRUE(h.conversations->workers().remove_if(id, a));
  auto b = std::make_shared<RecordingWorker>();
  h.launcher->then(std::shared_ptr<Worker>(b));
  h.send(id, "two");
  ASSERT_EQ(h.conversations->workers().find(id), b);
  // The end report names A, so B, now mapped, stays.
  h.conversations->ended(id, a, "claude code exited");
  EXPECT_EQ(h.conversations->workers().find(id), b);

  // Two deliveries launch at once; the later one's worker is closed, the message goes to the first.
  const std::string other = h.create();
  auto first = std::make_shared<RecordingWorker>();
  auto second = std::make_shared<RecordingWorker>();
  h.launcher->then(std::shared_ptr<Worker>(first));
  h.launcher->then(std::shared_ptr<Worker>(second));
  h.launcher->gate(other);
  std::thread t1([&] { h.send(other, "x"); });
  std::thread t2([&] { h.send(other, "y"); });
  // The count includes the two earlier launches, so 4 means both racing launches have arrived.
  ASSERT_TRUE(h.launcher->wait_arrived(4));
  h.launcher->open();
  t1.join();
  t2.join();
  auto kept = h.conversations->workers().find(other);
  ASSERT_TRUE(kept == first || kept == second);
  auto lost = kept == first ? second : first;
  // The losing worker is only closed, never sent to, while the kept one gets both messages.
  EXPECT_EQ(lost->calls(), std::vector<std::string>{"close"});
  EXPECT_EQ(std::static_pointer_cast<RecordingWorker>(kept)->calls().size(), 2u);
}

// Only files stored for this conversation are attached: foreign and unknown ids are left out of
// the text and the stored message, though the audit keeps the list as sent.
TEST(DeliverMessageIn, ComposedTextAttachmentsAndTaint) {
  DeliveryHub h;
  const std::string id = h.create();
  const std::string other = h.create();
  ASSERT_TRUE(h.hub->store().insert_file({"f_mine", "notes.txt", "text/plain", 12}, id, "/files/f_mine", 1));
  ASSERT_TRUE(h.hub->store().insert_file({"f_theirs", "x.txt", "text/plain", 3}, other, "/files/f_theirs", 1));
  auto worker = std::make_shared<RecordingWorker>();
  h.launcher->then(std::shared_ptr<Worker>(worker));

  // Forwarded trust taints the turn and labels the text web:forwarded.
  h.send(id, "look", Object{{"trust", "forwarded"}, {"files", Value::Array{"f_mine", "f_theirs", "f_none"}}});
  EXPECT_TRUE(h.conversations->turn_taint().is_tainted(id));
  ASSERT_EQ(worker->calls().size(), 1u);
  const std::string sent = worker->calls()[0];
  EXPECT_NE(sent.find("web:forwarded"), std::string::npos) << sent;
  EXPECT_NE(sent.find("attached file notes.txt (text/plain, 12 bytes), saved at /files/f_mine"), std::string::npos)
      << sent;
  EXPECT_NE(sent.find("attachment"), std::string::npos);
  EXPECT_EQ(sent.find("x.txt"), std::string::npos);
  auto stored = h.messages(id);
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_EQ(stored[0].attachments.size(), 1u);
  EXPECT_EQ(stored[0].attachments[0].id, "f_mine");
  auto audit = h.audited("message.in");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(*audit[0].data.find("files"), Value(Value::Array{"f_mine", "f_theirs", "f_none"}));

  // Owner text while working keeps the taint; after the turn ends it clears it.
  h.send(id, "and?");
  EXPECT_TRUE(h.conversations->turn_taint().is_tainted(id));
  h.conversations->turn_ended(id);
  // After turn_ended, plain owner text starts a clean turn and reaches the worker unchanged.
  h.send(id, "new turn");
  EXPECT_FALSE(h.conversations->turn_taint().is_tainted(id));
  EXPECT_EQ(worker->calls().back(), "send new turn");
}

// A pane target gets the raw text with no attachment lines, while the attachment is still stored
// with the message.
TEST(DeliverMessageIn, APaneConversationGetsTheTextAlone) {
  DeliveryHub h;
  const std::string id = h.create(Object{{"target", "pane"}, {"pane", 1}});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(h.hub->store().insert_file({"f_1", "a.png", "image/png", 5}, id, "/files/f_1", 1));
  auto worker = std::make_shared<RecordingWorker>();
  h.launcher->then(std::shared_ptr<Worker>(worker));
  h.send(id, "ls", Object{{"files", Value::Array{"f_1"}}});
  EXPECT_EQ(worker->calls(), std::vector<std::string>{"send ls"});
  EXPECT_EQ(h.messages(id)[0].attachments.size(), 1u);
}

}  // namespace
}  // namespace qm::hub
