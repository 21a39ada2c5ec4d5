#pragma once
// The worker of a conversation bound to a work order on the gateway: it only queues requests for
// the conversation's gateway connection and returns at once.

#include <atomic>
#include <memory>
#include <string>

#include "qm-hub/conversations/worker.hpp"
#include "qm-hub/workers/work_order.hpp"

namespace qm::hub {

inline constexpr const char* kGatewayConnectionEnded = "the gateway connection ended";
inline constexpr const char* kWorkOrderCharter = "A work order started from Quellmark's connector hub.";
inline constexpr std::size_t kWorkOrderNameChars = 100;

class PloverdWorker final : public Worker {
 public:
  // `started`: the conversation already has a run, so its first message only submits.
  PloverdWorker(std::string title, std::shared_ptr<GatewayQueue> queue, bool started)
      : title_(std::move(title)), queue_(std::move(queue)), started_(started) {}

  // The first message of a conversation without a run starts one ("new"), every message is
  // submitted into it. Fails once the connection has ended.
  [[nodiscard]] qm::base::Result<void> send(const std::string& text) override;
  // Pauses the run.
  void stop() override;
  // Ends the connection.
  void close() override;

 private:
  const std::string title_;
  const std::shared_ptr<GatewayQueue> queue_;
  // Set once, by whichever message comes first: two at once start one work order.
  std::atomic<bool> started_;
};

}  // namespace qm::hub
