// The work-order worker: what each of its operations queues for the gateway connection.
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "qm-hub/workers/ploverd_worker.hpp"
#include "qm-proto/json_writer.hpp"

namespace qm::hub::testing {
namespace {

// Every item queued so far, as "method {args}" or "close"; requestId values become "req_*".
std::vector<std::string> drain(GatewayQueue& queue) {
  // Each string is a method name and the args as JSON, or "close". Request ids are masked because
  // the worker generates them.
  std::vector<std::string> out;
  // take() gives an empty optional once nothing is queued, and the loop stops there. Tests drain
  // queues that are still open, so it cannot be waiting for a close.
  while (auto item = queue.take()) {
    if (std::holds_alternative<GatewayClose>(*item)) {
      out.push_back("close");
      continue;
    }
    const auto& r = std::get<GatewayRequest>(*item);
    out.push_back(r.method + " " +
                  std::regex_replace(qm::proto::to_json(r.args), std::regex("\"req_[a-z2-7]{8}\""), "\"req_*\""));
  }
  return out;
}

TEST(PloverdWorker, TheFirstMessageStartsTheWorkOrderAndEveryMessageIsSubmitted) {
  auto queue = std::make_shared<GatewayQueue>();
  // 120 characters is over the 100-character limit, so the name is cut: 99 'x' plus the
  // one-character ellipsis.
  const std::string title(120, 'x');
  // false means the conversation has no run yet, so the first send must start one.
  PloverdWorker worker(title, queue, false);
  // 70000 characters checks that submitted content has no length limit, unlike the name.
  const std::string long_text(70000, 'y');
  ASSERT_TRUE(worker.send("check the shop").has_value());
  ASSERT_TRUE(worker.send(long_text).has_value());
  const auto items = drain(*queue);
  // Two sends make three items: a single "new" before the first submit, then one submit for each
  // send.
  ASSERT_EQ(items.size(), 3u);
  // Cut to 100 characters, the last one the ellipsis.
  EXPECT_EQ(items[0], "new {\"name\":\"" + std::string(99, 'x') +
                          "\u2026\",\"charter\":\"A work order started from Quellmark's connector hub.\"}");
  EXPECT_EQ(items[1], "submit {\"content\":\"check the shop\",\"requestId\":\"req_*\",\"whenBusy\":\"followUp\"}");
  // The content is never cut here.
  EXPECT_EQ(items[2], "submit {\"content\":\"" + long_text + "\",\"requestId\":\"req_*\",\"whenBusy\":\"followUp\"}");
}

// With a run already (true), no "new" is queued. stop queues "pause {}" and close queues "close",
// in call order.
TEST(PloverdWorker, AConversationWithARunSubmitsFromItsFirstMessageAndStopPauses) {
  auto queue = std::make_shared<GatewayQueue>();
  PloverdWorker worker("t", queue, true);
  ASSERT_TRUE(worker.send("again").has_value());
  worker.stop();
  worker.close();
  EXPECT_EQ(drain(*queue), (std::vector<std::string>{
                               "submit {\"content\":\"again\",\"requestId\":\"req_*\",\"whenBusy\":\"followUp\"}",
                               "pause {}", "close"}));
}

TEST(PloverdWorker, OnceTheConnectionHasEndedEverySendFails) {
  // Both start states are checked, because the no-run case would otherwise try to queue a "new"
  // first.
  for (bool started : {false, true}) {
    SCOPED_TRACE(started ? "with a run" : "without a run");
    auto queue = std::make_shared<GatewayQueue>();
    PloverdWorker worker("t", queue, started);
    queue->close();
    // Sending twice shows the failure lasts: the second send fails with the same text.
    for (int i = 0; i < 2; ++i) {
      auto sent = worker.send("hello");
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error(), "the gateway connection ended");
    }
    worker.stop();
    worker.close();
    // After the connection ended, neither stop nor close queues anything.
    EXPECT_TRUE(drain(*queue).empty());
  }
}

TEST(PloverdWorker, TwoFirstMessagesAtOnceStartOneWorkOrder) {
  // The race between the two first sends depends on timing, so it is repeated 50 times to make an
  // overlap likely.
  for (int round = 0; round < 50; ++round) {
    auto queue = std::make_shared<GatewayQueue>();
    PloverdWorker worker("t", queue, false);
    std::vector<std::jthread> senders;
    for (int i = 0; i < 2; ++i) senders.emplace_back([&] { ASSERT_TRUE(worker.send("go").has_value()); });
    // Destroying the jthreads joins them, so both sends have finished before the queue is drained.
    senders.clear();
    int starts = 0, submits = 0;
    for (const auto& item : drain(*queue)) {
      // starts_with gives a bool, which adds 0 or 1 to the count.
      starts += item.starts_with("new ");
      submits += item.starts_with("submit ");
    }
    ASSERT_EQ(starts, 1);
    ASSERT_EQ(submits, 2);
  }
}

}  // namespace
}  // namespace qm::hub::testing
