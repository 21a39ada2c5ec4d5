/*
 * Tests the read-scoped operations pane.list, pane.read, conversation.history and audit.tail
 * through the hub's dispatcher. Pane operations go to the desk client: PaneHub installs a
 * SocketDesk that makes one control-socket exchange per request, and FakeApp listens on that
 * socket. FakeApp answers each connection with the next queued reply and records the request lines
 * it received. History and audit tests instead seed the store directly and check which entries
 * come back, and in what order, for given limit, after and id arguments.
 */
#include <gtest/gtest.h>

#include "fake_app.hpp"
#include "ops_test_support.hpp"
#include "qm-proto/control_socket.hpp"

namespace qm::hub {
namespace {

using qm::proto::Object;
using qm::proto::Value;
using qm::testing::FakeApp;
using qm::testing::FakeReply;
using testing::device_caller;
using testing::OpsHub;

// Device with only the read scope, which every operation here needs.
const Caller kReader = device_caller("dev_r", {"read"});

// The desk client as the daemon builds it: one exchange per request on the control socket.
class SocketDesk final : public DeskControl {
 public:
  explicit SocketDesk(std::string path) : path_(std::move(path)) {}
  // Each request opens a new exchange with a 10 s timeout. A control error is turned into text
  // with describe_control_error and returned as the error, which the hub reports as unavailable,
  // as the tests below expect.
  qm::base::Result<qm::proto::Response> request(const qm::proto::ControlCommand& command) override {
    auto reply = qm::proto::send_control_command(path_, command, std::chrono::seconds(10));
    if (!reply) return qm::base::unexpected(qm::proto::describe_control_error(reply.error()));
    return std::move(*reply);
  }

