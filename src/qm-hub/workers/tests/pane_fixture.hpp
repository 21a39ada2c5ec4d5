#pragma once
// A hub for the pane worker's tests: a private store and audit log, the desk client given, and
// optionally a monotonic clock that only the pane worker's sleeps move.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qm-hub/conversations/conversations.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/workers/pane_worker.hpp"
#include "test_support.hpp"

namespace qm::hub::testing {

// A monotonic clock that stands still until a pane worker sleeps.
struct SteppedClock {
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(0);
  MonotonicClock clock() const {
    return [ms = ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load())); };
  }
  PaneSleep sleep() const {
    return [ms = ms](std::chrono::milliseconds d) { ms->fetch_add(d.count()); };
  }
  std::chrono::milliseconds elapsed() const { return std::chrono::milliseconds(ms->load()); }
};

struct PaneHub {
  qm::testing::TempDir dir;
  // The owner of the conversations of the hub `make` made last.
  std::shared_ptr<Conversations> conversations;

  std::shared_ptr<Hub> make(std::shared_ptr<DeskControl> desk, MonotonicClock steady = {},
                            std::shared_ptr<Launcher> launcher = {}) {
    auto store = Store::open(dir / "hub.db");
    EXPECT_TRUE(store.has_value());
    auto audit = open_audit_log(dir / "audit.db");
    EXPECT_TRUE(audit.has_value());
    HubParts parts;
    parts.box_key = generate_box_key();
    parts.store = *store;
    parts.audit_log = std::move(*audit);
    parts.desk = std::move(desk);
    parts.steady = std::move(steady);
    parts.log = [](LogLevel, std::string_view, std::string_view) {};
    auto hub = Hub::create(std::move(parts));
    EXPECT_TRUE(hub.has_value());
    if (hub) conversations = Conversations::create(*hub, std::move(launcher));
    return hub ? *hub : nullptr;
  }

  // What a pane worker of `hub` reaches the application with.
  static PaneDesk panes(const Hub& hub) { return PaneDesk{hub.desk(), hub.monotonic_clock()}; }

  static StoredConversation conversation(const std::string& id, qm::proto::TargetKind kind,
                                         std::optional<std::string> reference,
                                         qm::proto::AgentMode mode = qm::proto::AgentMode::ask) {
    StoredConversation c;
    c.info.id = id;
    c.info.title = "t " + id;
    c.info.target = {kind, std::move(reference)};
    c.info.origin = "test";
    c.info.mode = mode;
    c.info.state = qm::proto::ConversationState::idle;
    c.info.created = c.info.updated = 1700000000000;
    return c;
  }

  static void add_pane_conversation(Hub& hub, const std::string& id, uint64_t pane,
                                    qm::proto::AgentMode mode = qm::proto::AgentMode::ask) {
    ASSERT_TRUE(hub.store()
                    .insert_conversation(conversation(id, qm::proto::TargetKind::pane, std::to_string(pane), mode))
                    .has_value());
  }

  // The conversation's messages once there are at least n (or what there is after 10 s).
  static std::vector<qm::proto::MessageInfo> wait_messages(Hub& hub, const std::string& id, std::size_t n) {
    std::vector<qm::proto::MessageInfo> got;
    for (int i = 0; i < 1000; ++i) {
      got = hub.store().recent_messages(id, 100);
      if (got.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return got;
  }

  std::vector<AuditEntry> audited() {
    auto log = open_audit_log_read_only(dir / "audit.db");
    return log ? (*log)->list(100000) : std::vector<AuditEntry>{};
  }
};

}  // namespace qm::hub::testing
