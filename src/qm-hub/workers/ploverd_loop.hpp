#pragma once
// A work order's connection to the gateway: one WebSocket per conversation, kept by its own
// "hub-ploverd" task, which alone reads and writes it. It carries the worker's requests and the
// owner's answers out as calls, and the gateway's results and events in.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <string>

#include "qm-base/task_group.hpp"
#include "qm-hub/conversations/conversation_sink.hpp"
#include "qm-hub/conversations/worker.hpp"
#include "qm-hub/core/hub_log.hpp"
#include "qm-hub/net/ws_client.hpp"
#include "qm-hub/workers/work_order.hpp"

namespace qm::hub {

inline constexpr const char* kGatewayLoopbackOrTls = "the gateway must be on this machine (loopback) or reached over TLS";
inline constexpr const char* kGatewayOtherUser = "the gateway on this machine runs as another user";
inline constexpr const char* kGatewayNoHello = "could not say hello";
inline constexpr const char* kGatewayNamedNoRun = "the gateway named no run";
// How long a read waits for the gateway, and a write for room: so a request or an answer goes
// out within about this long of being queued, even when no wake-up reaches the loop.
inline constexpr std::chrono::milliseconds kGatewayIoWait{250};
inline constexpr std::chrono::seconds kGatewayConnectLimit{10};

// What one connection is given by the router.
struct PloverdLoop {
  std::shared_ptr<ConversationSink> sink;
  std::string conversation;
  std::shared_ptr<const GatewaySettings> settings;
  std::shared_ptr<GatewayQueue> requests;
  std::shared_ptr<RunIdCell> run;
  // The worker that feeds it, held so that its end is reported for this very worker.
  std::shared_ptr<Worker> worker;
  // Where the submits it could not send wait for the next connection while there is no run (may
  // be null: they are dropped).
  std::shared_ptr<UnsentSubmits> unsent;
  MonotonicClock now;  // empty: steady_clock
  // The read and write wait (tests lengthen it to show that a queued request wakes the loop).
  std::chrono::milliseconds io_wait = kGatewayIoWait;
};

// An open connection: its calls are numbered g1, g2, ... and remembered until their result.
struct GatewayConnection {
  std::unique_ptr<WsClient> ws;
  std::chrono::milliseconds io_wait = kGatewayIoWait;
  std::uint64_t counter = 1;
  std::map<std::string, std::string> pending;  // request id to method
};

// Runs until the worker closes the connection, the gateway ends it, it fails, or `stop` is
// asked (then as at a close). Every end but a close or a stop reports the worker's end, after
// keeping what was not sent for a run not yet started.
void ploverd_loop(PloverdLoop loop, const std::stop_token& stop);

// Starts the loop as the task "hub-ploverd" of `tasks`: 0, or the error that kept it from starting.
[[nodiscard]] int ploverd_thread(qm::base::TaskGroup& tasks, PloverdLoop loop);

// Sends one call (with an idempotency key for the methods that change something) and remembers
// it; false when it could not be written within the write wait.
[[nodiscard]] bool ploverd_call(GatewayConnection& connection, const std::string& conversation,
                                const std::string& method, qm::proto::Value args);

// Tells the gateway's watcher, tells the conversation and ends the worker as "ploverd unreachable".
void report_gateway_unreachable(const PloverdLoop& loop, const std::string& reason);

}  // namespace qm::hub
