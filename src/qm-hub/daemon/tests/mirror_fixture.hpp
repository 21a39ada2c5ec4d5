/*
 * Builds an in-process Hub whose desk control talks over a socket path in a temporary directory,
 * where a test can put its fake terminal application. status_reply turns Question records into the
 * JSON reply to agent-status, and asked turns the requests the application received back into
 * short words, so a test can script replies and then check what the hub asked. MirrorFixture::make
 * opens the store and audit log in the same directory, routes hub log lines into a shared vector
 * and keeps the Conversations of that hub. audited, audited_kinds and logged read back what the
 * hub recorded.
 */
#pragma once
// A hub whose desk client talks to a fake terminal application on a private socket.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_app.hpp"
#include "qm-hub/conversations/conversations.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/daemon/socket_desk_control.hpp"
#include "qm-proto/json_reader.hpp"
#include "qm-proto/json_writer.hpp"
#include "test_support.hpp"

namespace qm::hub::testing {

// One pending question as it appears in the status reply; only id and session have no default.
struct Question {
  uint64_t id;
  std::string session;
  std::string tool = "click";
  std::string summary = "press OK";
  std::string why{};
};

// The reply to agent-status listing these questions.
inline std::string status_reply(const std::vector<Question>& questions) {
  qm::proto::Value::Array pending;
  for (const auto& q : questions)
    pending.push_back(qm::proto::Value(qm::proto::Object{{"id", q.id},
                                                         {"session", q.session},
                                                         {"tool", q.tool},
                                                         {"summary", q.summary},
                                                         {"why", q.why},
                                                         {"age_secs", 1}}));
  // The snapshot is fixed apart from the pending list: mode ask, emergency stop off, no sessions
  // and zero allowed and denied; each question reports an age of 1 s.
  qm::proto::Object snapshot{{"mode", "ask"},
                             {"estop", false},
                             {"pending", qm::proto::Value(std::move(pending))},
                             {"sessions", qm::proto::Value(qm::proto::Value::Array{})},
                             {"allowed", 0},
                             {"denied", 0}};
  return qm::proto::to_json(
      qm::proto::Value(qm::proto::Object{{"ok", true}, {"data", qm::proto::Value(std::move(snapshot))}}));
}

inline const std::string kOk = R"({"ok":true})";

// What the fake application was asked, one entry per connection: "status" or "answer ID yes|no".
inline std::vector<std::string> asked(const qm::testing::FakeApp& app) {
  std::vector<std::string> out;
  for (const auto& line : app.requests()) {
    auto v = qm::proto::json_value_from_str(line);
    // A request that is not a JSON object becomes "unreadable " followed by the raw line, and one
    // without cmd yields an empty word.
    if (!v || !v->is_object()) {
      out.push_back("unreadable " + line);
      continue;
    }
    const auto& o = v->as_object();
    const std::string cmd = o.find("cmd") ? o.find("cmd")->as_string() : "";
    if (cmd == "agent-status") {
      out.push_back("status");
    } else if (cmd == "agent-answer") {
      // For example {"cmd":"agent-answer","id":7,"yes":false} becomes "answer 7 no".
      out.push_back("answer " + std::to_string(o.find("id")->as_u64()) + (o.find("yes")->as_bool() ? " yes" : " no"));
    } else {
      out.push_back(cmd);
    }
  }
  return out;
}

struct MirrorFixture {
  qm::testing::TempDir dir;
  std::string app_path = dir / "quellmark.sock";
  // Shared pointers, so the log callback given to the hub holds its own copies and stays valid
  // however long the hub lives.
  std::shared_ptr<std::mutex> log_mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> log_lines = std::make_shared<std::vector<std::string>>();

  // The owner of the conversations of the hub `make` made last.
  std::shared_ptr<Conversations> conversations;

  // Every call opens the same hub.db and audit.db in dir, so a second call sees what the first one
  // stored, but a new box key is generated each time.
  std::shared_ptr<Hub> make(qm::config::HubSettings settings = {},
                            std::chrono::milliseconds desk_limit = std::chrono::milliseconds(2000),
                            WallClock clock = {}) {
    auto store = Store::open(dir / "hub.db");
    EXPECT_TRUE(store.has_value());
    auto audit = open_audit_log(dir / "audit.db");
    EXPECT_TRUE(audit.has_value());
    HubParts parts;
    parts.settings = std::move(settings);
    parts.box_key = generate_box_key();
    parts.store = *store;
    parts.audit_log = std::move(*audit);
    parts.desk = std::make_shared<SocketDeskControl>(app_path, desk_limit);
    parts.clock = std::move(clock);
    parts.log = [mu = log_mu, lines = log_lines](LogLevel, std::string_view target, std::string_view text) {
      std::lock_guard lock(*mu);
      lines->push_back(std::string(target) + " " + std::string(text));
    };
    auto hub = Hub::create(std::move(parts));
    EXPECT_TRUE(hub.has_value());
    // conversations is replaced only when the hub was created; on failure the result is nullptr
    // and conversations keeps its old value.
    if (hub) conversations = Conversations::create(*hub, nullptr);
    return hub ? *hub : nullptr;
  }

  // Uses ASSERT, so a failed insert ends only this helper, not the calling test; creation and
  // update times are the same fixed instant.
  static void add_conversation(Hub& hub, const std::string& id, qm::proto::AgentMode mode,
                               qm::proto::ConversationState state = qm::proto::ConversationState::idle) {
    StoredConversation c;
    c.info.id = id;
    c.info.title = "t " + id;
    c.info.origin = "test";
    c.info.mode = mode;
    c.info.state = state;
    c.info.created = c.info.updated = 1700000000000;
    ASSERT_TRUE(hub.store().insert_conversation(c).has_value());
  }

  // Opens the audit log read-only, giving an empty list when it cannot be opened.
  std::vector<AuditEntry> audited() {
    auto log = open_audit_log_read_only(dir / "audit.db");
    return log ? (*log)->list(100000) : std::vector<AuditEntry>{};
  }
  std::vector<std::string> audited_kinds() {
    std::vector<std::string> kinds;
    for (const auto& e : audited()) kinds.push_back(e.kind);
    return kinds;
  }
  // Returns a copy taken under the lock, because the hub may still be logging from other threads.
  std::vector<std::string> logged() {
    std::lock_guard lock(*log_mu);
    return *log_lines;
  }
};

}  // namespace qm::hub::testing
