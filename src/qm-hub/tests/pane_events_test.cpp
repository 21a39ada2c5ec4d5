// Pane events: the tab that carries the session, the limits, the audit and the alert.

#include <gtest/gtest.h>

#include "hub_fixture.hpp"
#include "qm-hub/ops/admin_requests.hpp"
#include "qm-hub/core/desk_control.hpp"
#include "qm-proto/json_writer.hpp"

namespace qm::hub {
namespace {

namespace admin = qm::proto::admin;
using qm::proto::Object;
using qm::proto::Value;

// The terminal application's answer to every tab-list, fixed by the test.
struct ScriptedDesk : DeskControl {
  // Returned unchanged to every request: a successful or refusing response, or an error string as
  // when the application cannot be reached.
  qm::base::Result<qm::proto::Response> answer;
  // Counts requests, so a test can tell which events made the hub ask for the tab list.
  int asked = 0;
  qm::base::Result<qm::proto::Response> request(const qm::proto::ControlCommand&) override {
    ++asked;
    return answer;
  }
};

// One tab entry as the tab list carries it; id and title are Values so a test can give a null id
// or a numeric title.
Value tab(Value id, Value title, std::string session) {
  return Value(Object{{"id", std::move(id)}, {"title", std::move(title)}, {"session", std::move(session)}});
}

// Builds the hub from HubParts by hand so the scripted desk answers its tab-list requests.
struct PaneEvents : ::testing::Test {
  testing::HubFixture f;
  std::shared_ptr<ScriptedDesk> desk = std::make_shared<ScriptedDesk>();
  std::shared_ptr<Hub> hub;
  std::shared_ptr<Conversations> conversations;
  std::optional<Receiver<HubEvent>> events;

  void SetUp() override {
    // The store, the audit log and the hub all read the fixture's shared clock, so advancing f.now
    // moves every one of them.
    auto store = Store::open(f.db_path(), [n = f.now] { return n->load(); });
    ASSERT_TRUE(store);
    HubParts parts;
    parts.box_key = parse_box_key(f.key->pkcs8()).value();
    parts.store = *store;
    parts.audit_log = std::move(open_audit_log(f.dir / "audit.db", [n = f.now] { return n->load(); }).value());
    parts.clock = [n = f.now] { return n->load(); };
    parts.log = [](LogLevel, std::string_view, std::string_view) {};
    parts.desk = desk;
    hub = Hub::create(std::move(parts)).value();
    conversations = Conversations::create(hub, nullptr);
    // Subscribing before any event is sent lets alerts() see each one raised.
    events.emplace(hub->events().subscribe());
    // Default panes: 3 titled bash on session s-1, and 4 with a 50-character title on s-2.
    tabs({tab(Value(3), Value("bash"), "s-1"), tab(Value(4), Value(std::string(50, 't')), "s-2")});
  }
  void tabs(Value::Array list) { desk->answer = qm::proto::Response{true, std::nullopt, Value(std::move(list))}; }

