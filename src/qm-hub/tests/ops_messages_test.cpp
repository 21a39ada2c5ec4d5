// stop and message.send through the dispatcher, over the real delivery and recording workers.

#include <gtest/gtest.h>

#include "conversation_fixture.hpp"

namespace qm::hub {
namespace {

using qm::proto::ConversationState;
using qm::proto::Object;
using qm::proto::Value;
using testing::chat_caller;
using testing::ConversationHub;
using testing::kOwner;

// Builds the expected stop result: an object whose "stopped" array lists the given ids, empty when
// none was stopped.
Value stopped(std::vector<std::string> ids) {
  return Value(Object{{"stopped", Value(Value::Array(ids.begin(), ids.end()))}});
}

TEST(Stop, AConversationWithoutAWorkerStillGoesIdle) {
  ConversationHub h;
  const std::string id = h.create();
  // The row is put in the working state directly in the store, with no worker launched, so stop
  // has nothing to stop but must still reset the state.
  ASSERT_TRUE(h.hub->store().update_conversation_state(id, std::nullopt, ConversationState::working));
  h.conversations->turn_taint().mark(id);
  // Drains the events so far, so the check below sees only what stop emitted.
  h.emitted();
  // Moving the clock 9000 ms ahead lets the test tell the stop's updated time from the creation
  // time.
  h.f.now->store(testing::kClock + 9000);

  EXPECT_EQ(h.ok(kOwner, "stop", Object{{"conversation", id}}), stopped({}));
  StoredConversation row = h.row(id);
  EXPECT_EQ(row.info.state, ConversationState::idle);
  EXPECT_EQ(row.info.updated, testing::kClock + 9000);
  // Stopping also clears the turn taint marked above.
  EXPECT_FALSE(h.conversations->turn_taint().is_tainted(id));
  auto events = h.emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "conversation.updated");
  // The event carries the row as stored after the stop, with state idle and the new updated time.
  EXPECT_EQ(events[0].data, qm::proto::serialize_conversation_info(row.info));
  auto audit = h.audited("stop");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].conversation, id);
  // The audit entry records that this was not an "all" stop and that no worker was stopped.
  EXPECT_EQ(audit[0].data, Value(Object{{"all", false}, {"stopped", Value::Array{}}}));
}

TEST(Stop, UnknownClosedAndUnnamed) {
  ConversationHub h;
  // An unknown conversation is not an error; nothing is stopped and no event is emitted.
  EXPECT_EQ(h.ok(kOwner, "stop", Object{{"conversation", "c_none"}}), stopped({}));
  EXPECT_TRUE(h.emitted().empty());

  const std::string id = h.create();
  h.ok(kOwner, "conversation.close", Object{{"id", id}});
  h.emitted();
  h.ok(kOwner, "stop", Object{{"conversation", id}});
  // Stopping a closed conversation leaves it closed, yet one conversation.updated event is still
  // emitted for it.
  EXPECT_EQ(h.row(id).info.state, ConversationState::closed);
  EXPECT_EQ(h.kinds(), std::vector<std::string>{"conversation.updated " + id});
  // "all" wins over a named conversation.
  h.ok(kOwner, "stop", Object{{"conversation", id}, {"all", true}});
  // With all set, the audit entry carries no conversation even though one was named.
  EXPECT_EQ(h.audited("stop").back().conversation, std::nullopt);

  // Each of these names neither a string conversation nor all=true: an empty object, all false,
  // all as a string, and a numeric conversation.
  for (const Value& args : {Value(Object{}), Value(Object{{"all", false}}), Value(Object{{"all", "yes"}}),
                            Value(Object{{"conversation", 5}})})
    EXPECT_EQ(h.refused(kOwner, "stop", args), "bad_request: name a conversation, or all") << qm::proto::to_json(args);
  // The scope is checked before the arguments: an empty object from a read-only device is refused
  // as forbidden, not as a bad request.
  EXPECT_EQ(h.refused(testing::device_caller("dev_r", {"read"}), "stop", Object{}),
            "forbidden: this connection has no chat scope");
}