 private:
  std::string path_;
};

// A hub whose terminal application socket lives in its own temp directory.
struct PaneHub : OpsHub {
  PaneHub()
      : OpsHub({}, [](testing::HubFixture& fixture) {
          // The callback given to OpsHub sets the fixture's desk to a SocketDesk on a socket
          // inside the fixture's temp directory.
          fixture.desk = std::make_shared<SocketDesk>(fixture.dir / "quellmark.sock");
        }) {}
  // Same path as the SocketDesk above, so a FakeApp bound here receives the hub's requests.
  std::string socket() const { return f.dir / "quellmark.sock"; }
};

TEST(PaneOperations, AHubWithoutADeskClientNeverReachesTheApplication) {
  OpsHub h;
  // With no desk client at all, the refusal reads the same as when the application cannot be
  // reached.
  EXPECT_EQ(h.refused(kReader, "pane.list"), "unavailable: quellmark is not running");
}

TEST(PaneOperations, ApplicationUnreachableRefusingOrUnreadable) {
  PaneHub h;
  // Before FakeApp is created nothing listens on the socket, so both operations fail at connect
  // with the same unavailable message.
  EXPECT_EQ(h.refused(kReader, "pane.list"), "unavailable: quellmark is not running");
  EXPECT_EQ(h.refused(kReader, "pane.read", Object{{"tab", 1}}), "unavailable: quellmark is not running");

  FakeApp app(h.socket());
  // Replies are used in order, one per call. ok false without an error gives "the shell refused".
  // An error text is passed on as given. Text that is not JSON is quoted after "unreadable reply".
  // A close without a reply gives only the fixed prefix.
  app.reply(FakeReply::line(R"({"ok":false})"));
  app.reply(FakeReply::line(R"({"ok":false,"error":"no tab 9"})"));
  app.reply(FakeReply::line("not json"));
  app.reply(FakeReply::silent_close());
  EXPECT_EQ(h.refused(kReader, "pane.list"), "unavailable: the shell refused");
  EXPECT_EQ(h.refused(kReader, "pane.read", Object{{"tab", 9}}), "unavailable: no tab 9");
  EXPECT_EQ(h.refused(kReader, "pane.list"), "unavailable: unreadable reply from the app: not json");
  // rfind with position 0 returning 0 is a starts-with test, since the wording after the prefix is
  // not fixed here.
  EXPECT_EQ(h.refused(kReader, "pane.list").rfind("unavailable: unreadable reply from the app", 0), 0u);
}

TEST(PaneOperations, ListMapsEveryEntryToTheSixKeys) {
  PaneHub h;
  FakeApp app(h.socket());
  // Every entry is mapped to six keys in the hub's own order. cwd is dropped, missing keys become
  // null, and the non-object "junk" becomes an all-null entry. vim's entry lists title before id,
  // yet it comes out with id first.
  app.reply(FakeReply::line(
      R"({"ok":true,"data":[{"id":1,"title":"zsh","profile":"default","agent":null,"active":true,"exited":false,"cwd":"/x"},)"
      R"({"title":"vim","id":2},"junk"]})"));
  // data that is an object rather than an array, and a reply with no data, both give an empty
  // list.
  app.reply(FakeReply::line(R"({"ok":true,"data":{"id":1}})"));
  app.reply(FakeReply::line(R"({"ok":true})"));
  EXPECT_EQ(qm::proto::to_json(h.ok(kReader, "pane.list")),
            R"([{"id":1,"title":"zsh","profile":"default","agent":null,"active":true,"exited":false},)"
            R"({"id":2,"title":"vim","profile":null,"agent":null,"active":null,"exited":null},)"
            R"({"id":null,"title":null,"profile":null,"agent":null,"active":null,"exited":null}])");
  EXPECT_EQ(h.ok(kReader, "pane.list"), Value(Value::Array{}));
  EXPECT_EQ(h.ok(kReader, "pane.list"), Value(Value::Array{}));
  // Waits until all three connections were made, so requests() holds every line before it is
  // indexed.
  ASSERT_TRUE(app.wait_for_connections(3));
  EXPECT_EQ(app.requests()[0], "{\"cmd\":\"tab-list\"}\n");
}

TEST(PaneOperations, ReadStripsTerminalSequencesAndSendsTheLines) {
  PaneHub h;
  FakeApp app(h.socket());
  app.reply(FakeReply::line(
      R"({"ok":true,"data":{"text":"\u001b]0;title\u0007$ ls\r\n\u001b[31mred\u001b[0m file\u001b(B\n"}})"));
  app.reply(FakeReply::line(R"({"ok":true,"data":{"lines":3}})"));
  app.reply(FakeReply::line(R"({"ok":true,"data":{"text":5}})"));
  // With no lines given, 60 are asked for. The title sequence, colour codes and charset sequence
  // are removed, and \r\n becomes \n, giving "$ ls\nred file\n".
  EXPECT_EQ(h.ok(kReader, "pane.read", Object{{"tab", 3}}), Value(Object{{"tab", 3}, {"text", "$ ls\nred file\n"}}));
  // lines is capped at 2000. A data object without a text string gives empty text, as does text
  // that is a number in the third reply.
  EXPECT_EQ(h.ok(kReader, "pane.read", Object{{"tab", 4}, {"lines", 100000}}), Value(Object{{"tab", 4}, {"text", ""}}));
  // Tab 0 is valid, and lines of 0 is sent as 0 rather than replaced by the default.
  EXPECT_EQ(h.ok(kReader, "pane.read", Object{{"tab", 0}, {"lines", 0}}), Value(Object{{"tab", 0}, {"text", ""}}));
  ASSERT_TRUE(app.wait_for_connections(3));
  auto sent = app.requests();
  EXPECT_EQ(sent[0], "{\"cmd\":\"tab-read\",\"tab\":3,\"lines\":60}\n");
  EXPECT_EQ(sent[1], "{\"cmd\":\"tab-read\",\"tab\":4,\"lines\":2000}\n");
  EXPECT_EQ(sent[2], "{\"cmd\":\"tab-read\",\"tab\":0,\"lines\":0}\n");
}

TEST(PaneOperations, TabMustBeANonNegativeIntegerAndScopeComesFirst) {
  PaneHub h;
  // Missing, string, negative, fractional and array tab values all give the same refusal.
  for (Value tab : {Value(), Value("3"), Value(-1), Value(2.5), Value(Value::Array{})}) {
    Object args;
    if (!tab.is_null()) args.insert_or_assign("tab", tab);
    EXPECT_EQ(h.refused(kReader, "pane.read", args), "bad_request: tab is required") << qm::proto::to_json(tab);
  }
  // Scope is checked before arguments: pane.read without any tab is refused as forbidden, not as a
  // bad request.
  EXPECT_EQ(h.refused(device_caller("d", {"chat"}), "pane.read"), "forbidden: this connection has no read scope");
  EXPECT_EQ(h.refused(device_caller("d", {}), "pane.list"), "forbidden: this connection has no read scope");
}

// Builds message m<i> from owner over web, with text "text <i>" and the given time stamp.
qm::proto::MessageInfo message(const std::string& conversation, int i, int64_t ts) {
  qm::proto::MessageInfo m;
  m.id = "m" + std::to_string(i);
  m.conversation = conversation;
  m.sender = "owner";
  m.channel = "web";
  m.text = "text " + std::to_string(i);
  m.ts = ts;
  return m;
}

std::vector<std::string> ids_of(const Value& list) {
  std::vector<std::string> out;
  // Non-string ids show as "?" so a malformed entry is visible in the comparison.
  for (const auto& v : list.as_array()) out.push_back(v.find("id")->is_string() ? v.find("id")->as_string() : "?");
  return out;
}

TEST(HistoryOperation, NewestMessagesOldestFirst) {
  OpsHub h;
  StoredConversation c;
  c.info.id = "c_1";
  c.info.title = "one";
  c.info.origin = "web";
  ASSERT_TRUE(h.hub->store().insert_conversation(c).has_value());
  // Two messages share a time stamp: they keep the order they were stored in.
  for (int i = 1; i <= 12; ++i)
    ASSERT_TRUE(h.hub->store().insert_message(message("c_1", i, 1000 + (i == 12 ? 11 : i)), uint64_t(i)).has_value());

  // A limit of 5 returns the five newest, oldest first, so m12 stays after m11 despite the shared
  // stamp.
  EXPECT_EQ(ids_of(h.ok(kReader, "conversation.history", Object{{"id", "c_1"}, {"limit", 5}})),
            (std::vector<std::string>{"m8", "m9", "m10", "m11", "m12"}));
  // A limit given as a string does not cap the result: all twelve messages come back.
  Value all = h.ok(kReader, "conversation.history", Object{{"id", "c_1"}, {"limit", "5"}});
  EXPECT_EQ(all.as_array().size(), 12u);
  EXPECT_EQ(all.as_array()[0], qm::proto::serialize_message_info(message("c_1", 1, 1001)));
  // Limit 0 gives an empty list, but an unknown conversation is still refused with limit 0, so the
  // lookup is not skipped.
  EXPECT_EQ(h.ok(kReader, "conversation.history", Object{{"id", "c_1"}, {"limit", 0}}), Value(Value::Array{}));
  EXPECT_EQ(h.refused(kReader, "conversation.history", Object{{"id", "c_x"}, {"limit", 0}}),
            "not_found: no conversation c_x");
  EXPECT_EQ(h.refused(kReader, "conversation.history", Object{{"id", 5}}), "bad_request: id is required");
}

TEST(AuditTailOperation, PagesByLimitAndAfter) {
  OpsHub h;
  Hub& hub = *h.hub;
  // The fixture's setup may already have written audit entries; the loop tops the log up to 150 in
  // all, with ids 1 to 150.
  const auto before = static_cast<int64_t>(h.f.audited().size());
  for (int64_t i = before; i < 150; ++i)
    ASSERT_TRUE(hub.audit("test.entry", "desk", "desk", std::nullopt, Value(Object{{"n", i}})).has_value());
  ASSERT_EQ(h.f.audited().size(), 150u);

  auto ids = [](const Value& list) {
    std::vector<int64_t> out;
    for (const auto& e : list.as_array()) out.push_back(static_cast<int64_t>(e.find("id")->as_u64()));
    return out;
  };
  auto range = [](int64_t from, int64_t to) {
    std::vector<int64_t> out;
    for (int64_t i = from; i <= to; ++i) out.push_back(i);
    return out;
  };
  // With no arguments, the 100 newest come back, oldest first: ids 51 to 150.
  EXPECT_EQ(ids(h.ok(kReader, "audit.tail")), range(51, 150));
  EXPECT_EQ(ids(h.ok(kReader, "audit.tail", Object{{"limit", 100000}})), range(1, 150));
  // limit is applied from the newest end of what follows after: after 10 with limit 5 gives 146 to
  // 150, not 11 to 15.
  EXPECT_EQ(ids(h.ok(kReader, "audit.tail", Object{{"limit", 5}, {"after", 10}})), range(146, 150));
  EXPECT_EQ(ids(h.ok(kReader, "audit.tail", Object{{"after", 140}})), range(141, 150));
  // range(1, 0) is an empty vector. Nothing comes after the last id, and an after of UINT64_MAX
  // does not wrap around.
  EXPECT_EQ(ids(h.ok(kReader, "audit.tail", Object{{"after", 150}})), range(1, 0));
  EXPECT_EQ(ids(h.ok(kReader, "audit.tail", Object{{"after", uint64_t(UINT64_MAX)}})), range(1, 0));
  EXPECT_EQ(ids(h.ok(kReader, "audit.tail", Object{{"limit", 0}})), range(1, 0));
  // A malformed after counts as absent.
  EXPECT_EQ(ids(h.ok(kReader, "audit.tail", Object{{"limit", 2}, {"after", -5}})), range(149, 150));

  // The entry object: seven keys in order, the hash left out.
  ASSERT_TRUE(hub.audit("revoked", "device:d1", "web", std::string("c_9"), Value(Object{{"id", "x"}})).has_value());
  Value last = h.ok(kReader, "audit.tail", Object{{"limit", 1}}).as_array().at(0);
  EXPECT_EQ(qm::proto::to_json(last),
            R"({"id":151,"ts":1700000000000,"kind":"revoked","actor":"device:d1","channel":"web","conversation":"c_9","data":{"id":"x"}})");
  // After 149 with limit 2 gives 150 and 151. Entry 150 was written with no conversation and
  // carries an explicit null.
  EXPECT_EQ(*h.ok(kReader, "audit.tail", Object{{"limit", 2}, {"after", 149}}).as_array().at(0).find("conversation"),
            Value());
}

}  // namespace
}  // namespace qm::hub
