#pragma once
// A hub for the conversation, mode and stop operations: a terminal application that lists fixed
// panes, workers that record what they are told, and the events the hub emitted.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ops_test_support.hpp"
#include "qm-base/expected.hpp"

namespace qm::hub::testing {

// The terminal application at the desk-client seam: lists the panes it was given.
class ListingDesk final : public DeskControl {
 public:
  explicit ListingDesk(std::vector<uint64_t> panes) : panes_(std::move(panes)) {}
  qm::base::Result<qm::proto::Response> request(const qm::proto::ControlCommand&) override {
    qm::proto::Value::Array tabs;
    for (uint64_t id : panes_) tabs.push_back(qm::proto::Object{{"id", id}, {"title", "zsh"}});
    qm::proto::Response r;
    r.ok = true;
    r.data = qm::proto::Value(std::move(tabs));
    return r;
  }

 private:
  std::vector<uint64_t> panes_;
};

// A worker that records "send {text}", "stop" and "close"; `on_close` runs inside close, and
// a send answers `send_error` when one is set.
class RecordingWorker final : public Worker {
 public:
  std::function<void()> on_close;
  std::optional<std::string> send_error;
  qm::base::Result<void> send(const std::string& text) override {
    record("send " + text);
    if (send_error) return qm::base::unexpected(*send_error);
    return {};
  }
  void stop() override { record("stop"); }
  void close() override {
    if (on_close) on_close();
    record("close");
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// Answers launches from a script: each launch takes the next worker or error text; an empty
// script launches a fresh recording worker. A gated conversation's launch waits for open().
class ScriptedLauncher final : public Launcher {
 public:
  qm::base::Result<std::shared_ptr<Worker>> launch(std::shared_ptr<ConversationSink> ,
                                                   const StoredConversation& conversation) override {
    std::unique_lock lock(mu_);
    launched_.push_back(conversation.info.id);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return gated_ != conversation.info.id; });
    if (script_.empty()) return std::shared_ptr<Worker>(std::make_shared<RecordingWorker>());
    auto next = std::move(script_.front());
    script_.pop_front();
    return next;
  }
  void then(qm::base::Result<std::shared_ptr<Worker>> r) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(r));
  }
  void gate(std::string conversation) {
    std::lock_guard lock(mu_);
    gated_ = std::move(conversation);
  }
  void open() {
    std::lock_guard lock(mu_);
    gated_.clear();
    cv_.notify_all();
  }
  bool wait_arrived(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ >= n; });
  }
  std::vector<std::string> launched() const {
    std::lock_guard lock(mu_);
    return launched_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<qm::base::Result<std::shared_ptr<Worker>>> script_;
  std::vector<std::string> launched_;
  std::string gated_;
  int arrived_ = 0;
};

inline const Caller kOwner = device_caller("dev_o", {"read", "chat", "approve", "approve-destructive"});

inline Caller chat_caller(std::vector<std::string> scopes) {
  return Caller{Caller::Chat{"telegram", "42", "Ann", std::move(scopes)}};
}

struct ConversationHub : OpsHub {
  Receiver<HubEvent> events = hub->events().subscribe();

  explicit ConversationHub(qm::config::HubSettings settings = {}, std::shared_ptr<Launcher> launcher = {})
      : OpsHub(std::move(settings), [launcher = std::move(launcher)](HubFixture& fixture) {
          fixture.desk = std::make_shared<ListingDesk>(std::vector<uint64_t>{1, 3});
          fixture.launcher = launcher;
        }) {}

  // A new conversation through the operation; its id.
  std::string create(qm::proto::Value args = qm::proto::Object{}, const Caller& caller = kOwner) {
    auto v = ok(caller, "conversation.new", std::move(args));
    const auto* id = v.find("id");
    return id && id->is_string() ? id->as_string() : "";
  }
  StoredConversation row(const std::string& id) {
    auto r = hub->store().get_conversation(id);
    EXPECT_TRUE(r) << id;
    return r.value_or(StoredConversation{});
  }
  std::shared_ptr<RecordingWorker> add_worker(const std::string& conversation) {
    auto w = std::make_shared<RecordingWorker>();
    conversations->workers().insert(conversation, w);
    return w;
  }
  // A pending approval of the conversation (none: of no conversation).
  OpenedApproval ask(std::optional<std::string> conversation, std::string summary = "rm -rf build") {
    ApprovalRequest request;
    request.summary = std::move(summary);
    request.requester = "claude";
    request.conversation = std::move(conversation);
    request.action = qm::proto::Object{{"tool", "Bash"}};
    request.tier = 2;
    request.source = qm::proto::ApprovalSource::claude;
    return hub->approvals().open(request, hub->clock_ms());
  }
  // The events emitted since the last look, as "kind conversation".
  std::vector<HubEvent> emitted() {
    std::vector<HubEvent> out;
    while (auto e = events.try_receive()) out.push_back(std::move(*e));
    return out;
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& e : emitted()) out.push_back(e.kind + " " + e.conversation.value_or("-"));
    return out;
  }
  std::vector<AuditEntry> audited(std::string_view kind) {
    std::vector<AuditEntry> out;
    for (auto& e : f.audited())
      if (e.kind == kind) out.push_back(std::move(e));
    return out;
  }
};

}  // namespace qm::hub::testing