// What message.send handed on, as the delivery audited it.
struct Delivered {
  std::string actor;
  std::string conversation;
  std::string text;
  // Null when the audit entry had no trust key; the same holds for files.
  Value trust;
  Value files;
};

// Launches a recording worker for every conversation.
struct RecordingLauncher final : Launcher {
  // Ignores the sink and the stored row; each launch returns a new RecordingWorker, so sends do
  // not need a real worker process.
  qm::base::Result<std::shared_ptr<Worker>> launch(std::shared_ptr<ConversationSink>,
                                                   const StoredConversation&) override {
    return std::shared_ptr<Worker>(std::make_shared<testing::RecordingWorker>());
  }
};

struct SendHub : ConversationHub {
  std::string c1;
  // c1 is created in the member initializer, after the ConversationHub base is built, so every
  // test starts with one open conversation.
  explicit SendHub(qm::config::HubSettings settings = {})
      : ConversationHub(std::move(settings), std::make_shared<RecordingLauncher>()), c1(create()) {}
  // Rebuilds each delivery from the "message.in" audit entries. A missing or non-string text and a
  // missing conversation become "", and a missing trust or files becomes a null Value.
  std::vector<Delivered> delivered() {
    std::vector<Delivered> out;
    for (const auto& e : audited("message.in")) {
      const Value* text = e.data.find("text");
      out.push_back({e.actor, e.conversation.value_or(""), text && text->is_string() ? text->as_string() : "",
                     e.data.find("trust") ? *e.data.find("trust") : Value(),
                     e.data.find("files") ? *e.data.find("files") : Value()});
    }
    return out;
  }
};

TEST(MessageSend, ArgumentsAsTheyReachTheDelivery) {
  SendHub h;
  // A successful send answers with exactly "message" and "seq", in that order.
  EXPECT_EQ(testing::keys_of(h.ok(kOwner, "message.send", Object{{"conversation", h.c1}, {"text", "hi"}})),
            (std::vector<std::string>{"message", "seq"}));
  // The refused send to c_none writes no message.in entry, which is why four deliveries are
  // expected from four accepted sends.
  EXPECT_EQ(h.refused(kOwner, "message.send", Object{{"conversation", "c_none"}, {"text", "hi"}}),
            "not_found: no conversation c_none");
  // Empty text is accepted. Only the string entries of files survive: 42 and null are dropped,
  // leaving ["f_x"].
  h.ok(kOwner, "message.send", Object{{"conversation", h.c1}, {"text", ""}, {"trust", "forwarded"},
                                      {"files", Value::Array{Value(42), Value("f_x"), Value()}}});
  // files given as a single string, not an array, is delivered as an empty array.
  h.ok(kOwner, "message.send", Object{{"conversation", h.c1}, {"text", "x"}, {"trust", "owner-typed"},
                                      {"files", "f_y"}});
  // A non-string trust is not refused; it falls back to the default trust.
  h.ok(kOwner, "message.send", Object{{"conversation", h.c1}, {"text", "x"}, {"trust", 5}});

  const auto d = h.delivered();
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].actor, "device:dev_o");
  EXPECT_EQ(d[0].conversation, h.c1);
  EXPECT_EQ(d[0].text, "hi");
  // With no trust given, the delivery records owner-typed, and files defaults to an empty array.
  EXPECT_EQ(d[0].trust, Value("owner-typed"));
  EXPECT_EQ(d[0].files, Value(Value::Array{}));
  EXPECT_EQ(d[1].trust, Value("forwarded"));
  EXPECT_EQ(d[1].files, Value(Value::Array{Value("f_x")}));
  EXPECT_EQ(d[2].trust, Value("owner-typed"));
  EXPECT_EQ(d[2].files, Value(Value::Array{}));
  EXPECT_EQ(d[3].trust, Value("owner-typed"));
}

