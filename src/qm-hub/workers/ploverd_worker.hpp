#pragma once
// The worker of a conversation bound to a work order on the gateway: it only queues requests for
// the conversation's gateway connection and returns at once.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "qm-hub/conversations/worker.hpp"
#include "qm-hub/workers/work_order.hpp"

namespace qm::hub {

inline constexpr const char* kGatewayConnectionEnded = "the gateway connection ended";
inline constexpr const char* kWorkOrderCharter = "A work order started from Quellmark's connector hub.";
inline constexpr std::size_t kWorkOrderNameChars = 100;

class PloverdWorker final : public Worker {
 public:
  // `started`: the conversation already has a run, so its first message only submits. `unsent`
  // (may be null): where the messages of conversation `conversation` that no connection took wait
  // while it has no run in `run`.
  PloverdWorker(std::string title, std::shared_ptr<GatewayQueue> queue, bool started,
                std::shared_ptr<UnsentSubmits> unsent = nullptr, std::string conversation = {},
                std::shared_ptr<RunIdCell> run = nullptr)
      : title_(std::move(title)),
        queue_(std::move(queue)),
        unsent_(std::move(unsent)),
        conversation_(std::move(conversation)),
        run_(std::move(run)),
        started_(started) {}

  // The first message of a conversation without a run starts one ("new"), after which the
  // messages an earlier connection did not send go first; every message is submitted into it.
  // Fails once the connection has ended (a message that could not go while there is no run is
  // kept for the next connection).
  [[nodiscard]] qm::base::Result<void> send(const std::string& text) override;
  // Pauses the run.
  void stop() override;
  // Ends the connection.
  void close() override;

 private:
  // Keeps `submits` for the next connection while the conversation has no run.
  void keep_unsent(std::vector<GatewayRequest> submits);

  const std::string title_;
  const std::shared_ptr<GatewayQueue> queue_;
  const std::shared_ptr<UnsentSubmits> unsent_;
  const std::string conversation_;
  const std::shared_ptr<RunIdCell> run_;
  // Set once, by whichever message comes first: two at once start one work order.
  std::atomic<bool> started_;
};

}  // namespace qm::hub