  void send(const std::string& session, const std::string& kind, std::optional<std::string> message = {}) {
    // Sent with no caller. Every pane event, whether alerted, ignored or limited, answers ok with
    // null data, so outcomes show only in the alerts and the audit.
    auto r = handle_admin_request(*conversations, qm::proto::AdminRequest{admin::PaneEvent{session, kind, std::move(message)}},
                                  std::nullopt);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_TRUE(r.data.is_null());
  }
  // The alert texts raised since the last look.
  std::vector<std::string> alerts() {
    std::vector<std::string> out;
    // Drains what is queued; each event must be an alert tied to no conversation.
    while (auto e = events->try_receive()) {
      EXPECT_EQ(e->kind, "alert");
      EXPECT_EQ(e->conversation, std::nullopt);
      out.push_back(qm::proto::to_json(e->data));
    }
    return out;
  }
  std::vector<std::string> audited(const std::string& kind) {
    std::vector<std::string> out;
    // Each entry is written as actor, channel and data JSON; the session is the actor and the
    // channel is pane.
    for (const auto& e : f.audited())
      if (e.kind == kind) out.push_back(e.actor + " " + e.channel + " " + qm::proto::to_json(e.data));
    return out;
  }
};

TEST_F(PaneEvents, StopAndNotificationTexts) {
  // A stop's message never reaches the alert text but is audited as sent.
  send("s-1", "stop", "ignored words");
  // Escape sequences and the trailing CR LF are stripped, both in the quoted words and in the
  // audit; a blank or missing message gives the bare waiting text.
  send("s-1", "notification", "\x1b[31mNeed\x1b[0m input\r\n");
  send("s-1", "notification", "   ");
  send("s-1", "notification");
  send("s-2", "stop");
  // The 50-character title of pane 4 is cut to 39 characters plus an ellipsis.
  EXPECT_EQ(alerts(), (std::vector<std::string>{
                          R"({"source":"pane","session":"s-1","kind":"stop","text":"Pane 3 (bash) finished and is waiting for your next message."})",
                          R"({"source":"pane","session":"s-1","kind":"notification","text":"Pane 3 (bash) is waiting for you. Its words: \"Need input\""})",
                          R"({"source":"pane","session":"s-1","kind":"notification","text":"Pane 3 (bash) is waiting for you."})",
                          R"({"source":"pane","session":"s-1","kind":"notification","text":"Pane 3 (bash) is waiting for you."})",
                          R"({"source":"pane","session":"s-2","kind":"stop","text":"Pane 4 ()" + std::string(39, 't') +
                              "\u2026) finished and is waiting for your next message.\"}",
                      }));
  EXPECT_EQ(audited("pane.event"), (std::vector<std::string>{
                                       R"(s-1 pane {"kind":"stop","message":"ignored words"})",
                                       R"(s-1 pane {"kind":"notification","message":"Need input"})",
                                       R"(s-1 pane {"kind":"notification","message":"   "})",
                                       R"(s-1 pane {"kind":"notification","message":null})",
                                       R"(s-2 pane {"kind":"stop","message":null})",
                                   }));
}

// Each of these events finds no pane: a tab with a null id and numeric title, an empty session, an
// empty tab list, a refused answer and an unreachable application.
TEST_F(PaneEvents, NoPaneIsIgnored) {
  const std::string long_session(61, 's');
  tabs({tab(Value(), Value(7), long_session)});
  send(long_session, "stop");
  send("", "stop");
  tabs({});
  send("s-1", "stop");
  desk->answer = qm::proto::Response{false, "refused", {}};
  send("s-1", "stop");
  desk->answer = qm::base::unexpected(std::string("quellmark is not running"));
  send("s-1", "notification");
  EXPECT_TRUE(alerts().empty());
  const std::string why = R"("why":"no pane of this shell has that session"})";
  // Each is audited as ignored with its reason; the 61-character session is shortened to 59
  // characters plus an ellipsis in the actor.
  EXPECT_EQ(audited("pane.event.ignored"),
            (std::vector<std::string>{std::string(59, 's') + "\u2026 pane {\"kind\":\"stop\"," + why,
                                      " pane {\"kind\":\"stop\"," + why, "s-1 pane {\"kind\":\"stop\"," + why,
                                      "s-1 pane {\"kind\":\"stop\"," + why, "s-1 pane {\"kind\":\"notification\"," + why}));
  // An empty session never asks the application.
  EXPECT_EQ(desk->asked, 4);
}

TEST_F(PaneEvents, EachPaneAndAllPanesAreLimited) {
  // Other kinds count against the limits but raise nothing.
  for (int i = 0; i < 5; ++i) send("s-1", "progress");
  // Five progress events and this stop make six for s-1; the next stop is limited, audited once
  // and raises nothing.
  send("s-1", "stop");
  send("s-1", "stop");
  EXPECT_EQ(alerts().size(), 1u);
  EXPECT_EQ(audited("pane.event.limited"), (std::vector<std::string>{R"(s-1 pane {"kind":"stop"})"}));

  Value::Array many;
  // Twenty panes, ids 0 to 19 on sessions p-0 to p-19.
  for (int i = 0; i < 20; ++i) many.push_back(tab(Value(i), Value("t"), "p-" + std::to_string(i)));
  tabs(many);
  // Six of s-1 counted already; 14 more sessions fill the 20 of all panes.
  for (int i = 0; i < 14; ++i) send("p-" + std::to_string(i), "stop");
  EXPECT_EQ(alerts().size(), 14u);
  // With six events for s-1 and fourteen stops counted, the allowance across all panes is used up,
  // so p-19 is limited.
  send("p-19", "stop");
  EXPECT_TRUE(alerts().empty());
  EXPECT_EQ(audited("pane.event.limited").size(), 2u);

  // A minute later every limit has room again.
  f.now->fetch_add(60000);
  send("p-19", "stop");
  EXPECT_EQ(alerts().size(), 1u);
}

}  // namespace
}  // namespace qm::hub
