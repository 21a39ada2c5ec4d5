#pragma once
// The hub's connection to the relay: it dials out, proves it holds the box key, and serves every
// client the relay opens for this box as a sealed channel with a session of its own. A link: it
// dials again after a failure with a growing pause, shows one status, and ends on a cut.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "qm-base/link.hpp"
#include "qm-base/result.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/core/operations.hpp"
#include "qm-hub/net/ws_client.hpp"
#include "qm-hub/relay/relay_channel.hpp"
#include "qm-hub/util/lock_order.hpp"
#include "qm-proto/json_value.hpp"

namespace qm::hub {

inline constexpr const char* kRelayTarget = "qm_hub::relay";
// Channels with a running session at once.
inline constexpr std::size_t kMostRelayChannels = 8;

struct RelayOptions {
  std::chrono::milliseconds connect_timeout{15000};  // also each read and write until the relay is ready
  std::chrono::milliseconds poll{5000};              // the longest wait of one pass
  std::chrono::milliseconds ping_every{25000};
  std::chrono::milliseconds quiet_limit{90000};       // nothing from the relay
  std::chrono::milliseconds not_reading_limit{90000};  // output waiting and no byte taken
  std::chrono::milliseconds cut_grace{600};           // for the channels' last words
  std::chrono::milliseconds settles_after{60000};
  qm::base::Backoff backoff{std::chrono::milliseconds(1000), std::chrono::milliseconds(30000), 2};
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  qm::base::LinkWait wait = qm::base::wait_unless_stopped;
};

// The current relay connection's waker: filled while connected, woken by the cut.
class RelayWakeSlot {
 public:
  void put(std::shared_ptr<SessionWaker> waker);
  void clear();
  void wake();

 private:
  OrderedMutex mu_{LockRank::relay_wake_slot, "relay wake slot"};
  std::shared_ptr<SessionWaker> waker_ QM_GUARDED_BY(mu_);
};

// Wakes the relay thread, which then sees the cut at once.
void relay_cut_hook(RelayWakeSlot& slot);

// The next text message of a connection that is not yet waitable, as JSON.
[[nodiscard]] qm::base::Result<qm::proto::Value> read_relay_json(WsClient& client,
                                                                 std::chrono::milliseconds timeout);

struct RelayContext {
  std::shared_ptr<Hub> hub;
  std::shared_ptr<const OperationRegistry> ops;
  std::string address;  // without trailing "/"
  std::string page;     // the relay's page of this hub, as a phone opens it; empty: none
  std::shared_ptr<RelayWakeSlot> slot;
  std::shared_ptr<qm::base::TaskGroup> channels;  // "hub-relay-client"
  RelayOptions options;
};

// One relay connection, from dialling to its end.
[[nodiscard]] qm::base::Result<void> run_relay_session(RelayContext& relay, qm::base::LinkDial& dial);

// Starts the thread "hub-relay-client" of one channel; 0 or the error of its start.
int spawn_relay_client(RelayContext& relay, std::string channel_id, std::shared_ptr<RelayInbox> inbox,
                       std::shared_ptr<RelayOutbox> outbox, std::shared_ptr<SessionWaker> relay_waker);
// The body of that thread: the client session over the channel.
void relay_client_thread(const std::shared_ptr<Hub>& hub, const std::shared_ptr<const OperationRegistry>& ops,
                         std::string channel_id, std::shared_ptr<RelayInbox> inbox,
                         std::shared_ptr<RelayOutbox> outbox, std::shared_ptr<SessionWaker> relay_waker);

// Checks the address, sets relay_page, registers the cut and starts dialling on "hub-relay".
// Stopping the returned link ends the relay.
[[nodiscard]] qm::base::Result<std::shared_ptr<qm::base::Link>> start_relay(
    const std::shared_ptr<Hub>& hub, std::shared_ptr<const OperationRegistry> ops, const std::string& address,
    RelayOptions options = {});

}  // namespace qm::hub
