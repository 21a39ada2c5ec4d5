#pragma once
// A hub on a fresh database in a private temp dir, with a fixed clock and its log kept.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qm-hub/conversations/conversations.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-proto/json_reader.hpp"
#include "test_support.hpp"
#include "timing.hpp"

namespace qm::hub::testing {

inline constexpr int64_t kClock = 1700000000000;

struct CountingWaker : SessionWaker {
  std::atomic<int> wakes{0};
  void wake() noexcept override {
    ++wakes;
    wakes.notify_all();
  }
  // An event's wakes come from the relay thread: the count once it has reached `n` (or after 30 s),
  // and once the relay has nothing more on its way.
  int settled(int n) const {
    const auto give_up = std::chrono::steady_clock::now() + qm::testing::kEventually;
    while (wakes.load() < n && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return wakes.load();
  }
};

struct HubFixture {
  qm::testing::TempDir dir;
  std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(kClock);
  // The hub's monotonic time: nanoseconds past a fixed instant, moved only by the test.
  std::shared_ptr<std::atomic<int64_t>> mono_ns = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<std::mutex> log_mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> log_lines = std::make_shared<std::vector<std::string>>();
  std::optional<BoxKey> key = generate_box_key();
  std::string public_key = key->public_key();

  std::string db_path() const { return dir / "hub.db"; }

  std::shared_ptr<AccountCheck> verifier;
  qm::config::Paths paths;  // the app socket is <runtime>/quellmark.sock
  std::shared_ptr<DeskControl> desk;
  std::shared_ptr<Launcher> launcher;
  // The owner of the conversations of the hub `make` made last, over `launcher`.
  std::shared_ptr<Conversations> conversations;

  [[nodiscard]] qm::base::Result<std::shared_ptr<Hub>> try_make(qm::config::HubSettings settings = {}) {
    auto store = Store::open(db_path(), [n = now] { return n->load(); });
    if (!store) return qm::base::fail(store.error());
    HubParts parts;
    parts.settings = std::move(settings);
    parts.paths = paths;
    parts.desk = desk;
    parts.box_key = parse_box_key(key->pkcs8()).value();
    parts.store = *store;
    auto audit = open_audit_log(dir / "audit.db", [n = now] { return n->load(); });
    if (!audit) return qm::base::fail(audit.error());
    parts.audit_log = std::move(*audit);
    parts.verifier = verifier;
    parts.clock = [n = now] { return n->load(); };
    parts.steady = [m = mono_ns] {
      return std::chrono::steady_clock::time_point(std::chrono::hours(1000) + std::chrono::nanoseconds(m->load()));
    };
    parts.log = [mu = log_mu, lines = log_lines](LogLevel, std::string_view target, std::string_view text) {
      std::lock_guard lock(*mu);
      lines->push_back(std::string(target) + " " + std::string(text));
    };
    auto hub = Hub::create(std::move(parts));
    if (hub) conversations = Conversations::create(*hub, launcher);
    return hub;
  }
  std::shared_ptr<Hub> make(qm::config::HubSettings settings = {}) {
    auto hub = try_make(std::move(settings));
    EXPECT_TRUE(hub.has_value()) << (hub ? "" : hub.error());
    return hub ? *hub : nullptr;
  }
  // Kinds of the audit entries so far, oldest first.
  std::vector<AuditEntry> audited() {
    auto log = open_audit_log_read_only(dir / "audit.db");
    return log ? (*log)->list(100000) : std::vector<AuditEntry>{};
  }
  std::vector<std::string> logged() {
    std::lock_guard lock(*log_mu);
    return *log_lines;
  }
};

// The "seq" of an event frame text, 0 for anything else.
inline uint64_t frame_seq(const std::string& text) {
  auto v = qm::proto::json_value_from_str(text);
  if (!v || !v->is_object()) return 0;
  const auto* type = v->as_object().find("type");
  const auto* seq = v->as_object().find("seq");
  if (!type || !type->is_string() || type->as_string() != "event" || !seq) return 0;
  return seq->kind() == qm::proto::Value::Kind::u64 ? seq->as_u64() : 0;
}

// Every item queued for a session so far, as texts.
inline std::vector<SessionItem> drain(Receiver<SessionItem>& r) {
  std::vector<SessionItem> out;
  while (auto item = r.try_receive()) out.push_back(std::move(*item));
  return out;
}

}  // namespace qm::hub::testing
