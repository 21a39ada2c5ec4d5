// The target router: which worker each target kind gets.
#include <gtest/gtest.h>

#include "pane_fixture.hpp"
#include "recording_sink.hpp"
#include "qm-base/expected.hpp"
#include "qm-hub/workers/target_router.hpp"

namespace qm::hub::testing {
namespace {

using qm::proto::TargetKind;

struct NullWorker final : Worker {
  qm::base::Result<void> send(const std::string&) override { return {}; }
  void stop() override {}
  void close() override {}
};

// Gives `result` and remembers what it was asked with.
struct StubLauncher final : Launcher {
  qm::base::Result<std::shared_ptr<Worker>> result;
  std::shared_ptr<ConversationSink> sink;
  std::optional<StoredConversation> asked;
  qm::base::Result<std::shared_ptr<Worker>> launch(std::shared_ptr<ConversationSink> given,
                                                   const StoredConversation& conversation) override {
    sink = given;
    asked = conversation;
    return result;
  }
};

TEST(TargetRouter, APaneReferenceIsADecimalNumber) {
  // The router needs no hub: a worker reports to whatever sink it is given.
  auto hub = std::make_shared<RecordingSink>();
  TargetRouter router(nullptr);
  struct Case {
    std::optional<std::string> reference;
    std::optional<uint64_t> pane;  // none: "this conversation has no pane"
  };
  const std::vector<Case> cases = {
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"-1", {}},
      {"", {}},
      {"+", {}},
      {"-", {}},
      {"7 ", {}},
      {" 7", {}},
      {"7a", {}},
      {"++7", {}},
      {"\u0667", {}},  // an Arabic-Indic seven is not a digit here
      {"18446744073709551616", {}},
      {std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference.value_or("(none)"));
    auto launched = router.launch(hub, PaneHub::conversation("c1", TargetKind::pane, c.reference));
    if (c.pane) {
      ASSERT_TRUE(launched.has_value()) << launched.error();
      auto* worker = dynamic_cast<PaneWorker*>(launched->get());
      ASSERT_NE(worker, nullptr);
      EXPECT_EQ(worker->pane(), *c.pane);
      EXPECT_EQ(worker->conversation(), "c1");
    } else {
      ASSERT_FALSE(launched.has_value());
      EXPECT_EQ(launched.error(), "this conversation has no pane");
    }
  }
}

TEST(TargetRouter, ClaudeGetsExactlyTheClaudeLaunchersAnswer) {
  // The router needs no hub: a worker reports to whatever sink it is given.
  auto hub = std::make_shared<RecordingSink>();
  auto claude = std::make_shared<StubLauncher>();
  TargetRouter router(claude);
  const auto row = PaneHub::conversation("c9", TargetKind::claude, "session-1");

  auto worker = std::make_shared<NullWorker>();
  claude->result = std::shared_ptr<Worker>(worker);
  auto launched = router.launch(hub, row);
  ASSERT_TRUE(launched.has_value());
  EXPECT_EQ(launched->get(), worker.get());
  EXPECT_EQ(claude->sink, hub);
  ASSERT_TRUE(claude->asked);
  EXPECT_EQ(claude->asked->info.id, "c9");
  EXPECT_EQ(claude->asked->info.target.reference, "session-1");

  claude->result = qm::base::unexpected(std::string("claude is not installed"));
  launched = router.launch(hub, row);
  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(launched.error(), "claude is not installed");

  // Neither a pane nor a work order reaches the Claude launcher.
  claude->asked.reset();
  (void)router.launch(hub, PaneHub::conversation("c2", TargetKind::pane, "3"));
  (void)router.launch(hub, PaneHub::conversation("c3", TargetKind::ploverd, "run-1"));
  EXPECT_FALSE(claude->asked);
}

TEST(TargetRouter, WorkOrdersAreSwitchedOff) {
  // The router needs no hub: a worker reports to whatever sink it is given.
  auto hub = std::make_shared<RecordingSink>();
  TargetRouter router(std::make_shared<StubLauncher>());
  for (const auto& reference : {std::optional<std::string>(), std::optional<std::string>("run-1")}) {
    auto launched = router.launch(hub, PaneHub::conversation("c1", TargetKind::ploverd, reference));
    ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(launched.error(), "work orders are switched off (hub.ploverd.enabled)");
  }
  auto without_claude = TargetRouter(nullptr).launch(hub, PaneHub::conversation("c1", TargetKind::claude, {}));
  ASSERT_FALSE(without_claude.has_value());
  EXPECT_EQ(without_claude.error(), "this hub was built without the Claude Code launcher");
}

}  // namespace
}  // namespace qm::hub::testing