TEST(MessageSend, RefusalsNeverReachTheDelivery) {
  SendHub h;
  // Trust values are matched exactly: "Forwarded" differs from the accepted "forwarded" only in
  // case and is refused, and "web" is not one a client may claim.
  const std::pair<Value, std::string> cases[] = {
      {Object{{"text", "hi"}}, "bad_request: conversation is required"},
      {Object{{"conversation", 1}, {"text", "hi"}}, "bad_request: conversation is required"},
      {Object{{"conversation", h.c1}}, "bad_request: text is required"},
      {Object{{"conversation", h.c1}, {"text", "hi"}, {"trust", "Forwarded"}},
       "bad_request: trust Forwarded cannot be claimed by a client"},
      {Object{{"conversation", h.c1}, {"text", "hi"}, {"trust", "web"}},
       "bad_request: trust web cannot be claimed by a client"},
  };
  for (const auto& [args, refusal] : cases) EXPECT_EQ(h.refused(kOwner, "message.send", args), refusal);
  // No refused send reached the delivery.
  EXPECT_TRUE(h.delivered().empty());
  EXPECT_EQ(h.refused(testing::device_caller("dev_r", {"read"}), "message.send", Object{}),
            "forbidden: this connection has no chat scope");
}

TEST(MessageSend, TheTwentyFirstMessageOfOneSenderWithinAMinuteIsRefused) {
  SendHub h;
  // Counted before the conversation is looked at: messages to a missing one count too.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(h.call(kOwner, "message.send", Object{{"conversation", "c_none"}, {"text", "hi"}}).error->message,
              "no conversation c_none");
  // The twenty-first send goes to a real conversation and is still refused, because the count was
  // reached first.
  std::string refusal = h.refused(kOwner, "message.send", Object{{"conversation", h.c1}, {"text", "hi"}});
  EXPECT_TRUE(refusal.starts_with("rate_limited: slow down, try again in ")) << refusal;
  // The wait reported is rounded so that it never reads 0 s while the sender is still held back.
  EXPECT_NE(refusal, "rate_limited: slow down, try again in 0 s");
  EXPECT_TRUE(h.delivered().empty());
  // Another sender has a count of its own; a minute later this one may go on.
  h.ok(testing::device_caller("dev_2", {"chat"}), "message.send", Object{{"conversation", h.c1}, {"text", "hi"}});
  // kClock is in milliseconds; adding 60000 moves the wall clock one minute on, past the window.
  h.f.now->store(testing::kClock + 60000);
  h.ok(kOwner, "message.send", Object{{"conversation", h.c1}, {"text", "hi"}});
  // Exactly two deliveries: dev_2's send and the owner's send after the minute.
  EXPECT_EQ(h.delivered().size(), 2u);
}

TEST(MessageSend, ChatMessagesOfTheSameActorShareTheCount) {
  qm::config::HubSettings settings;
  settings.limits.messages_per_minute = 3;
  SendHub h(settings);
  const Caller chat = chat_caller({"chat"});
  // The limiter is fed seconds, so the millisecond clock is divided by 1000.
  const uint64_t now = static_cast<uint64_t>(testing::kClock / 1000);
  // What the chat channel counts for each message of this account.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(h.hub->limiter().hit("sender:telegram:42", 3, 60, now));
  // The chat caller's message.send counts on the same sender key, so its first send through the
  // hub is already refused.
  EXPECT_TRUE(h.refused(chat, "message.send", Object{{"conversation", h.c1}, {"text", "hi"}})
                  .starts_with("rate_limited: slow down, try again in "));
  // The owner device counts on a different key and is not affected.
  h.ok(kOwner, "message.send", Object{{"conversation", h.c1}, {"text", "hi"}});
}

}  // namespace
}  // namespace qm::hub
